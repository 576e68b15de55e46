/*
 * Lower-cases UTF-8 text and, on request, trims it, in one pass from input to output. Prepare
 * takes the text piece by piece: a run of ASCII, a run of three-byte characters copied whole, or
 * one character decoded by decodeAt and looked up by lowerRune in a sorted table. Bytes that do
 * not decode are copied unchanged. Leading space is never written; trailing space is written like
 * the rest and cut off at the end, at the length that `keep` has followed.
 */
#include "internal/knowledge/fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/text/text.h"

namespace tolvane::knowledge {
namespace {

// One run of the simple lower-case mapping: every `stride`-th code point from
// `first` to `last` maps to itself plus `delta`. Runs are sorted and disjoint.
struct LowerRun {
  char32_t first;
  // Inclusive, and itself on the stride: the run from U+0100 to U+012E ends at a capital, and
  // U+012F after it lies outside.
  char32_t last;
  // Signed, since a lower-case form may have the smaller code point: U+0178 (376) with -121 gives
  // 255, U+00FF.
  int32_t delta;
  // Is 2 where capitals and small letters alternate, so that the small letters between are not
  // shifted as well. Never 0, as lowerRune divides by it.
  int32_t stride;
};

// The Unicode simple lower-case mapping (Unicode 14), packed into runs.
constexpr LowerRun kLowerRuns[] = {
    {0x0041, 0x005A, 32, 1},     {0x00C0, 0x00D6, 32, 1},     {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2},      {0x0130, 0x0130, -199, 1},   {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},      {0x014A, 0x0176, 1, 2},      {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},      {0x0181, 0x0181, 210, 1},    {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1},    {0x0187, 0x0187, 1, 1},      {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1},      {0x018E, 0x018E, 79, 1},     {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1},    {0x0191, 0x0191, 1, 1},      {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1},    {0x0196, 0x0196, 211, 1},    {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1},      {0x019C, 0x019C, 211, 1},    {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1},    {0x01A0, 0x01A4, 1, 2},      {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1},      {0x01A9, 0x01A9, 218, 1},    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1},    {0x01AF, 0x01AF, 1, 1},      {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2},      {0x01B7, 0x01B7, 219, 1},    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},      {0x01C4, 0x01C4, 2, 1},      {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1},      {0x01C8, 0x01C8, 1, 1},      {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2},      {0x01DE, 0x01EE, 1, 2},      {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2},      {0x01F6, 0x01F6, -97, 1},    {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2},      {0x0220, 0x0220, -130, 1},   {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1},  {0x023B, 0x023B, 1, 1},      {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1},  {0x0241, 0x0241, 1, 1},      {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1},     {0x0245, 0x0245, 71, 1},     {0x0246, 0x024E, 1, 2},
    {0x0370, 0x0372, 1, 2},      {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1},     {0x0388, 0x038A, 37, 1},     {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1},     {0x0391, 0x03A1, 32, 1},     {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1},      {0x03D8, 0x03EE, 1, 2},      {0x03F4, 0x03F4, -60, 1},
    {0x03F7, 0x03F7, 1, 1},      {0x03F9, 0x03F9, -7, 1},     {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1},   {0x0400, 0x040F, 80, 1},     {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2},      {0x048A, 0x04BE, 1, 2},      {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2},      {0x04D0, 0x052E, 1, 2},      {0x0531, 0x0556, 48, 1},
    {0x10A0, 0x10C5, 7264, 1},   {0x10C7, 0x10C7, 7264, 1},   {0x10CD, 0x10CD, 7264, 1},
    {0x13A0, 0x13EF, 38864, 1},  {0x13F0, 0x13F5, 8, 1},      {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1},  {0x1E00, 0x1E94, 1, 2},      {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2},      {0x1F08, 0x1F0F, -8, 1},     {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1},     {0x1F38, 0x1F3F, -8, 1},     {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2},     {0x1F68, 0x1F6F, -8, 1},     {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1},     {0x1FA8, 0x1FAF, -8, 1},     {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1},    {0x1FBC, 0x1FBC, -9, 1},     {0x1FC8, 0x1FCB, -86, 1},
    {0x1FCC, 0x1FCC, -9, 1},     {0x1FD8, 0x1FD9, -8, 1},     {0x1FDA, 0x1FDB, -100, 1},
    {0x1FE8, 0x1FE9, -8, 1},     {0x1FEA, 0x1FEB, -112, 1},   {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1},   {0x1FFA, 0x1FFB, -126, 1},   {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1},  {0x212A, 0x212A, -8383, 1},  {0x212B, 0x212B, -8262, 1},
    {0x2132, 0x2132, 28, 1},     {0x2160, 0x216F, 16, 1},     {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 26, 1},     {0x2C00, 0x2C2F, 48, 1},     {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1},  {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2},      {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},      {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2},      {0x2CF2, 0x2CF2, 1, 1},      {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2},      {0xA722, 0xA72E, 1, 2},      {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2},      {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2},
    {0xA78B, 0xA78B, 1, 1},      {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2},      {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B3, 0xA7B3, 928, 1},    {0xA7B4, 0xA7C2, 1, 2},      {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1},      {0xA7D6, 0xA7D8, 1, 2},      {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 32, 1},     {0x10400, 0x10427, 40, 1},   {0x104B0, 0x104D3, 40, 1},
    {0x10570, 0x1057A, 39, 1},   {0x1057C, 0x1058A, 39, 1},   {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1},   {0x10C80, 0x10CB2, 64, 1},   {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1},   {0x1E900, 0x1E921, 34, 1},
};

