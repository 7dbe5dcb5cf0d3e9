// How the bytes of a file are shared between connections: gaps before splits, pieces handed out
// together of one size, nothing split below the smallest piece, and bytes counted only once
// written.
#include "download/piece_map.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/case_name.h"

namespace kestrova {
namespace {

using Piece = PieceMap::Piece;

std::vector<ByteRange> Ranges(std::initializer_list<ByteRange> ranges) {
  return ranges;
}

// One Take and what it must give (nothing: begin -1).
struct TakeStep {
  int owner;
  bool maySplit;
  int wanting;
  std::int64_t begin;  // -1: no piece
  std::int64_t end;
};

struct TakeCase {
  const char* name;
  std::int64_t total;
  std::vector<ByteRange> done;
  std::int64_t smallest;
  std::vector<std::pair<int, std::int64_t>> firstWrites;  // after the first Take of that owner
  std::vector<TakeStep> steps;
};

class PieceMapTakes : public ::testing::TestWithParam<TakeCase> {};

TEST_P(PieceMapTakes, GiveThePiecesInOrder) {
  const TakeCase& c = GetParam();
  PieceMap map;
  map.Reset(c.total, c.done);
  for (const TakeStep& step : c.steps) {
    SCOPED_TRACE("owner " + std::to_string(step.owner));
    const std::optional<Piece> piece =
        map.Take(step.owner, step.maySplit, c.smallest, step.wanting);
    if (step.begin < 0) {
      EXPECT_FALSE(piece.has_value());
      continue;
    }
    ASSERT_TRUE(piece.has_value());
    EXPECT_EQ(piece->cursor, step.begin);
    EXPECT_EQ(piece->end, step.end);
    for (const auto& [owner, bytes] : c.firstWrites) {
      if (owner == step.owner) map.Wrote(owner, bytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PieceMapTakes,
    ::testing::Values(
        // Missing bytes nobody fetches come first, each up to the next bytes done; only then is
        // a piece split.
        TakeCase{"gaps_before_splits",
                 100,
                 Ranges({{0, 10}, {50, 60}}),
                 5,
                 {},
                 {{1, true, 1, 10, 50}, {2, true, 1, 60, 100}, {3, true, 1, 30, 50}}},
        // Four connections at the start of a file: four pieces of one size.
        TakeCase{"pieces_handed_out_together_are_of_one_size",
                 1000,
                 {},
                 10,
                 {},
                 {{1, false, 1, 0, 1000},
                  {2, true, 3, 250, 1000},
                  {3, true, 2, 500, 1000},
                  {4, true, 1, 750, 1000}}},
        // The first connection has already written part of its piece: its share of the whole
        // span still stands, the bytes it has written count towards it.
        TakeCase{"bytes_written_count_towards_a_share",
                 1000,
                 {},
                 10,
                 {{1, 100}},
                 {{1, false, 1, 0, 1000}, {2, true, 1, 500, 1000}}},
        // Nearly all of its share written: the share still stands, the owner's piece is cut
        // short.
        TakeCase{"a_share_nearly_written_still_stands",
                 1000,
                 {},
                 100,
                 {{1, 240}},
                 {{1, false, 1, 0, 1000}, {2, true, 3, 250, 1000}}},
        // Past its share: what is left to come is shared.
        TakeCase{"past_its_share_the_rest_is_shared",
                 1000,
                 {},
                 10,
                 {{1, 400}},
                 {{1, false, 1, 0, 1000}, {2, true, 3, 550, 1000}}},
        TakeCase{"never_below_the_smallest_piece",
                 100,
                 {},
                 60,
                 {},
                 {{1, false, 1, 0, 100}, {2, true, 1, -1, 0}}},
        TakeCase{"no_split_without_leave",
                 100,
                 {},
                 5,
                 {},
                 {{1, false, 1, 0, 100}, {2, false, 1, -1, 0}}},
        TakeCase{"nothing_when_all_is_done", 100, Ranges({{0, 100}}), 5, {}, {{1, true, 1, -1, 0}}},
        // An unknown length: one piece up to the end, which cannot be split.
        TakeCase{"unknown_length_is_one_open_piece",
                 -1,
                 {},
                 5,
                 {},
                 {{1, true, 1, 0, -1}, {2, true, 1, -1, 0}}}),
    testing::CaseName);

TEST(PieceMap, CountsOnlyWrittenBytesAndJoinsTheirRanges) {
  PieceMap map;
  map.Reset(1000);
  ASSERT_TRUE(map.Take(1, false, 10).has_value());
  ASSERT_TRUE(map.Take(2, true, 10).has_value());  // [500, 1000)
  map.Wrote(1, 100);
  map.Wrote(2, 50);
  EXPECT_EQ(map.Done(), 150);
  EXPECT_EQ(map.DoneRanges(), Ranges({{0, 100}, {500, 550}}));

  // A connection that lets go leaves the bytes it has not written missing again.
  map.Release(2);
  const std::optional<Piece> next = map.Take(3, false, 10);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->cursor, 550) << "the first byte nobody has written or fetches";
  EXPECT_EQ(next->end, 1000);

  // Written up to the next range, the ranges join; the file is complete only when all is done.
  map.Wrote(1, 400);  // piece [0, 500) complete
  EXPECT_EQ(map.DoneRanges(), Ranges({{0, 550}}));
  EXPECT_FALSE(map.Complete());
  map.Wrote(3, 450);
  EXPECT_EQ(map.DoneRanges(), Ranges({{0, 1000}}));
  EXPECT_TRUE(map.Complete());
}

// The first piece is shared out as soon as pieces are proved: its owner keeps the first of as
// many equal parts as there are connections, or fewer when parts would be below the smallest.
TEST(PieceMap, DivideKeepsTheFirstPart) {
  struct Case {
    const char* name;
    std::int64_t total;
    int parts;
    std::int64_t smallest;
    std::int64_t written;  // by the owner before the division
    std::int64_t end;      // of the owner's piece afterwards
    std::int64_t next;     // the first byte the next connection is given
  };
  const std::vector<Case> cases = {
      {"four parts", 1000, 4, 10, 0, 250, 250},
      {"fewer parts than connections when small", 1000, 4, 400, 0, 500, 500},
      {"one part when too small to share", 1000, 4, 600, 0, 1000, -1},
      {"an owner past its part keeps its piece", 1000, 4, 10, 300, 1000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceMap map;
    map.Reset(c.total);
    ASSERT_TRUE(map.Take(1, false, c.smallest).has_value());
    map.Wrote(1, c.written);
    map.Divide(1, c.parts, c.smallest);
    ASSERT_NE(map.PieceOf(1), nullptr);
    EXPECT_EQ(map.PieceOf(1)->end, c.end);
    const std::optional<Piece> next = map.Take(2, false, c.smallest);
    if (c.next < 0) {
      EXPECT_FALSE(next.has_value());
    } else {
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->cursor, c.next);
    }
  }
}

TEST(PieceMap, TheLengthBecomesKnown) {
  PieceMap map;
  map.Reset(-1);
  ASSERT_TRUE(map.Take(1, false, 10).has_value());
  map.Wrote(1, 300);
  EXPECT_FALSE(map.Complete());
  map.SetTotal(1000);
  ASSERT_NE(map.PieceOf(1), nullptr);
  EXPECT_EQ(map.PieceOf(1)->end, 1000);
  map.Wrote(1, 700);
  EXPECT_TRUE(map.Complete());
}

}  // namespace
}  // namespace kestrova
