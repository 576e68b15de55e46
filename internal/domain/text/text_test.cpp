#include "internal/domain/text/text.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <string>

namespace tolvane::domain::text {
namespace {

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* want;
  };
  constexpr Case kCases[] = {
      {"  web \t\r\n", "web"},
      {"\u3000\u00a0\u2003u1\u2029\u0085", "u1"},
      {" a  b ", "a  b"},
      {"\u4e2d ", "\u4e2d"},
      {"x\u200b", "x\u200b"},  // zero-width space is no white space
      {" \xff ", "\xff"},      // a stray byte is kept
      {"   ", ""},
      {"\v\f\u00a0x\u3000\t", "x"},  // ASCII and Unicode blanks mixed
      {"\t\u4e2d x", "\u4e2d x"},
      {"x\x01", "x\x01"},  // a control that is no blank stays
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
    std::string in_place = c.in;
    TrimSpaceInPlace(in_place);
    EXPECT_EQ(in_place, c.want);
  }
}

TEST(ToUpper, SimpleMappingCodePointByCodePoint) {
  struct Case {
    const char* in;
    const char* want;
  };
  constexpr Case kCases[] = {
      {"p1", "P1"},
      {" p0 ", " P0 "},  // blanks stay
      {"vip-\u00e9", "VIP-\u00c9"},
      {"\u0101\u0102", "\u0100\u0102"},        // a run of pairs: the capital stays
      {"\u01c6\u01c5", "\u01c4\u01c4"},        // dz digraph and its title case
      {"\u017f\u0131\u00b5", "SI\u039c"},      // long s, dotless i, micro sign
      {"\u00df", "\u00df"},                    // sharp s has no one-to-one capital
      {"\u1fb3", "\u1fbc"},                    // alpha with ypogegrammeni
      {"\u044f\u24d0", "\u042f\u24b6"},        // Cyrillic, circled letter
      {"\U00010428x", "\U00010400X"},          // four-byte letter
      {"\u4e2d\u6587 ok", "\u4e2d\u6587 OK"},  // no case: left as it is
      {"a\xff"
       "b\xe4\xb8",
       "A\xff"
       "B\xe4\xb8"},  // ill-formed bytes kept
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToUpper(c.in), c.want);
  }
}

// The table against the C library's own mapping, where it has one: both give
// Unicode 14's simple upper-case mapping for every code point.
TEST(ToUpper, AgreesWithTheCLibraryOnEveryCodePoint) {
  const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) GTEST_SKIP() << "no C.UTF-8 locale";
  int differ = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const auto want = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    if (UpperRune(cp) != want && ++differ <= 5) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(cp) << ": "
                    << static_cast<uint32_t>(UpperRune(cp)) << " instead of "
                    << static_cast<uint32_t>(want);
    }
  }
  freelocale(loc);
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace tolvane::domain::text
