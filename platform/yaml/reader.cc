#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "platform/yaml/yaml.h"
#include "platform/yaml/yaml_internal.h"

namespace nuvra::yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Thrown inside the event handler to stop the parser; caught in ReadAny and
// never seen outside this file.
struct BuildError {
  std::string text;
};

std::string KeyText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return v.AsString();
    case Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kFloat:
      return FloatKeyText(v.AsFloat());
    default:
      return "";
  }
}

// A report names keys; it must not hold copies of whole documents, which a
// long text used as a key through an alias at every level would make.
constexpr size_t kMaxRepeatedKeys = 100;
constexpr size_t kMaxReportedKeyBytes = 200;

std::string ReportedKey(std::string_view key) {
  if (key.size() <= kMaxReportedKeyBytes) return std::string(key);
  size_t n = kMaxReportedKeyBytes;
  // Not inside a UTF-8 sequence.
  while (n > 0 && (static_cast<unsigned char>(key[n]) & 0xC0) == 0x80) --n;
  return std::string(key.substr(0, n)) + "...";
}

// Builds one Value from the parser's events. Containers under construction
// are kept on an explicit stack, so nesting depth costs heap, not C stack.
class Builder : public YAML::EventHandler {
 public:
  explicit Builder(const ReadOptions& options) : options_(options) {}

  bool started() const { return started_; }
  Value Take() { return std::move(result_); }

  void OnDocumentStart(const YAML::Mark&) override { started_ = true; }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Count(mark, 1);
    Add(Value(), anchor, 1, mark);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) Fail(mark, "unknown anchor referenced");
    Count(mark, it->second.nodes);
    Add(it->second.value, 0, it->second.nodes, mark);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Count(mark, 1);
    if (tag == "?" && value == "<<" && anchor == 0 && !stack_.empty() &&
        stack_.back().value.IsMap() && !stack_.back().has_key) {
      // The YAML 1.1 merge key: its value's entries join this mapping.
      stack_.back().merge_next = true;
      stack_.back().has_key = true;
      return;
    }
    Add(Scalar(mark, tag, value), anchor, 1, mark);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    CheckContainerTag(mark, tag, "seq");
    Count(mark, 1);
    stack_.push_back(Frame{Value::MakeList(), anchor, nodes_, mark, {}, false, false, {}, {}});
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    CheckContainerTag(mark, tag, "map");
    Count(mark, 1);
    stack_.push_back(Frame{Value::MakeMap(), anchor, nodes_, mark, {}, false, false, {}, {}});
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    Value value;
    YAML::anchor_t anchor;
    size_t nodes_at_start;
    YAML::Mark mark;
    std::string key;
    bool has_key = false;
    bool merge_next = false;
    std::vector<Value> merges;
    // Of a mapping, when repeats are reported: each key (folded) to its
    // spelling and line where it was last seen.
    std::map<std::string, std::pair<std::string, int>, std::less<>> seen;
  };
  struct Anchored {
    Value value;
    size_t nodes;
  };

  [[noreturn]] static void Fail(const YAML::Mark& mark, std::string_view what) {
    throw BuildError{Sprintf("yaml: line %d: %s", mark.line + 1, what)};
  }

  void Count(const YAML::Mark& mark, size_t n) {
    if (n > options_.max_nodes || nodes_ > options_.max_nodes - n) {
      Fail(mark, Sprintf("document expands to more than %d values", options_.max_nodes));
    }
    nodes_ += n;
  }

  static void CheckContainerTag(const YAML::Mark& mark, const std::string& tag,
                                std::string_view kind) {
    if (!tag.starts_with(kTagPrefix)) return;
    std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
    if (name != kind) Fail(mark, Sprintf("cannot use !!%s on a %s", name, kind));
  }

  static Value Scalar(const YAML::Mark& mark, const std::string& tag, const std::string& text) {
    // "?" marks an untagged plain scalar; "!" a quoted or block scalar, or
    // the explicit non-specific tag: both are plain text.
    if (tag == "?") return ResolvePlain(text);
    if (!tag.starts_with(kTagPrefix)) return Value(text);
    std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
    if (name == "str") return Value(text);
    if (name == "null") {
      if (IsNullText(text)) return Value();
      Fail(mark, "invalid !!null value");
    }
    if (name == "bool") {
      if (auto b = ParseYamlBool(text)) return Value(*b);
      Fail(mark, "invalid !!bool value");
    }
    std::string clean;
    for (char c : text) {
      if (c != '_') clean.push_back(c);
    }
    if (name == "int") {
      IntParse ip = ParseYamlInt(clean);
      if (ip.ok) return Value(ip.value);
      Fail(mark, ip.overflow ? "!!int value out of range" : "invalid !!int value");
    }
    if (name == "float") {
      IntParse ip = ParseYamlInt(clean);
      if (ip.ok) return Value(static_cast<double>(ip.value));
      if (auto f = ParseYamlFloat(text, /*requirePointOrExp=*/false)) return Value(*f);
      Fail(mark, "invalid !!float value");
    }
    if (name == "binary") {
      auto bytes = Base64Decode(text);
      if (bytes) return Value(std::move(*bytes));
      Fail(mark, "!!binary value contains invalid base64 data");
    }
    if (name == "map" || name == "seq") Fail(mark, Sprintf("cannot use !!%s on a scalar", name));
    // Tags this reader does not type (timestamps, ...) keep the text.
    return Value(text);
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!f.merges.empty()) ApplyMerges(f);
    // A collection used as a mapping key ends up as the empty key text.
    Add(std::move(f.value), f.anchor, nodes_ - f.nodes_at_start, f.mark);
  }

  // Merged entries never replace the mapping's own keys, and an earlier
  // merged mapping wins over a later one.
  static void ApplyMerges(Frame& f) {
    Value::Map& m = f.value.AsMap();
    auto merge_one = [&](const Value& src) {
      if (!src.IsMap()) Fail(f.mark, "map merge requires map or sequence of maps as the value");
      for (const auto& [k, v] : src.AsMap()) m.emplace(k, v);
    };
    for (const Value& merge : f.merges) {
      if (merge.IsList()) {
        for (const Value& item : merge.AsList()) merge_one(item);
      } else {
        merge_one(merge);
      }
    }
  }

  void Add(Value v, YAML::anchor_t anchor, size_t nodes, const YAML::Mark& mark) {
    if (anchor != 0) anchors_[anchor] = Anchored{v, nodes};
    if (stack_.empty()) {
      result_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.IsList()) {
      top.value.AsList().push_back(std::move(v));
    } else if (!top.has_key) {
      top.key = KeyText(v);
      top.has_key = true;
      if (options_.repeated_keys != nullptr) NoteKey(mark.line + 1);
    } else if (top.merge_next) {
      top.merges.push_back(std::move(v));
      top.merge_next = false;
      top.has_key = false;
    } else {
      // A repeated key keeps the later value.
      top.value.AsMap()[top.key] = std::move(v);
      top.has_key = false;
    }
  }

  void NoteKey(int line) {
    if (options_.repeated_keys->size() >= kMaxRepeatedKeys) return;
    Frame& top = stack_.back();
    std::string folded = options_.fold_key ? options_.fold_key(top.key) : top.key;
    auto [seen, fresh] = top.seen.try_emplace(std::move(folded), ReportedKey(top.key), line);
    if (fresh) return;
    std::string key = ReportedKey(top.key);
    options_.repeated_keys->push_back(
        RepeatedKey{Parents(), seen->second.first, key, seen->second.second, line});
    seen->second = {std::move(key), line};
  }

  // Where the mapping on top of the stack lies, for a report.
  std::vector<std::string> Parents() const {
    std::vector<std::string> parents;
    for (size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& f = stack_[i];
      if (f.value.IsList()) {
        const std::string index = Sprintf("[%d]", f.value.AsList().size());
        if (parents.empty()) {
          parents.push_back(index);
        } else {
          parents.back() += index;
        }
      } else if (f.merge_next) {
        parents.emplace_back("<<");
      } else {
        // Inside a mapping's key, which ends up as the empty key text.
        parents.push_back(f.has_key ? ReportedKey(f.key) : std::string());
      }
    }
    return parents;
  }

  const ReadOptions& options_;
  bool started_ = false;
  size_t nodes_ = 0;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  Value result_;
};

}  // namespace

