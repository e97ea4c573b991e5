/*
 * Turns template text into trees kept in a shared set and hands those trees to the executor. A
 * handle holds its own name and delimiters plus a pointer to the set, so Funcs, Option and Budget
 * act on every handle of the set, while Delims touches one handle and those later made from it.
 * Parse gives the set's functions to ParseTrees and merges the resulting trees; Execute and
 * ExecuteTemplate find a tree by name and run it through ExecuteTree. The escapers at the end use
 * no set.
 */
#include "platform/texttemplate/template.h"

#include <cstdio>

#include "base/format.h"
#include "base/unicode.h"
#include "platform/texttemplate/exec.h"
#include "platform/texttemplate/parse.h"
#include "platform/url/url.h"

namespace nuvra::texttemplate {

Template::Template(std::string name) : set_(std::make_shared<Set>()), name_(std::move(name)) {}

Template::Template(std::shared_ptr<Set> set, std::string name, std::string left, std::string right)
    : set_(std::move(set)),
      name_(std::move(name)),
      left_(std::move(left)),
      right_(std::move(right)) {}

Template Template::New(std::string name) const {
  return Template(set_, std::move(name), left_, right_);
}

Template& Template::Funcs(const FuncMap& funcs) {
  return Funcs(std::make_shared<const FuncMap>(funcs));
}

// A null map is ignored. Any other goes on top of the earlier layers, so its names win in
// FuncLayers::Find, and the generation count moves on with each added layer.
Template& Template::Funcs(std::shared_ptr<const FuncMap> funcs) {
  if (funcs) {
    set_->funcs.layers.push_back(std::move(funcs));
    ++set_->funcs_generation;
  }
  return *this;
}

Template& Template::Delims(std::string left, std::string right) {
  left_ = std::move(left);
  right_ = std::move(right);
  return *this;
}

Template& Template::Budget(uint64_t steps) {
  set_->budget = steps;
  return *this;
}

Status Template::Option(std::string_view option) {
  if (option.empty()) return std::unexpected(Error("empty option string", ErrorKind::kInvalid));
  const size_t eq = option.find('=');
  // Without the npos test first, an option with no '=' would reach substr(eq + 1) with a
  // meaningless position. An unknown value after "missingkey=" falls through to the same error as
  // an unknown key.
  if (eq != std::string_view::npos && option.substr(0, eq) == "missingkey") {
    const std::string_view v = option.substr(eq + 1);
    if (v == "invalid" || v == "default") {
      set_->missing_key = MissingKey::kInvalid;
      return {};
    }
    if (v == "zero") {
      set_->missing_key = MissingKey::kZero;
      return {};
    }
    if (v == "error") {
      set_->missing_key = MissingKey::kError;
      return {};
    }
  }
  return std::unexpected(Error("unrecognized option: " + std::string(option), ErrorKind::kInvalid));
}

Status Template::Parse(std::string_view text) {
  ParseRequest req;
  req.name = name_;
  req.text = text;
  req.left = left_;
  req.right = right_;
  req.funcs = &set_->funcs;
  req.funcs_generation = set_->funcs_generation;
  // The trees are built in a map of their own, and the set is touched only once the whole text has
  // parsed; merging while parsing would leave half of a bad text in the set.
  auto trees = ParseTrees(req);
  if (!trees) return std::unexpected(trees.error());
  for (auto& [name, tree] : *trees) {
    auto it = set_->trees.find(name);
    // An empty body does not replace an earlier definition.
    if (it != set_->trees.end() && IsEmptyTree(tree->root.get())) continue;
    set_->trees[name] = std::shared_ptr<const Tree>(std::move(tree));
  }
  return {};
}

// The handle returned shares this set and takes this handle's delimiters, not those the found
// template was parsed with.
std::optional<Template> Template::Lookup(std::string_view name) const {
  if (!set_->trees.contains(name)) return std::nullopt;
  return Template(set_, std::string(name), left_, right_);
}

std::string Template::DefinedTemplates() const {
  std::string out;
  for (const auto& [name, tree] : set_->trees) {
    out += out.empty() ? "; defined templates are: " : ", ";
    out += Quote(name);
  }
  return out;
}

Status Template::Execute(std::string& out, const Value& data) const {
  auto it = set_->trees.find(name_);
  // A name with no tree is passed on as a null tree, so ExecuteTree decides the outcome, unlike
  // ExecuteTemplate, which reports the unknown name itself.
  return ExecuteTree(*set_, it == set_->trees.end() ? nullptr : it->second.get(), name_, out, data);
}

Result<std::string> Template::Execute(const Value& data) const {
  std::string out;
  if (auto st = Execute(out, data); !st) return std::unexpected(st.error());
  return out;
}

Status Template::ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const {
  auto it = set_->trees.find(name);
  if (it == set_->trees.end()) {
    return std::unexpected(
        Error(Sprintf("template: no template %q associated with template %q", name, name_)));
  }
  return ExecuteTree(*set_, it->second.get(), it->first, out, data);
}

Result<std::string> Template::ExecuteTemplate(std::string_view name, const Value& data) const {
  std::string out;
  if (auto st = ExecuteTemplate(out, name, data); !st) return std::unexpected(st.error());
  return out;
}

std::string HTMLEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works byte by byte: the bytes of a multibyte UTF-8 character are all 0x80 or above, match no
  // case and are copied unchanged.
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\0':
        out += "\uFFFD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string JSEscapeString(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t start = i;
    // DecodeRune moves i past the character, so start to i spans its bytes and a printable one is
    // copied without being encoded again.
    const char32_t r = DecodeRune(s, i);
    if (IsPrint(r)) {
      out.append(s.substr(start, i - start));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return url::QueryEscape(s); }

}  // namespace nuvra::texttemplate
