#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/value.h"
#include "platform/texttemplate/node.h"
#include "platform/texttemplate/parse.h"
#include "platform/texttemplate/template.h"

namespace nuvra::texttemplate {

// How many nested {{template}} calls an execution may make.
inline constexpr int kMaxExecDepth = 10000;

enum class MissingKey { kInvalid, kZero, kError };

// The shared state of a template set.
struct Set {
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> trees;
  FuncLayers funcs;
  uint64_t funcs_generation = 1;  // bumped by every change of funcs
  MissingKey missing_key = MissingKey::kInvalid;
};

// Runs tree (nullptr when the template was never parsed) named name with
// data as dot, appending to out.
[[nodiscard]] Status ExecuteTree(const Set& set, const Tree* tree, const std::string& name,
                                 std::string& out, const Value& data);

// fmt.Sprint and fmt.Sprintln over values.
std::string SprintValues(std::span<const Value* const> args);
std::string SprintlnValues(std::span<const Value* const> args);
std::string SprintfValues(std::string_view format, std::span<const Value* const> args);

}  // namespace nuvra::texttemplate
