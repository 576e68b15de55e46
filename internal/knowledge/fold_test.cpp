#include "internal/knowledge/fold.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/text/text.h"

namespace tolvane::knowledge {
namespace {

// Prepare() over a whole text against the text taken one character at a time:
// characters from U+3000 to U+9FFF have no case and stay as they are, the
// others the pieces below are made of map as `kLower` says, and a byte that
// starts no character is kept.
const std::map<std::string, std::string, std::less<>> kLower = {
    {"A", "a"},           {"z", "z"},           {" ", " "},           {"\t", "\t"},
    {"\u00c0", "\u00e0"}, {"\u0130", "i"},      {"\u00a0", "\u00a0"}, {"\ua000", "\ua000"},
    {"\ua640", "\ua641"}, {"\u2fff", "\u2fff"}, {"\uff21", "\uff41"}, {"\u212a", "k"},
};

std::string preparedByCharacter(std::string_view text, bool trim) {
  if (trim) text = domain::text::TrimSpace(text);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = domain::text::DecodeRune(text, i, cp);
    if (n == 0) {
      out.push_back(text[i++]);
      continue;
    }
    const std::string_view ch = text.substr(i, n);
    i += n;
    if (cp >= 0x3000 && cp <= 0x9FFF) {
      out += ch;
    } else if (auto it = kLower.find(ch); it != kLower.end()) {
      out += it->second;
    } else {
      ADD_FAILURE() << "no lower case given for " << testing::PrintToString(std::string(ch));
    }
  }
  return out;
}

TEST(KnowledgePrepare, AgreesWithPreparingCharacterByCharacter) {
  const std::vector<std::string> pieces = {
      "\u4e2d", "\u6587", "\u3000",   "\u3001",   "\u9fff", "\ua000",      "\ua640", "\u2fff",
      "\uff21", "\u212a", "A",        "z",        " ",      "\t",          "\u00c0", "\u0130",
      "\u00a0", "\xe3",   "\xe3\x80", "\xe9\xbf", "\x80",   "\xed\xa0\x80"};
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int k = static_cast<int>(rng() % 7); k > 0; --k) text += pieces[rng() % pieces.size()];
    for (bool trim : {false, true}) {
      ASSERT_EQ(Prepare(text, trim), preparedByCharacter(text, trim))
          << "trim " << trim << ", text: " << testing::PrintToString(text);
    }
  }
  EXPECT_EQ(Prepare("\u3000\u4e2dA\u3000B\u6587\u3000", true), "\u4e2da\u3000b\u6587");
}

}  // namespace
}  // namespace tolvane::knowledge
