// Where lines end: CR LF, a lone CR and a lone LF each end one line. Text given here never holds a
// NUL byte; files are cut at their first one before they get this far.
//
// Text is looked at 64 bytes at a time, as two bit masks (which bytes are CR, which are LF), so
// that a gigabyte deck is scanned at memory speed: a million lines must not cost a million slow
// steps. Counting, which every included byte goes through, adds up 16 byte lanes at a time.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

// BULKJOIN_SCALAR_SPLIT: the plain fallbacks, for targets without SSE2; a build of its own tests
// them here.
#if (defined(__SSE2__) || defined(_M_X64)) && !defined(BULKJOIN_SCALAR_SPLIT)
#include <emmintrin.h>
#define BULKJOIN_SSE2 1
#endif
// Counting in byte lanes reads its sums as 64-bit values.
#if defined(BULKJOIN_SSE2) && (defined(__x86_64__) || defined(_M_X64))
#define BULKJOIN_LANE_COUNT 1
#endif

namespace bulkjoin {

namespace split_detail {

// Bit i of Cr (Lf) is set when byte i of the 64-byte block is a CR (LF).
struct BlockMasks {
  std::uint64_t Cr;
  std::uint64_t Lf;
};

inline BlockMasks MasksOf(const char* block) {
#ifdef BULKJOIN_SSE2
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  BlockMasks masks{0, 0};
  for (std::size_t part = 0; part < 4; ++part) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
    const auto crBits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, cr)));
    const auto lfBits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)));
    masks.Cr |= std::uint64_t{crBits} << (16 * part);
    masks.Lf |= std::uint64_t{lfBits} << (16 * part);
  }
  return masks;
#else
  BlockMasks masks{0, 0};
  for (int i = 0; i < 64; ++i) {
    masks.Cr |= std::uint64_t{block[i] == '\r'} << i;
    masks.Lf |= std::uint64_t{block[i] == '\n'} << i;
  }
  return masks;
#endif
}

// Set bits of a mask. Without a popcount instruction in the target, std::popcount is a library
// call; this is a few inline steps instead.
inline std::int64_t CountBits(std::uint64_t bits) {
#ifdef __POPCNT__
  return std::popcount(bits);
#else
  bits -= (bits >> 1) & 0x5555555555555555;
  bits = (bits & 0x3333333333333333) + ((bits >> 2) & 0x3333333333333333);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<std::int64_t>((bits * 0x0101010101010101) >> 56);
#endif
}

// The masks of the last `size` (< 64) bytes, read without going past the end of the text.
inline BlockMasks TailMasksOf(const char* tail, std::size_t size) {
  char block[64] = {};
  std::memcpy(block, tail, size);
  return MasksOf(block);
}

}  // namespace split_detail

// The position of the first CR or LF at or after `pos`, or text.size() when there is none.
inline std::size_t FindBreak(std::string_view text, std::size_t pos) {
  using namespace split_detail;
  const char* data = text.data();
  while (pos < text.size()) {
    const std::size_t left = text.size() - pos;
    const BlockMasks masks = left >= 64 ? MasksOf(data + pos) : TailMasksOf(data + pos, left);
    const std::uint64_t breaks = masks.Cr | masks.Lf;
    if (breaks != 0) {
      return pos + static_cast<std::size_t>(std::countr_zero(breaks));
    }
    pos += 64;
  }
  return text.size();
}

// Past the line break that starts at `pos`; CR LF counts as one break.
inline std::size_t SkipBreak(std::string_view text, std::size_t pos) {
  if (pos == text.size()) {
    return pos;
  }
  if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
    return pos + 2;
  }
  return pos + 1;
}

// A line that begins with "include" in any letter case, A-Z folded: where its bytes start and how
// many lines come before it, both counted from the start of the tally. A line cut by the end of
// the stretch it starts in is taken when its bytes so far begin so: whoever reads it looks again.
struct LineStart {
  std::int64_t Offset = 0;
  std::int64_t Line = 0;
  friend bool operator==(const LineStart&, const LineStart&) = default;
};

