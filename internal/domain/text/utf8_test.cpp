#include "internal/domain/text/utf8.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>

#include "internal/domain/text/text.h"

namespace tolvane::domain::text {
namespace {

// Utf8SequenceAt worked out from the code point the bytes stand for, with no
// table: the length of the sequence at `i`, or minus the length of the part
// to replace.
int referenceSequenceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) return 1;
  int len = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
  } else {
    return -1;
  }
  for (int have = 1; have < len; ++have) {
    const size_t k = i + static_cast<size_t>(have);
    if (k >= s.size() || (b(k) & 0xC0) != 0x80) return -have;
    if (have == 1) {
      // The first two bytes fix the range the code point falls in.
      const unsigned char b1 = b(k);
      char32_t lo = 0;
      char32_t hi = 0;
      if (len == 2) {
        lo = hi = ((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu);
      } else if (len == 3) {
        lo = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6);
        hi = lo | 0x3F;
      } else {
        lo = ((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12);
        hi = lo | 0xFFF;
      }
      const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      const bool surrogate = lo >= 0xD800 && hi <= 0xDFFF;
      if (lo < min || hi > 0x10FFFF || surrogate) return -1;
    }
  }
  return len;
}

bool referenceValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const int n = referenceSequenceAt(s, i);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

// Every lead byte with every second byte, followed by bytes on both sides of
// the continuation range, whole and cut off after each byte.
TEST(Utf8, SequencesAgreeWithTheCodePointRules) {
  constexpr std::array<unsigned char, 6> kLater = {0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xFF};
  int mismatches = 0;
  for (int b0 = 0; b0 < 256; ++b0) {
    for (int b1 = 0; b1 < 256; ++b1) {
      for (unsigned char b2 : kLater) {
        for (unsigned char b3 : kLater) {
          const std::string bytes = {static_cast<char>(b0), static_cast<char>(b1),
                                     static_cast<char>(b2), static_cast<char>(b3)};
          for (size_t cut = 1; cut <= bytes.size(); ++cut) {
            const std::string_view s(bytes.data(), cut);
            if (Utf8SequenceAt(s, 0) != referenceSequenceAt(s, 0) ||
                IsValidUtf8(s) != referenceValid(s)) {
              if (++mismatches <= 5) {
                ADD_FAILURE() << std::hex << "bytes " << b0 << " " << b1 << " " << int{b2} << " "
                              << int{b3} << " cut at " << cut << ": got " << Utf8SequenceAt(s, 0)
                              << ", want " << referenceSequenceAt(s, 0);
              }
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Utf8, ValidityOfLongerTexts) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  constexpr Case kCases[] = {
      {"plain ASCII, longer than one eight-byte word", true},
      {"\xE6\x88\x91\xE8\xA6\x81\xE9\x80\x80\xE6\xAC\xBE, mixed with ASCII", true},
      {"ascii run then a stray continuation \x80 byte", false},
      {"cut off at the end \xE6\x88", false},
      {"surrogate \xED\xA0\x80 inside", false},
      {"emoji \xF0\x9F\x98\x80 and more", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
    EXPECT_EQ(IsValidUtf8(ToValidUtf8(c.text)), true) << c.text;
  }
}

// TrimSpace's end found the plain way: decode forwards and remember where the
// last character that is no space ended (an ill-formed byte counts as one).
std::string_view referenceTrim(std::string_view s) {
  size_t start = 0;
  char32_t cp = 0;
  for (size_t n = 0; start < s.size() && (n = DecodeRune(s, start, cp)) != 0 && IsSpace(cp);) {
    start += n;
  }
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    const size_t n = DecodeRune(s, i, cp);
    const bool space = n != 0 && IsSpace(cp);
    i += n == 0 ? 1 : n;
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

// Texts strung together from blanks of every width, letters, and the pieces
// ill-formed text is made of (stray continuation bytes, cut sequences, bytes
// that would make a space if the lead before them were there).
TEST(TrimSpace, AgreesWithAForwardScanOnMixedTexts) {
  constexpr std::string_view kPieces[] = {
      " ",        "\t",           "\n",         "\u00a0",       "\u1680",
      "\u2003",   "\u2028",       "\u3000",     "\u0085",       "x",
      "\u00e9",   "\u4e2d",       "\U0001F600", "\x80",         "\x85",
      "\xa0",     "\x80\x80",     "\xe3",       "\xe3\x80",     "\xc2",
      "\xe2\x80", "\xf0\x9f\x98", "\xff",       "\xed\xa0\x80",
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> count(0, 6);
  int trimmed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int k = count(rng); k > 0; --k) text += kPieces[piece(rng)];
    const std::string_view want = referenceTrim(text);
    const std::string_view got = TrimSpace(text);
    ASSERT_EQ(got.data() - text.data(), want.data() - text.data()) << testing::PrintToString(text);
    ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(text);
    trimmed += want.size() < text.size() ? 1 : 0;
  }
  EXPECT_GT(trimmed, 5000);  // most texts had something to trim
}

}  // namespace
}  // namespace tolvane::domain::text
