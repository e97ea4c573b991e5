/*
 * Cleans lists of strings, compiles groups of regular expressions, and quotes values for a POSIX
 * shell, with no state kept between calls.
 */
#include "agent/pkg/utils/strings.h"

#include <unordered_set>

#include "base/format.h"
#include "common/pkg/util/errors.h"

namespace nuvra::utils {

void RemoveDuplicatesAndEmptySlice(std::vector<std::string>& list) {
  std::unordered_set<std::string> seen;
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty() || !seen.insert(list[i]).second) continue;
    // The set holds its own copy, so moving the string out does not disturb later duplicate
    // checks. The guard avoids moving a string onto itself.
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
}

RegexpSlice ToRegexpSlice(const std::vector<std::string>& patterns) {
  RegexpSlice out;
  RE2::Options options;
  options.set_log_errors(false);
  for (const auto& p : patterns) {
    auto re = std::make_unique<RE2>(p, options);
    if (!re->ok()) {
      out.err =
          util::AppendErrors(out.err, Errorf("error parsing regexp: %s: `%s`", re->error(), p));
      continue;
    }
    out.patterns.push_back(std::move(re));
  }
  return out;
}

std::string QuoteArgumentForShell(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  bool prev_quote = false;
  for (char c : value) {
    const bool quote = c == '\'';
    // A run of quotes is wrapped once: it''s becomes 'it'"''"'s', where the single quotes close,
    // the run stands in double quotes, and single quotes open again.
    if (quote && !prev_quote) {
      out += "'\"";
    } else if (!quote && prev_quote) {
      out += "\"'";
    }
    out += c;
    prev_quote = quote;
  }
  if (prev_quote) out += "\"'";
  out += '\'';
  return out;
}

std::string DoubleQuoteForShell(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '$' || c == '`' || c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace nuvra::utils
