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

// The work one execution may do before it fails, so that no template can
// stall its caller: a step is a node walked, a command evaluated or a
// range iteration; a function call costs one more step for every
// kReadBytesPerStep bytes of text and every list or map entry it is given,
// and for every kBytesPerStep bytes of text and every entry it returns, and
// so does every kBytesPerStep bytes the execution writes. Real templates
// stay far below it.
inline constexpr uint64_t kDefaultExecBudget = 10'000'000;
inline constexpr uint64_t kBytesPerStep = 64;
// What a function is given costs more than what it returns: it may read it
// more than once (a search, a replacement, a digest), and the same large
// text can be handed to it again and again at no cost of its own.
inline constexpr uint64_t kReadBytesPerStep = 32;

enum class MissingKey { kInvalid, kZero, kError };

// The shared state of a template set.
struct Set {
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> trees;
  FuncLayers funcs;
  uint64_t funcs_generation = 1;  // bumped by every change of funcs
  MissingKey missing_key = MissingKey::kInvalid;
  uint64_t budget = kDefaultExecBudget;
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
