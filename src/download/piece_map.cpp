/*
 * Keeps the done bytes as sorted, joined ranges with a running count, and each owner's piece in a
 * map keyed by owner. Take finds missing bytes by sweeping the done ranges and the unwritten parts
 * of all pieces together; when there are none, it may split the piece with the most bytes still to
 * come. Wrote moves bytes from a piece's cursor into the done ranges, and Release drops the claim
 * so unwritten bytes can be taken again. SetTotal gives open pieces their end once the length is
 * known.
 */
#include "download/piece_map.h"

#include <algorithm>
#include <limits>

namespace kestrova {
namespace {

// Where a piece that runs to an unknown end stops, for comparisons.
constexpr std::int64_t kOpenEnd = std::numeric_limits<std::int64_t>::max();

}  // namespace

// The done ranges go through AddDone, so the count is summed from them as they are added.
void PieceMap::Reset(std::int64_t total, const std::vector<ByteRange>& done) {
  total_ = total;
  ranges_.clear();
  done_ = 0;
  pieces_.clear();
  for (const ByteRange& range : done) AddDone(range.begin, range.end);
}

void PieceMap::SetTotal(std::int64_t total) {
  total_ = total;
  for (auto& [owner, piece] : pieces_) {
    // An open piece, or one past the new end, ends at the total but never before its cursor:
    // cursor 500, end -1, total 1000 gives end 1000; cursor 1200 against total 1000 gives end
    // 1200.
    if (piece.end < 0 || piece.end > total) piece.end = std::max(piece.cursor, total);
  }
}

std::optional<PieceMap::Piece> PieceMap::Take(int owner, bool maySplit, std::int64_t smallest,
                                              int wanting) {
  // An owner that already holds a piece gets that same piece back, and nothing changes.
  if (const Piece* held = PieceOf(owner)) return *held;

  // The first byte that is neither done nor being fetched.
  std::vector<ByteRange> busy = ranges_;
  for (const auto& [other, piece] : pieces_) {
    // Only a piece's unwritten part is busy; an open piece reaches to the largest value, so
    // nothing after it can be a gap.
    busy.push_back({piece.cursor, piece.end < 0 ? kOpenEnd : piece.end});
  }
  std::sort(busy.begin(), busy.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
  std::int64_t at = 0;
  std::optional<Piece> gap;
  // Done [0,100), a piece 100..300 and done [400,500) move `at` to 100 and then to 300; the span
  // at 400 gives the gap 300..400.
  for (const ByteRange& span : busy) {
    if (span.begin > at) {
      gap = Piece{at, at, span.begin};
      break;
    }
    at = std::max(at, span.end);
  }
  // With no gap between spans, the tail after the last one is taken, ending at the total (-1 keeps
  // it open).
  if (!gap && at != kOpenEnd && (total_ < 0 || at < total_)) gap = Piece{at, at, total_};
  if (gap) {
    pieces_[owner] = *gap;
    return gap;
  }

  if (!maySplit) return std::nullopt;
  Piece* largest = nullptr;
  std::int64_t most = 0;
  for (auto& [other, piece] : pieces_) {
    if (piece.end >= 0 && piece.end - piece.cursor > most) {
      most = piece.end - piece.cursor;
      largest = &piece;
    }
  }
  if (largest == nullptr) return std::nullopt;
  const std::int64_t least = std::max<std::int64_t>(1, smallest);
  // Piece 0..1000, smallest 100, wanting 2: shares is clamp(10, 2, 3) = 3, so the cut falls at
  // 333.
  const std::int64_t shares = std::clamp<std::int64_t>((largest->end - largest->begin) / least, 2,
                                                       std::max(1, wanting) + 1);
  // Cutting a running piece short costs no request, so only the new piece must be worth one.
  std::int64_t point = largest->begin + (largest->end - largest->begin) / shares;
  // Cursor 500 of 0..1000 with 3 shares is past 333, so the cut moves to 500 + 500/3 = 666,
  // leaving the owner 166 bytes.
  if (point <= largest->cursor) {
    point = largest->cursor + most / shares;
    if (point - largest->cursor < least) return std::nullopt;
  }
  if (largest->end - point < least) return std::nullopt;
  const Piece back{point, point, largest->end};
  largest->end = point;
  pieces_[owner] = back;
  return back;
}

void PieceMap::Divide(int owner, int parts, std::int64_t smallest) {
  const auto it = pieces_.find(owner);
  if (it == pieces_.end() || it->second.end < 0) return;
  Piece& piece = it->second;
  const std::int64_t span = piece.end - piece.begin;
  const std::int64_t count =
      std::clamp<std::int64_t>(span / std::max<std::int64_t>(1, smallest), 1, std::max(1, parts));
  // Span 1000, smallest 300, parts 4 gives 3 parts and an end of 333; the end only moves while
  // that is still ahead of the cursor.
  const std::int64_t point = piece.begin + span / count;
  if (point > piece.cursor) piece.end = point;
}

const PieceMap::Piece* PieceMap::PieceOf(int owner) const {
  const auto it = pieces_.find(owner);
  return it == pieces_.end() ? nullptr : &it->second;
}

void PieceMap::Wrote(int owner, std::int64_t bytes) {
  const auto it = pieces_.find(owner);
  if (it == pieces_.end() || bytes <= 0) return;
  Piece& piece = it->second;
  AddDone(piece.cursor, piece.cursor + bytes);
  piece.cursor += bytes;
}

void PieceMap::Release(int owner) {
  pieces_.erase(owner);
}

void PieceMap::AddDone(std::int64_t begin, std::int64_t end) {
  if (begin >= end) return;
  // The whole length is counted, which holds because pieces never overlap done bytes.
  done_ += end - begin;
  // Usually the new bytes continue the range that ends where they begin.
  auto at =
      std::upper_bound(ranges_.begin(), ranges_.end(), begin,
                       [](std::int64_t value, const ByteRange& r) { return value < r.begin; });
  // A range reaching `begin` (touching counts) is extended instead of a new one inserted.
  if (at != ranges_.begin() && std::prev(at)->end >= begin) {
    --at;
    at->end = std::max(at->end, end);
  } else {
    at = ranges_.insert(at, ByteRange{begin, end});
  }
  auto next = std::next(at);
  // The grown range may now reach later ranges; each one it reaches is folded in and erased.
  while (next != ranges_.end() && next->begin <= at->end) {
    at->end = std::max(at->end, next->end);
    next = ranges_.erase(next);
  }
}

}  // namespace kestrova
