// Reading a knowledge file: YAML (JSON is valid YAML too) holding the version,
// the ordered intent rules, the fallback, the answers, the handoff policy and
// the pipeline's texts (config/knowledge.yaml describes every field). Every
// field is required and no other is allowed; each error names the file, the
// line, the field and what is wrong with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/domain/result.h"
#include "internal/knowledge/table.h"

namespace tolvane::knowledge {

// Makes the table that `text`, the content of the file `file` (named only in
// errors), describes. Fails with "knowledge file <file>: line <n>: <field>:
// <what is wrong>", or "knowledge file <file>: line <n>, column <c>: <what>"
// for text that is not YAML.
domain::Result<std::shared_ptr<const Table>> Parse(std::string_view text, std::string_view file);

// Parse over the content of `path`; fails with "knowledge file <path>: <why
// it cannot be read>" when it cannot be read.
domain::Result<std::shared_ptr<const Table>> LoadFile(const std::string& path);

// The table a process runs with: BuiltIn() when `path` is empty, else
// LoadFile(path).
domain::Result<std::shared_ptr<const Table>> LoadConfigured(const std::string& path);

}  // namespace tolvane::knowledge
