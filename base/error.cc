/*
 * Builds Error values and their texts. Each factory fills a new Body and then hands it over as a
 * pointer to const, so that copies of an Error can share it. Wrapping links bodies through cause,
 * and Is() and Verbose() follow that chain.
 */
#include "base/error.h"

#include "base/format.h"

#include <cerrno>
#include <cstring>

namespace nuvra {

namespace {

ErrorKind KindOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return ErrorKind::kNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::kExist;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    case EINVAL:
      return ErrorKind::kInvalid;
    default:
      return ErrorKind::kOther;
  }
}


}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  // Copies the message before buf goes out of scope. The first letter is then lowered unless a
  // second capital follows, so that a text starting with an abbreviation keeps its spelling.
  std::string text = msg;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error::Error(std::string text, ErrorKind kind, std::source_location where) {
  auto body = std::make_shared<Body>();
  body->text = std::move(text);
  body->kind = kind;
  body->where = where;
  body_ = std::move(body);
}

Error Error::Wrap(const Error& cause, std::string context, std::source_location where) {
  auto body = std::make_shared<Body>();
  // Must come before the next line, which moves context away. An empty context adds no colon.
  body->text = context.empty() ? cause.text() : context + ": " + cause.text();
  body->context = std::move(context);
  body->kind = cause.kind();
  // Copied up from the cause, so the outermost error answers errnum() without a walk along the
  // chain.
  body->errnum = cause.errnum();
  body->cause = std::make_shared<const Error>(cause);
  body->where = where;
  return Error(std::shared_ptr<const Body>(std::move(body)));
}

Error Error::Errno(int errnum, std::string_view op, std::string_view path,
                   std::source_location where) {
  auto body = std::make_shared<Body>();
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  if (!text.empty()) text += ": ";
  text += ErrnoText(errnum);
  body->text = std::move(text);
  body->kind = KindOfErrno(errnum);
  body->errnum = errnum;
  body->where = where;
  return Error(std::shared_ptr<const Body>(std::move(body)));
}

Error Error::List(std::vector<Error> members) {
  auto body = std::make_shared<Body>();
  std::string text;
  if (!members.empty()) {
    text = "[";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) text += ',';
      // Quote escapes quotes inside a member's text, so they cannot be taken for the end of that
      // member.
      text += Quote(members[i].text());
    }
    text += "]";
  }
  body->text = std::move(text);
  body->members = std::move(members);
  return Error(std::shared_ptr<const Body>(std::move(body)));
}

// Follows causes only. The members of a list are not searched, and a list's own kind is kOther.
bool Error::Is(ErrorKind k) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind() == k) return true;
  }
  return false;
}

// Recursion puts the innermost error first; an error without a cause prints its text alone and no
// place.
std::string Error::Verbose() const {
  if (cause() == nullptr) return text();
  std::string out = cause()->Verbose();
  out += '\n';
  out += context();
  out += '\n';
  out += body_->where.function_name();
  out += "\n\t";
  out += body_->where.file_name();
  out += ':';
  out += std::to_string(body_->where.line());
  return out;
}

}  // namespace nuvra

