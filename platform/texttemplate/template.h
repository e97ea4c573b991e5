#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace nuvra::texttemplate {

// The arguments of one function call: a read-only view of the values, which
// stay owned by the template data or by the executor. A missing value (an
// absent map key) arrives as a null value, as it does for a Go function
// taking interface{} parameters.
class Args {
 public:
  Args() = default;
  explicit Args(std::span<const Value* const> values) : values_(values) {}

  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const Value& operator[](size_t i) const { return *values_[i]; }

  class iterator {
   public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(const Value* const* p) : p_(p) {}
    const Value& operator*() const { return **p_; }
    const Value* operator->() const { return *p_; }
    iterator& operator++() {
      ++p_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++p_;
      return old;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    const Value* const* p_ = nullptr;
  };
  iterator begin() const { return iterator(values_.data()); }
  iterator end() const { return iterator(values_.data() + values_.size()); }

 private:
  std::span<const Value* const> values_;
};

// A template function. Its arguments are the template's values as they are
// (numbers written in a template are ints or floats, strings are strings);
// an absent value or nil arrives as null. A null result acts as Go's nil
// interface: printed alone it gives "<no value>". An error it returns (or
// an exception it throws) fails the execution with
// "template: NAME:LINE:COL: executing "NAME" at <CMD>: error calling <name>: <error text>",
// keeping the error as the cause so that its kind stays testable.
using Func = std::function<Result<Value>(Args args)>;

// A function with its arity. By default a function takes any number of
// arguments and checks them itself; giving the arity makes the executor
// reject a wrong count the way it does for a Go function of that shape
// ("wrong number of args for f: want 2 got 1").
struct Function {
  Func fn;
  int params = 0;        // leading fixed parameters
  bool variadic = true;  // whether more may follow

  Function() = default;
  template <class F>
  requires std::constructible_from<Func, F> Function(
      F f, int fixedParams = 0, bool isVariadic = true)  // NOLINT: implicit on purpose
      : fn(std::move(f)), params(fixedParams), variadic(isVariadic) {}
};

using FuncMap = std::map<std::string, Function, std::less<>>;

struct Set;

// Template is a handle on one named template of a set. Templates parsed into
// one set share their definitions ({{define}}, {{block}}) and their
// functions and options; handles are cheap to copy and refer to the same
// set. A set is built by Funcs, Option and Parse, then executed any number
// of times, from any number of threads; building must not overlap
// executing.
class Template {
 public:
  explicit Template(std::string name);

  // An associated template of the same set, with this handle's delimiters.
  Template New(std::string name) const;
  const std::string& Name() const { return name_; }

  // Adds functions to the set; a name may replace a built-in one or one
  // added before. Functions must be added before a Parse that uses them.
  // The first form copies the map; the second shares it, which is the cheap
  // way to give one large function set to many short-lived templates.
  Template& Funcs(const FuncMap& funcs);
  Template& Funcs(std::shared_ptr<const FuncMap> funcs);
  // Delimiters for the following Parse calls of this handle; empty means
  // the default "{{" and "}}".
  Template& Delims(std::string left, std::string right);
  // "missingkey=default" or "missingkey=invalid" (an absent key is an invalid
  // value printed as "<no value>"), "missingkey=zero", "missingkey=error".
  [[nodiscard]] Status Option(std::string_view option);
  // The work an execution of the set may do before it fails (steps: nodes
  // walked, commands evaluated, range iterations, and a step for every 64
  // bytes of text and every list or map entry that a function is given or
  // returns, and for every 64 bytes of output); 10 million by default.
  Template& Budget(uint64_t steps);

  // Parses text as the body of this template; {{define}} and {{block}} in it
  // add or replace named templates of the set. On failure the set is left
  // as it was.
  [[nodiscard]] Status Parse(std::string_view text);

  // The template of that name in the set, when it has been parsed.
  std::optional<Template> Lookup(std::string_view name) const;
  // "; defined templates are: \"a\", \"b\"" or empty, for error messages.
  std::string DefinedTemplates() const;

  // Executes this template with data as dot, appending to out. On failure
  // out holds what was written before the failure.
  [[nodiscard]] Status Execute(std::string& out, const Value& data) const;
  [[nodiscard]] Result<std::string> Execute(const Value& data) const;
  [[nodiscard]] Status ExecuteTemplate(std::string& out, std::string_view name,
                                       const Value& data) const;
  [[nodiscard]] Result<std::string> ExecuteTemplate(std::string_view name, const Value& data) const;

 private:
  Template(std::shared_ptr<Set> set, std::string name, std::string left, std::string right);

  std::shared_ptr<Set> set_;
  std::string name_;
  std::string left_;
  std::string right_;
};

// The escapers behind the built-in functions html, js and urlquery.
std::string HTMLEscapeString(std::string_view s);
std::string JSEscapeString(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace nuvra::texttemplate
