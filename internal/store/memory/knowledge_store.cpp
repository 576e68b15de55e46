/*
 * Holds the answers in a hash map filled once by the constructor; lookup is by exact name, then by
 * the fallback name.
 */
#include "internal/store/memory/knowledge_store.h"

#include <string>

namespace tolvane::store::memory {
namespace {

// The answer for every intent without an entry of its own.
constexpr std::string_view kFallbackIntent = "general";

}  // namespace

KnowledgeStore::KnowledgeStore()
    : answers_{
          {"quota",
           "当前版本暂未接入实时配额查询，建议先在控制台查看配额页；如需人工协助请回复人工客服。"},
          {"token",
           "当前版本暂未接入实时 Token 统计，建议先查看控制台用量页；如需人工协助请回复人工客服。"},
          {"error", "若您遇到错误，请提供报错时间、请求 ID 和复现步骤，我们会优先协助排查。"},
          {std::string(kFallbackIntent),
           "已收到您的问题。当前系统可处理常见 FAQ；若问题复杂或涉及账户安全，会自动转人工。"},
      } {}

std::string_view KnowledgeStore::Answer(std::string_view intent) const {
  // The view points into the map, so it is valid only while the store lives.
  if (auto it = answers_.find(std::string(intent)); it != answers_.end()) return it->second;
  if (auto it = answers_.find(std::string(kFallbackIntent)); it != answers_.end())
    return it->second;
  // Not reached with the built-in table, which contains the fallback entry.
  return {};
}

}  // namespace tolvane::store::memory
