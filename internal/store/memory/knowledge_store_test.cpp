/*
 * Pins the built-in answers to exact texts and sizes, and checks that names without an entry get
 * the general answer.
 */
#include "internal/store/memory/knowledge_store.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tolvane::store::memory {
namespace {

struct Entry {
  std::string_view intent;
  // Counts UTF-8 bytes, not characters: a Chinese character here takes three.
  size_t bytes;
  std::string_view text;
};

// The texts are repeated by hand, so a change of wording in the store must be made here too.
constexpr Entry kEntries[] = {
    {"quota", 126,
     "当前版本暂未接入实时配额查询，建议先在控制台查看配额页；如需人工协助请回复人工客服。"},
    {"token", 124,
     "当前版本暂未接入实时 Token 统计，建议先查看控制台用量页；如需人工协助请回复人工客服。"},
    {"error", 103, "若您遇到错误，请提供报错时间、请求 ID 和复现步骤，我们会优先协助排查。"},
    {"general", 118,
     "已收到您的问题。当前系统可处理常见 FAQ；若问题复杂或涉及账户安全，会自动转人工。"},
};

TEST(KnowledgeStore, BuiltInAnswersByteForByte) {
  const KnowledgeStore store;
  for (const auto& e : kEntries) {
    SCOPED_TRACE(e.intent);
    EXPECT_EQ(store.Answer(e.intent), e.text);
    EXPECT_EQ(store.Answer(e.intent).size(), e.bytes);
  }
}

TEST(KnowledgeStore, UnknownOrDifferentlyCasedNameGetsGeneral) {
  const KnowledgeStore store;
  const std::string_view general = store.Answer("general");
  // The empty name and "quota " with its trailing space show that names are not trimmed before
  // lookup.
  for (std::string_view name : {"refund", "security", "handoff", "Quota", "QUOTA", "", "quota "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(store.Answer(name), general);
  }
}

}  // namespace
}  // namespace tolvane::store::memory