// Lies above U+10FFFF, the last Unicode code point, so it cannot be mistaken for a decoded
// character.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The widest stretch of code points between two runs, [first, second): the
// CJK ideographs fall in it, and lower-case to themselves without a search.
constexpr std::pair<char32_t, char32_t> kWidestGap = [] {
  std::pair<char32_t, char32_t> widest{0, 0};
  for (size_t k = 1; k < std::size(kLowerRuns); ++k) {
    // A gap begins one past a run's last code point and ends before the next run's first: after
    // U+005A and before U+00C0 it is [U+005B, U+00C0). The subtraction below is unsigned and
    // relies on the runs being sorted and disjoint; out of order, it would wrap to a huge width.
    const char32_t from = kLowerRuns[k - 1].last + 1;
    const char32_t to = kLowerRuns[k].first;
    if (to - from > widest.second - widest.first) widest = {from, to};
  }
  return widest;
}();

char32_t lowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (cp >= kWidestGap.first && cp < kWidestGap.second) return cp;
  // Finds the first run that starts after cp, so the run before it is the only one that can hold
  // cp. For U+0101 the search stops at the run of U+0130, and the step back gives the run from
  // U+0100 with stride 2; the offset 1 is not a multiple of 2, so U+0101 stays as it is.
  const auto* it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                                    [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  --it;
  if (cp > it->last || (cp - it->first) % static_cast<char32_t>(it->stride) != 0) return cp;
  // Added as signed numbers because delta may be negative.
  return static_cast<char32_t>(static_cast<int32_t>(cp) + it->delta);
}

// Decodes the code point at text[i]; sets `len` to its length in bytes. A byte
// that does not start a well-formed sequence gives kInvalid with length 1.
char32_t decodeAt(std::string_view text, size_t i, size_t& len) {
  char32_t cp = 0;
  len = domain::text::DecodeRune(text, i, cp);
  if (len == 0) {
    // Prepare advances by len, so a length of 0 would keep its loop on the same byte for ever.
    len = 1;
    return kInvalid;
  }
  return cp;
}

}  // namespace

// No character lower-cases to or from white space, so the order of trimming
// and lower-casing does not matter.
std::string Prepare(std::string_view text, bool trim) {
  std::string out;
  // An estimate, not a bound: U+023A takes two bytes and its lower-case form U+2C65 three, while
  // U+212A takes three and becomes the single byte k.
  out.reserve(text.size());
  size_t keep = 0;  // length of `out` up to its last non-space character
  // Without trimming the text counts as started at once, which turns off the skipping of leading
  // space in the branches below.
  bool started = !trim;
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      // A run of ASCII, most of every message: no decoding, no table.
      const auto asciiSpace = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
      size_t end = i;
      while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
      // Set before the loop can continue, since the loop's step adds len: a run that is all
      // leading space is then passed over whole, and the search for the first character goes on
      // after it.
      len = end - i;
      size_t from = i;
      if (!started) {
        while (from < end && asciiSpace(static_cast<unsigned char>(text[from]))) ++from;
        if (from == end) continue;
        started = true;
      }
      const size_t base = out.size();
      out.resize(base + (end - from));
      // Taken after the resize, which may move the buffer.
      char* dst = out.data() + base;
      for (size_t k = from; k < end; ++k) {
        *dst++ = domain::text::LowerASCII(text[k]);
        // With trim and an empty `out`, "  Hi " has from = 2: H sets keep to 1, i sets it to 2,
        // and the last space leaves it there, so the result is "hi". Without trim each byte moves
        // keep on.
        if (!trim || !asciiSpace(static_cast<unsigned char>(text[k]))) keep = base + (k - from) + 1;
      }
      continue;
    }
    // Three-byte characters from U+3000 to U+9FFF (CJK punctuation, kana and
    // ideographs, most of every Chinese message): none has a lower-case form
    // and only U+3000 is white space, so a run of them goes over whole.
    size_t end = i;
    // Needs three whole bytes, so a character cut off by the end of the text is left to decodeAt.
    while (end + 2 < text.size()) {
      const auto b0 = static_cast<unsigned char>(text[end]);
      const auto b1 = static_cast<unsigned char>(text[end + 1]);
      const auto b2 = static_cast<unsigned char>(text[end + 2]);
      // Lead bytes E3 to E9 have no overlong forms or surrogates, which are found under E0 and ED,
      // so two continuation bytes are enough to make the sequence well formed.
      if (b0 < 0xE3 || b0 > 0xE9 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) break;
      // Ends the run so that the single-character path below can treat it as space; when it comes
      // first, the run is empty and that path takes it at once.
      if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) break;  // U+3000
      end += 3;
    }
    if (end > i) {
      len = end - i;
      out.append(text.data() + i, len);
      started = true;
      // The run holds no white space, so everything written so far is kept, including spaces that
      // came before it.
      keep = out.size();
      continue;
    }
    const char32_t cp = decodeAt(text, i, len);
    // An undecodable byte counts as text, not space: it ends the leading space and is kept at the
    // end of a trimmed text.
    const bool space = cp != kInvalid && domain::text::IsSpace(cp);
    if (!started && space) continue;
    started = true;
    if (cp == kInvalid) {
      // Copies just this byte, as len is 1 here; the bytes after it are then tried as starts of
      // their own.
      out.push_back(text[i]);
    } else if (const char32_t lower = lowerRune(cp); lower == cp) {
      out.append(text.data() + i, len);  // as it stands, no encoding again
    } else {
      domain::text::AppendRune(out, lower);
    }
    // A space inside the text is written but leaves keep behind; the next non-space character
    // moves keep past both.
    if (!space || !trim) keep = out.size();
  }
  // Cuts off the trailing space. When a trimmed text is empty or all space, keep is still 0 and
  // the result is empty.
  out.resize(keep);
  return out;
}

}  // namespace tolvane::knowledge
