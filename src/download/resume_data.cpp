/*
 * Turns a ResumeRecord into bytes and back: an eight-byte magic, a four-byte version, tagged
 * fields (a 2-byte tag, a 4-byte length, the value), all little-endian, and at the end a CRC-32 of
 * everything before it. The done bytes are stored either as a length from the file's start
 * (version 1) or as explicit ranges. SetDoneRanges chooses the form, and DoneRangesOf reads either
 * back. Decoding rejects a record whose checksum, layout or counts disagree, and it normalises the
 * ranges through SetDoneRanges. The validator helpers choose between the stored etag and
 * last-modified value.
 */
#include "download/resume_data.h"

#include <array>

#include "web/text.h"

namespace kestrova {
namespace {

constexpr std::string_view kMagic = "KSTRESUM";

// The decoder matches these numbers against stored records, so each tag keeps its value.
enum Tag : std::uint16_t {
  kTagAddress = 1,
  kTagTarget = 2,
  kTagPart = 3,
  kTagTotal = 4,
  kTagDone = 5,
  kTagETag = 6,
  kTagLastModified = 7,
  kTagDoneRanges = 8,  // from version 2
};

// The first format version, whose bytes done are always the file's first ones.
constexpr std::uint32_t kPrefixVersion = 1;

void PutUnsigned(std::string& out, std::uint64_t value, int bytes) {
  // The lowest byte comes first: 0x0102 in 2 bytes is written as 02 01.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// This reads up to `at + bytes` unchecked; the callers make sure that lies within `in`.
std::uint64_t GetUnsigned(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  }
  return value;
}

void PutField(std::string& out, std::uint16_t tag, std::string_view value) {
  PutUnsigned(out, tag, 2);
  PutUnsigned(out, value.size(), 4);
  out.append(value);
}

void PutInteger(std::string& out, std::uint16_t tag, std::int64_t value) {
  std::string bytes;
  // A signed value goes as its 64-bit two's-complement pattern, so -1 for an unknown total comes
  // back as -1 through the decoder's cast.
  PutUnsigned(bytes, static_cast<std::uint64_t>(value), 8);
  PutField(out, tag, bytes);
}

std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

}  // namespace

std::uint32_t Crc32(std::string_view bytes) {
  // The table is built once, on the first call; the register starts at all ones and is inverted at
  // the end, as in the common CRC-32.
  static const std::array<std::uint32_t, 256> table = MakeCrcTable();
  std::uint32_t c = 0xFFFFFFFFu;
  for (char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool IsCleanValidator(std::string_view value) {
  return !HasControlByte(value);
}

bool HasCleanValidators(const ResumeRecord& record) {
  return IsCleanValidator(record.etag) && IsCleanValidator(record.lastModified);
}

std::string RangeValidator(const ResumeRecord& record) {
  std::string_view value = record.lastModified;
  // A strong etag wins; an empty or weak one (starting "W/") leaves the last-modified value. If
  // the chosen value holds a control byte, the result is empty and the other value is not tried.
  if (!record.etag.empty() && record.etag.rfind("W/", 0) != 0) value = record.etag;
  return IsCleanValidator(value) ? std::string(value) : std::string();
}

std::vector<ByteRange> DoneRangesOf(const ResumeRecord& record) {
  // Empty doneRanges means the prefix form: doneLength 500 gives [0, 500), and 0 gives no range.
  if (!record.doneRanges.empty()) return record.doneRanges;
  if (record.doneLength <= 0) return {};
  return {{0, record.doneLength}};
}

void SetDoneRanges(ResumeRecord& record, const std::vector<ByteRange>& ranges) {
  record.doneLength = 0;
  for (const ByteRange& range : ranges) record.doneLength += range.end - range.begin;
  // {[0,500)} keeps only doneLength 500; {[0,100),[200,300)} gives doneLength 200 and keeps both
  // ranges.
  const bool prefix = ranges.empty() || (ranges.size() == 1 && ranges[0].begin == 0);
  if (prefix) {
    record.doneRanges.clear();
  } else {
    record.doneRanges = ranges;
  }
}

std::string EncodeResumeData(const ResumeRecord& record) {
  // A prefix is written as version 1, as that version's done bytes are always the first ones; only
  // ranges need the newer version.
  const bool pieces = !record.doneRanges.empty();
  std::string out(kMagic);
  PutUnsigned(out, pieces ? kResumeDataVersion : kPrefixVersion, 4);
  PutField(out, kTagAddress, record.address);
  PutField(out, kTagTarget, record.targetFile);
  PutField(out, kTagPart, record.partFile);
  PutInteger(out, kTagTotal, record.totalLength);
  PutInteger(out, kTagDone, record.doneLength);
  PutField(out, kTagETag, record.etag);
  PutField(out, kTagLastModified, record.lastModified);
  if (pieces) {
    std::string ranges;
    for (const ByteRange& range : record.doneRanges) {
      PutUnsigned(ranges, static_cast<std::uint64_t>(range.begin), 8);
      PutUnsigned(ranges, static_cast<std::uint64_t>(range.end), 8);
    }
    PutField(out, kTagDoneRanges, ranges);
  }
  PutUnsigned(out, Crc32(out), 4);
  return out;
}

std::optional<ResumeRecord> DecodeResumeData(std::string_view bytes) {
  constexpr std::size_t kHead = 8 + 4;
  // The smallest record holds the magic, the version and the checksum: 16 bytes.
  if (bytes.size() < kHead + 4 || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  const std::size_t bodyEnd = bytes.size() - 4;
  // The checksum is checked before any field is read, so a damaged record yields nothing.
  if (GetUnsigned(bytes, bodyEnd, 4) != Crc32(bytes.substr(0, bodyEnd))) return std::nullopt;
  const std::uint64_t version = GetUnsigned(bytes, 8, 4);
  if (version < 1 || version > kResumeDataVersion) return std::nullopt;

  ResumeRecord record;
  bool haveDone = false;
  std::vector<ByteRange> ranges;
  bool haveRanges = false;
  std::size_t at = kHead;
  while (at < bodyEnd) {
    // Each field needs 6 header bytes and then its whole value inside the body; a short field
    // rejects the record.
    if (bodyEnd - at < 6) return std::nullopt;
    const auto tag = static_cast<std::uint16_t>(GetUnsigned(bytes, at, 2));
    const std::uint64_t length = GetUnsigned(bytes, at + 2, 4);
    at += 6;
    if (length > bodyEnd - at) return std::nullopt;
    const std::string_view value = bytes.substr(at, length);
    at += length;
    const auto integer = [&](std::int64_t& out) {
      if (value.size() != 8) return false;
      out = static_cast<std::int64_t>(GetUnsigned(value, 0, 8));
      return true;
    };
    // A repeated tag overwrites the earlier value, except done ranges, whose ranges are appended.
    switch (tag) {
      case kTagAddress:
        record.address = value;
        break;
      case kTagTarget:
        record.targetFile = value;
        break;
      case kTagPart:
        record.partFile = value;
        break;
      case kTagTotal:
        if (!integer(record.totalLength)) return std::nullopt;
        break;
      case kTagDone:
        if (!integer(record.doneLength)) return std::nullopt;
        haveDone = true;
        break;
      case kTagETag:
        record.etag = value;
        break;
      case kTagLastModified:
        record.lastModified = value;
        break;
      case kTagDoneRanges:
        if (version < 2) break;  // not a tag of that version
        if (value.size() % 16 != 0) return std::nullopt;
        haveRanges = true;
        for (std::size_t r = 0; r < value.size(); r += 16) {
          ranges.push_back({static_cast<std::int64_t>(GetUnsigned(value, r, 8)),
                            static_cast<std::int64_t>(GetUnsigned(value, r + 8, 8))});
        }
        break;
      default:
        break;  // written by a later version; nothing this one needs
    }
  }
  // A record needs the done length and both file names; the address and the validators may be
  // empty.
  if (!haveDone || record.targetFile.empty() || record.partFile.empty()) return std::nullopt;
  if (record.doneLength < 0 || record.totalLength < -1) return std::nullopt;
  // The done length runs from 0 up to the total when the total is known, and may be any
  // non-negative value when the total is -1.
  if (record.totalLength >= 0 && record.doneLength > record.totalLength) return std::nullopt;
  if (haveRanges) {
    // Pieces after a gap only make sense within a known length.
    if (record.totalLength < 0) return std::nullopt;
    std::int64_t sum = 0;
    std::int64_t previousEnd = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const ByteRange& range = ranges[i];
      if (range.begin < 0 || range.begin >= range.end || range.end > record.totalLength)
        return std::nullopt;
      // The ranges must rise with a gap between them: a range that starts where the last one ended
      // is rejected.
      if (i > 0 && range.begin <= previousEnd) return std::nullopt;
      previousEnd = range.end;
      sum += range.end - range.begin;
    }
    // Ranges {[0,100),[150,200)} need a doneLength of 150.
    if (sum != record.doneLength) return std::nullopt;
    // A single range from 0 turns back into the prefix form here.
    SetDoneRanges(record, ranges);
  }
  return record;
}

}  // namespace kestrova