// Counts the lines of text that may come in several stretches, and tells whether every break is
// a CR LF pair. Every CR and every LF ends a line, except the LF of a CR LF pair. Asked to, it
// also finds the lines that may be include statements, on the same pass over the bytes.
class LineTally {
 public:
  LineTally() = default;
  explicit LineTally(bool findStatements) : findStatements_(findStatements) {}

  void Add(std::string_view text) {
    using namespace split_detail;
    const Position before = At();
    bool maybeStatement = false;
    std::size_t pos = 0;
    if (findStatements_) {
      pos = AddWholeBlocks<true>(text, maybeStatement);
    } else {
      pos = AddWholeBlocks<false>(text, maybeStatement);
    }
    const std::size_t blocksEnd = pos;
    for (; pos < text.size(); pos += 64) {
      const std::size_t size = std::min<std::size_t>(text.size() - pos, 64);
      const BlockMasks masks =
          size == 64 ? MasksOf(text.data() + pos) : TailMasksOf(text.data() + pos, size);
      pairs_ += CountBits(masks.Lf & ((masks.Cr << 1) | crBefore_));
      crs_ += CountBits(masks.Cr);
      lfs_ += CountBits(masks.Lf);
      crBefore_ = (masks.Cr >> (size - 1)) & 1;
    }
    if (findStatements_ && !text.empty()) {
      // The blocks' own search looks after LFs only, and needs a block: a shorter stretch is looked
      // at here, and the whole stretch when it holds a lone CR.
      maybeStatement = maybeStatement ||
                       crs_ - pairs_ - static_cast<std::int64_t>(crBefore_) != before.LoneCrs ||
                       (blocksEnd == 0 && MayStartStatement(text, before));
      if (maybeStatement) {
        FindStatements(text, before);
      }
    }
    if (!text.empty()) {
      first_ = empty_ ? text.front() : first_;
      last_ = text.back();
      empty_ = false;
    }
    bytes_ += static_cast<std::int64_t>(text.size());
  }

  // Adds the tally of the text that follows this one, counted on its own.
  void Append(const LineTally& next) {
    if (next.empty_) {
      return;
    }
    const bool pairAcross = !empty_ && last_ == '\r' && next.first_ == '\n';
    const bool breakBefore = empty_ || last_ == '\r' || last_ == '\n';
    const std::int64_t lines = crs_ + lfs_ - pairs_ - (pairAcross ? 1 : 0);
    for (const LineStart& start : next.starts_) {
      // The other tally took its first byte for a line's start: it is one after a break only.
      if (start.Offset == 0 && !breakBefore) {
        continue;
      }
      starts_.push_back({bytes_ + start.Offset, lines + start.Line});
    }
    pairs_ += next.pairs_ + (pairAcross ? 1 : 0);
    crs_ += next.crs_;
    lfs_ += next.lfs_;
    crBefore_ = next.crBefore_;
    first_ = empty_ ? next.first_ : first_;
    last_ = next.last_;
    empty_ = false;
    bytes_ += next.bytes_;
  }

  // A break at the very end starts no further line.
  std::int64_t Lines() const {
    const bool unended = !empty_ && last_ != '\r' && last_ != '\n';
    return crs_ + lfs_ - pairs_ + (unended ? 1 : 0);
  }
  bool CrLfOnly() const { return crs_ == pairs_ && lfs_ == pairs_; }
  bool EndsWithBreak() const { return last_ == '\r' || last_ == '\n'; }
  // The lines found that may be include statements, in their order.
  const std::vector<LineStart>& Statements() const { return starts_; }
  std::vector<LineStart> TakeStatements() { return std::move(starts_); }

