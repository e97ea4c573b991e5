#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/texttemplate/node.h"
#include "platform/texttemplate/template.h"

namespace nuvra::texttemplate {

// The deepest nesting of actions and parentheses a template may have.
inline constexpr int kMaxParseDepth = 1000;

// The functions of a set: the maps given to Funcs, the latest first when a
// name is looked up. The maps are never changed once added, so pointers to
// their functions stay valid while the set holds them.
struct FuncLayers {
  std::vector<std::shared_ptr<const FuncMap>> layers;

  const Function* Find(std::string_view name) const {
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
      if (auto f = (*it)->find(name); f != (*it)->end()) return &f->second;
    }
    return nullptr;
  }
};

struct ParseRequest {
  std::string_view name;  // the template that text is the body of
  std::string_view text;
  std::string_view left;  // delimiters; empty for the defaults
  std::string_view right;
  const FuncLayers* funcs = nullptr;  // the set's functions, checked by name
  uint64_t funcs_generation = 0;
};

// Parses one text into its trees: the body under request.name and one tree
// per {{define}} and {{block}}. Errors read like Go's:
// "template: NAME:LINE: message".
[[nodiscard]] Result<std::map<std::string, std::unique_ptr<Tree>>> ParseTrees(
    const ParseRequest& request);

// strconv.Unquote for the literals the lexer accepts ("...", `...`).
[[nodiscard]] bool Unquote(std::string_view quoted, std::string& out);

// True when the thread's stack is too close to its end for another level
// of recursion.
bool StackLow();

}  // namespace nuvra::texttemplate
