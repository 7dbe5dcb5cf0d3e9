#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "download/resume_data.h"

// Which bytes of a file are in its partial file, and which connection fetches which bytes next.
//
// A piece is what one connection is to fetch: from its cursor (the next byte it writes) to its
// end. Pieces never overlap each other or the bytes done, so no byte is ever written by two
// connections, and a byte counts as done only once it has been written.
namespace kestrova {

class PieceMap {
 public:
  struct Piece {
    std::int64_t begin = 0;   // where its owner began it
    std::int64_t cursor = 0;  // the next byte its owner writes
    std::int64_t end = -1;    // -1: up to the end of a file whose length is unknown
  };

  // A file of `total` bytes (-1: unknown) whose bytes `done` (sorted, apart, within the total)
  // are in the partial file. Nobody fetches anything.
  void Reset(std::int64_t total, const std::vector<ByteRange>& done = {});
  std::int64_t Total() const { return total_; }
  // The length has become known: a piece that ran to the unknown end ends there.
  void SetTotal(std::int64_t total);

  std::int64_t Done() const { return done_; }
  const std::vector<ByteRange>& DoneRanges() const { return ranges_; }
  // Every byte of a file of known length is done.
  bool Complete() const { return total_ >= 0 && done_ == total_; }

  // Gives `owner`, which holds no piece, the next one: the first missing bytes that nobody
  // fetches, up to the next bytes done or fetched; else, with `maySplit`, the back part of the
  // piece with the most bytes still to come. `wanting` connections (this one among them) look
  // for a piece now: that piece is shared between its owner and them in equal parts of its whole
  // span, so that pieces handed out together are of one size (its owner keeps its part, the
  // rest goes, to be split again by the next); when its owner is already past its part, what is
  // left to come is shared instead, and the owner keeps at least `smallest` bytes to come. The
  // new piece holds at least `smallest` bytes. Nothing when there is neither.
  std::optional<Piece> Take(int owner, bool maySplit, std::int64_t smallest, int wanting = 1);
  // The owner's piece is to be shared with `parts - 1` other connections: the owner keeps the
  // first of that many equal parts of its span (fewer parts when they would hold less than
  // `smallest` bytes each), and the rest is missing again for the others to take.
  void Divide(int owner, int parts, std::int64_t smallest);
  // The owner's piece; null when it holds none.
  const Piece* PieceOf(int owner) const;
  // `bytes` from the owner's cursor (never past its end) are now in the partial file.
  void Wrote(int owner, std::int64_t bytes);
  // The owner lets go of its piece: the bytes it has not written are missing again.
  void Release(int owner);

 private:
  void AddDone(std::int64_t begin, std::int64_t end);

  std::int64_t total_ = -1;
  std::int64_t done_ = 0;
  std::vector<ByteRange> ranges_;  // sorted, apart (touching ranges are joined)
  std::map<int, Piece> pieces_;
};

}  // namespace kestrova