 private:
  // What the tally had seen before a stretch.
  struct Position {
    std::int64_t Bytes;
    std::int64_t Breaks;   // the lines ended so far
    std::int64_t LoneCrs;  // and the CRs among their breaks that no LF followed
    bool AtStart;
    char Last;
  };
  Position At() const {
    // A CR that ends the text so far may be the first of a pair: it is no lone one yet.
    return {bytes_, crs_ + lfs_ - pairs_, crs_ - pairs_ - static_cast<std::int64_t>(crBefore_),
            empty_, last_};
  }

  static bool StartsLikeStatement(std::string_view text, std::size_t pos) {
    constexpr std::string_view Keyword = "include";
    const std::size_t size = std::min(text.size() - pos, Keyword.size());
    for (std::size_t i = 0; i < size; ++i) {
      const char byte = text[pos + i];
      const char lower = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : byte;
      if (lower != Keyword[i]) {
        return false;
      }
    }
    return true;
  }

  // Whether a line may start with 'i' or 'I' in the stretch.
  static bool MayStartStatement(std::string_view text, const Position& before) {
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
      if ((text[pos] | 0x20) != 'i') {
        continue;
      }
      const char previous = pos == 0 ? before.Last : text[pos - 1];
      if ((pos == 0 && before.AtStart) || previous == '\r' || previous == '\n') {
        return true;
      }
    }
    return false;
  }

  // Walks the stretch line by line and keeps the lines that begin like a statement. Only a stretch
  // where the blocks saw a line start with 'i' or 'I' comes here.
  void FindStatements(std::string_view text, const Position& before) {
    std::int64_t line = before.Breaks;
    std::size_t pos = 0;
    if (!before.AtStart && before.Last != '\r' && before.Last != '\n') {
      // The stretch starts inside a line.
      pos = SkipBreak(text, FindBreak(text, 0));
      ++line;
    } else if (!before.AtStart && before.Last == '\r' && text[0] == '\n') {
      pos = 1;  // the LF of a pair that the stretch before began
    }
    while (pos < text.size()) {
      if (StartsLikeStatement(text, pos)) {
        starts_.push_back({before.Bytes + static_cast<std::int64_t>(pos), line});
      }
      const std::size_t end = FindBreak(text, pos);
      if (end == text.size()) {
        break;
      }
      pos = SkipBreak(text, end);
      ++line;
    }
  }

  // Counts the leading 16-byte blocks of `text` and returns how many bytes that covered. Each byte
  // lane counts its own CRs, LFs and CR LF pairs, and the lanes are summed before one could
  // overflow: a few instructions per 16 bytes, with no bit counting. Four blocks are taken per
  // step, which saves the loop's own steps for the search for statements. With `Find`, sets
  // `maybeStatement` when a line after an LF may start with 'i' or 'I' in the text, which holds a
  // block at least.
  template <bool Find>
  std::size_t AddWholeBlocks(std::string_view text, bool& maybeStatement) {
#ifdef BULKJOIN_LANE_COUNT
    if (text.size() < 16) {
      return 0;
    }
    const std::size_t whole = text.size() & ~std::size_t{15};
    const char* data = text.data();
    Lanes lanes;
    const __m128i all = _mm_cmpeq_epi8(lanes.Cr, lanes.Cr);
    // Before the first block: the last byte of the text before, or, at the start of the tally, an
    // LF, as a line starts there.
    const char previous = empty_ ? '\n' : last_;
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    CountBlock<Find>(lanes, first,
                     _mm_or_si128(_mm_slli_si128(first, 1),
                                  _mm_cvtsi32_si128(static_cast<unsigned char>(previous))),
                     all);
    // A lane holds at most 255; the first block is already in. Runs of four blocks are taken
    // without a test of the lanes, which are summed between runs, a few blocks kept for the end.
    std::size_t blocksInLanes = 1;
    std::size_t pos = 16;
    for (;;) {
      const std::size_t steps = std::min((whole - pos) / 64, (252 - blocksInLanes) / 4);
      const std::size_t stepsEnd = pos + steps * 64;
      for (; pos < stepsEnd; pos += 64) {
        CountBlockAt<Find>(lanes, data + pos, all);
        CountBlockAt<Find>(lanes, data + pos + 16, all);
        CountBlockAt<Find>(lanes, data + pos + 32, all);
        CountBlockAt<Find>(lanes, data + pos + 48, all);
      }
      blocksInLanes += 4 * steps;
      if (whole - pos < 64) {
        break;
      }
      AddLanes(lanes);
      blocksInLanes = 0;
    }
    for (; pos < whole; pos += 16) {
      CountBlockAt<Find>(lanes, data + pos, all);
    }
    // The last bytes, short of a block, are the end of the last 16, whose lanes before them were
    // counted already: they count no more, though a search may see them again.
    if (whole < text.size()) {
      alignas(16) static constexpr unsigned char LaterLanes[32] = {
          0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
          0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      CountBlockAt<Find>(
          lanes, data + text.size() - 16,
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(LaterLanes + (text.size() - whole))));
    }
    AddLanes(lanes);
    if constexpr (Find) {
      maybeStatement = _mm_movemask_epi8(lanes.Seen) != 0;
    }
    crBefore_ = text.back() == '\r' ? 1 : 0;
    crs_ += static_cast<std::int64_t>(crBefore_) - (previous == '\r' ? 1 : 0);
    return text.size();
#else
    static_cast<void>(text);
    static_cast<void>(maybeStatement);
    return 0;
#endif
  }