Result<Value> ReadAny(std::string_view text, const ReadOptions& options) {
  // YAML text holds no NUL; the parser would stop at one with a puzzling
  // complaint about escapes.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const auto line = std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(nul), '\n');
    return std::unexpected(
        Error(Sprintf("yaml: line %d: a NUL byte is not allowed in YAML text", line + 1),
              ErrorKind::kInvalid));
  }
  std::istringstream in{std::string(text)};
  Builder builder(options);
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
  } catch (const BuildError& e) {
    return std::unexpected(Error(e.text, ErrorKind::kInvalid));
  } catch (const YAML::DeepRecursion& e) {
    return std::unexpected(
        Error(Sprintf("yaml: line %d: the document nests more than %d levels deep", e.mark.line + 1,
                      e.depth() - 1),
              ErrorKind::kInvalid));
  } catch (const YAML::ParserException& e) {
    return std::unexpected(
        Error(Sprintf("yaml: line %d: %s", e.mark.line + 1, e.msg), ErrorKind::kInvalid));
  } catch (const YAML::Exception& e) {
    return std::unexpected(Error(Sprintf("yaml: %s", e.msg), ErrorKind::kInvalid));
  } catch (const std::exception& e) {
    return std::unexpected(Error(Sprintf("yaml: %s", e.what()), ErrorKind::kInvalid));
  }
  return builder.Take();
}

Result<Value::Map> ReadMap(std::string_view text, const ReadOptions& options) {
  auto v = ReadAny(text, options);
  if (!v) return std::unexpected(v.error());
  if (v->IsNull()) return Value::Map{};
  if (!v->IsMap()) {
    const char* kind = v->IsList() ? "!!seq" : "!!str";
    if (v->IsBool()) kind = "!!bool";
    if (v->IsInt()) kind = "!!int";
    if (v->IsFloat()) kind = "!!float";
    return std::unexpected(Error(
        Sprintf(
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal %s into map[string]interface {}",
            kind),
        ErrorKind::kInvalid));
  }
  return std::move(v->AsMap());
}

}  // namespace nuvra::yaml
