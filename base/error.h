#pragma once

#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra {

// The kinds of failure that callers must be able to test for. Everything
// else is kOther; the text carries the detail.
enum class ErrorKind {
  kOther,
  kNotExist,
  kExist,
  kPermission,
  kTimeout,
  kNotModified,
  kInvalid,
  // The service cannot answer for now; asking again later, or elsewhere,
  // may succeed.
  kUnavailable,
};

// Error is a failure as a value. It has a text; a wrapped error also has a
// context and a cause, and its text is "context: cause". A list error (made
// by AppendErrors) holds two or more member errors. Copies are cheap and
// share the immutable body.
class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther,
                 std::source_location where = std::source_location::current());

  // Wraps cause with a context: the text becomes "context: <cause text>".
  // The kind of the cause stays visible through Is().
  static Error Wrap(const Error& cause, std::string context,
                    std::source_location where = std::source_location::current());

  // An operating-system failure in Go's form, "op path: reason" (or
  // "op: reason" when path is empty), with the kind derived from errnum.
  static Error Errno(int errnum, std::string_view op, std::string_view path = {},
                     std::source_location where = std::source_location::current());

  // A list of errors whose text is ["a","b"]. Used by AppendErrors, which
  // guarantees two or more flat members.
  static Error List(std::vector<Error> members);

  const std::string& text() const { return body_->text; }
  const std::string& context() const { return body_->context; }
  ErrorKind kind() const { return body_->kind; }
  int errnum() const { return body_->errnum; }
  const Error* cause() const { return body_->cause.get(); }
  const std::vector<Error>& members() const { return body_->members; }
  bool IsList() const { return !body_->members.empty(); }

  // True when this error or any cause it wraps has the kind.
  bool Is(ErrorKind k) const;

  // Go's %+v: a wrapped error prints its cause (also in %+v form), a line
  // break, its context and the place where it was made.
  std::string Verbose() const;

  friend bool operator==(const Error& a, const Error& b) { return a.body_ == b.body_; }

 private:
  struct Body {
    std::string text;
    std::string context;
    ErrorKind kind = ErrorKind::kOther;
    int errnum = 0;
    std::shared_ptr<const Error> cause;
    std::vector<Error> members;
    std::source_location where;
  };
  explicit Error(std::shared_ptr<const Body> body) : body_(std::move(body)) {}
  std::shared_ptr<const Body> body_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status OkStatus() { return {}; }

// Go's lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace nuvra