#ifdef BULKJOIN_LANE_COUNT
  // Counts in byte lanes, and the lanes where a line may start with 'i' or 'I'.
  struct Lanes {
    __m128i Cr = _mm_setzero_si128();
    __m128i Lf = _mm_setzero_si128();
    __m128i Pair = _mm_setzero_si128();
    __m128i Seen = _mm_setzero_si128();
  };

  // Counts the lanes of `bytes` that `counted` holds, given the 16 bytes that start one byte
  // earlier. CRs are counted there, where the pairs need them anyway, and so one byte early: the
  // count is set right at the end. A line that starts with 'i' or 'I' is one whose byte before is
  // an LF, and whose byte with its lower-case bit set is 'i'; a line after a lone CR is left to
  // the caller, which sees the lone CRs in the counts: decks of lone CRs are rare, and the test
  // costs a step. A true comparison is all ones, -1: subtracting it counts one.
  template <bool Find>
  static void CountBlock(Lanes& lanes, __m128i bytes, __m128i before, __m128i counted) {
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i isLf = _mm_and_si128(_mm_cmpeq_epi8(bytes, lf), counted);
    const __m128i crBefore = _mm_and_si128(_mm_cmpeq_epi8(before, _mm_set1_epi8('\r')), counted);
    lanes.Cr = _mm_sub_epi8(lanes.Cr, crBefore);
    lanes.Lf = _mm_sub_epi8(lanes.Lf, isLf);
    lanes.Pair = _mm_sub_epi8(lanes.Pair, _mm_and_si128(isLf, crBefore));
    if constexpr (Find) {
      const __m128i isI =
          _mm_cmpeq_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), _mm_set1_epi8('i'));
      lanes.Seen = _mm_or_si128(lanes.Seen, _mm_and_si128(_mm_cmpeq_epi8(before, lf), isI));
    }
  }
  template <bool Find>
  static void CountBlockAt(Lanes& lanes, const char* at, __m128i counted) {
    CountBlock<Find>(lanes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 1)), counted);
  }

  static std::int64_t SumOfLanes(__m128i lanes) {
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    return _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
  }
  // Adds the lanes' counts to the tally and empties them.
  void AddLanes(Lanes& lanes) {
    crs_ += SumOfLanes(lanes.Cr);
    lfs_ += SumOfLanes(lanes.Lf);
    pairs_ += SumOfLanes(lanes.Pair);
    lanes.Cr = lanes.Lf = lanes.Pair = _mm_setzero_si128();
  }
#endif

  std::int64_t crs_ = 0;
  std::int64_t lfs_ = 0;
  std::int64_t pairs_ = 0;
  std::int64_t bytes_ = 0;
  std::uint64_t crBefore_ = 0;  // 1 when the byte before the next stretch is a CR
  char first_ = 0;
  char last_ = 0;
  bool empty_ = true;
  bool findStatements_ = false;
  std::vector<LineStart> starts_;
};

// The number of lines in `text`.
inline std::int64_t CountLines(std::string_view text) {
  LineTally tally;
  tally.Add(text);
  return tally.Lines();
}

// The room that CopyWithCrLf needs past the bytes it writes: it copies 64-byte blocks whole.
inline constexpr std::size_t CopySlack = 64;

// The line breaks that CopyWithCrLf met, counted on the way: text read again from a file can be
// checked against the lines counted before at no extra pass.
struct BreakCount {
  std::int64_t Breaks = 0;  // CR LF pairs and lone CRs and LFs, each one
  bool LoneBreakSeen = false;
};

// Copies `text` to `out` with every lone CR and every lone LF made CR LF, and returns the bytes
// written, at most twice text.size(). `out` must have room for that plus CopySlack. A CR that ends
// the text is a lone one: text that goes on elsewhere must not be cut inside a CR LF pair.
//
// Each 64-byte block is copied whole; then, for each lone break in it, the pair is written where
// the break was and the rest of the block copied again one byte further on. A line of cards has
// one break in about 50 bytes, so this costs a few stores per line and no call.
inline std::size_t CopyWithCrLf(std::string_view text, char* out, BreakCount& count) {
  using namespace split_detail;
  const char* data = text.data();
  std::size_t pos = 0;
  std::size_t written = 0;
  std::uint64_t crBefore = 0;
  std::uint64_t loneSeen = 0;
  // Whole blocks while the copying again past a break still reads inside the text.
  for (; text.size() - pos >= std::size_t{128}; pos += 64) {
    const BlockMasks masks = MasksOf(data + pos);
    const std::uint64_t lfAfter = data[pos + 64] == '\n' ? 1 : 0;
    const std::uint64_t loneLf = masks.Lf & ~((masks.Cr << 1) | crBefore);
    const std::uint64_t loneCr = masks.Cr & ~((masks.Lf >> 1) | (lfAfter << 63));
    crBefore = masks.Cr >> 63;
    // Every CR ends a line, alone or paired; an LF only alone. One count of bits per block.
    count.Breaks += CountBits(masks.Cr | loneLf);
    loneSeen |= loneLf | loneCr;
    std::memcpy(out + written, data + pos, 64);
    for (std::uint64_t lone = loneLf | loneCr; lone != 0; lone &= lone - 1) {
      const auto at = static_cast<std::size_t>(std::countr_zero(lone));
      out[written + at] = '\r';
      out[written + at + 1] = '\n';
      std::memcpy(out + written + at + 2, data + pos + at + 1, 64);
      ++written;
    }
    written += 64;
  }
  // The last bytes one by one.
  for (; pos < text.size(); ++pos) {
    const char byte = data[pos];
    const bool loneLf = byte == '\n' && (pos == 0 || data[pos - 1] != '\r');
    const bool loneCr = byte == '\r' && (pos + 1 == text.size() || data[pos + 1] != '\n');
    count.Breaks += (byte == '\r' || loneLf) ? 1 : 0;
    loneSeen |= (loneLf || loneCr) ? 1 : 0;
    if (loneLf || loneCr) {
      out[written++] = '\r';
      out[written++] = '\n';
    } else {
      out[written++] = byte;
    }
  }
  count.LoneBreakSeen = count.LoneBreakSeen || loneSeen != 0;
  return written;
}

inline std::size_t CopyWithCrLf(std::string_view text, char* out) {
  BreakCount unused;
  return CopyWithCrLf(text, out, unused);
}

}  // namespace bulkjoin
