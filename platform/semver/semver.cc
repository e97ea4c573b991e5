/*
 * Parses versions and version constraints and decides whether one satisfies the other.
 * Constraints::Parse splits the text at "||" into groups, turns each group into operator and
 * version pairs, fills partial or wildcard versions with zeros, and hands them to NewVersion. What
 * was filled in is remembered in the dirty flags, which Comparison::Check needs to treat 1.2 as a
 * range and not as 1.2.0. Constraints::Check accepts a version when all comparisons of at least
 * one group hold. The ordering behind the comparisons comes from Version::Compare.
 */
#include "platform/semver/semver.h"

#include <charconv>
#include <limits>

namespace nuvra::semver {

namespace {

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated groups of letters, digits and "-", none empty.
bool ValidIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!IsIdentChar(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Takes digits only, and leading zeros are allowed. Values above the int64 maximum are refused
// although the target is unsigned; 99999999999999999999 already fails in from_chars as out of
// range.
bool ParseNumber(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size() &&
         out <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

bool IsNumeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Two numeric parts compare by value, and a numeric part ranks below any other, so 2 < 11 < beta.
int ComparePart(std::string_view a, std::string_view b) {
  const bool na = IsNumeric(a), nb = IsNumeric(b);
  if (na && nb) {
    // Compare numerically without overflow: strip leading zeros, then length.
    while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
    while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
    // With the zeros gone, the longer number is the larger one: 2 against 11 is decided by length
    // 1 < 2, and equal lengths compare as text.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : a > b ? 1 : 0;
  }
  if (na) return -1;
  if (nb) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // No pre-release ranks above having one, so 1.0.0-rc.1 comes before 1.0.0.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  while (true) {
    const size_t da = a.find('.'), db = b.find('.');
    const int c = ComparePart(a.substr(0, da), b.substr(0, db));
    if (c != 0) return c;
    // All parts so far were equal. If both texts end here they rank the same; otherwise the one
    // with parts left is larger, as in alpha < alpha.1.
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

bool IsX(std::string_view s) { return s == "x" || s == "X" || s == "*"; }

Error InvalidVersion() { return Error("Invalid Semantic Version"); }

}  // namespace

int Version::Compare(const Version& o) const {
  if (Major != o.Major) return Major < o.Major ? -1 : 1;
  if (Minor != o.Minor) return Minor < o.Minor ? -1 : 1;
  if (Patch != o.Patch) return Patch < o.Patch ? -1 : 1;
  return ComparePrerelease(Prerelease, o.Prerelease);
}

std::string Version::String() const {
  std::string out = std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
  if (!Prerelease.empty()) out += "-" + Prerelease;
  if (!Metadata.empty()) out += "+" + Metadata;
  return out;
}

Result<Version> NewVersion(std::string_view text) {
  Version v;
  v.Original = std::string(text);
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  // Metadata is cut off first because it may contain a dash; with 1.2.3+a-b the search for "-"
  // below would otherwise find a false pre-release.
  if (const size_t plus = s.find('+'); plus != std::string_view::npos) {
    v.Metadata = std::string(s.substr(plus + 1));
    if (!ValidIdentifiers(v.Metadata)) return std::unexpected(InvalidVersion());
    s = s.substr(0, plus);
  }
  if (const size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.Prerelease = std::string(s.substr(dash + 1));
    if (!ValidIdentifiers(v.Prerelease)) return std::unexpected(InvalidVersion());
    s = s.substr(0, dash);
  }
  uint64_t* parts[] = {&v.Major, &v.Minor, &v.Patch};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = s.find('.');
    if (!ParseNumber(s.substr(0, dot), *parts[i])) return std::unexpected(InvalidVersion());
    // Running out of dots is the only successful way out, and numbers not given keep their default
    // of 0. A dot after the third number leaves the loop into the error below, which refuses
    // 1.2.3.4.
    if (dot == std::string_view::npos) return v;
    s.remove_prefix(dot + 1);
    if (i == 2) break;
  }
  return std::unexpected(InvalidVersion());
}

bool IsVersion(std::string_view text) { return NewVersion(text).has_value(); }

bool Constraints::Comparison::Check(const Version& v) const {
  // A pre-release satisfies only comparisons that name a pre-release.
  if (!v.Prerelease.empty() && con.Prerelease.empty()) {
    // An exact != is let through, so 1.2.4-beta satisfies != 1.2.3, while the range form != 1.2
    // fails for a pre-release.
    if (op != "!=" || dirty) return false;
  }
  // Lower bound first, then the upper limit by major and minor: ~1.2.3 takes 1.2.9 but not 1.3.0,
  // and ~1 takes 1.9.0 since minorDirty lifts the minor check.
  auto tilde = [&] {
    if (v.Compare(con) < 0) return false;
    // A bare * arrives here as 0.0.0 with only dirty set and takes any version that reaches this
    // line.
    if (con.Major == 0 && con.Minor == 0 && con.Patch == 0 && !minorDirty && !patchDirty) return true;
    if (v.Major != con.Major) return false;
    if (v.Minor != con.Minor && !minorDirty) return false;
    return true;
  };
  if (op.empty() || op == "=") {
    if (dirty) return tilde();
    return v.Compare(con) == 0;
  }
  if (op == "!=") {
    // For a partial version the whole range is excluded: != 1.2 is false for 1.2.4 and true for
    // 1.3.0, and != 1 is false for 1.9.0 too.
    if (dirty) {
      if (con.Major != v.Major) return true;
      if (minorDirty) return false;
      if (con.Minor != v.Minor) return true;
      if (patchDirty) return false;
    }
    return v.Compare(con) != 0;
  }
  if (op == ">") {
    if (!dirty) return v.Compare(con) > 0;
    // A partial version stands for its whole range, so the result must lie beyond it: > 1.2
    // refuses 1.2.9 and takes 1.3.0, and > 1 refuses 1.9.0.
    if (v.Major != con.Major) return v.Major > con.Major;
    if (minorDirty) return false;
    if (patchDirty) return v.Minor > con.Minor;
    return v.Compare(con) > 0;
  }
  if (op == "<") return v.Compare(con) < 0;
  if (op == ">=" || op == "=>") return v.Compare(con) >= 0;
  if (op == "<=" || op == "=<") {
    if (!dirty) return v.Compare(con) <= 0;
    // The upper bound includes the whole partial range, so <= 1.2 takes 1.2.9 although 1.2.9 is
    // greater than the stored 1.2.0.
    if (v.Major > con.Major) return false;
    if (v.Major == con.Major && v.Minor > con.Minor && !minorDirty) return false;
    return true;
  }
  if (op == "~" || op == "~>") return tilde();
  if (op == "^") {
    if (v.Compare(con) < 0) return false;
    // The leftmost non-zero number must stay the same: ^1.2.3 takes 1.9.9, ^0.2.3 takes 0.2.9 but
    // not 0.3.0, and ^0.0.3 takes 0.0.3 alone. With ^0 or ^0.0 the numbers that were given must
    // match.
    if (con.Major > 0 || minorDirty) return v.Major == con.Major;
    if (con.Minor > 0 || patchDirty) return v.Major == con.Major && v.Minor == con.Minor;
    return v.Major == con.Major && v.Minor == con.Minor && v.Patch == con.Patch;
  }
  return false;
}

namespace {

bool IsSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsSpaceChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceChar(s.back())) s.remove_suffix(1);
  return s;
}

bool IsVersionChar(char c) {
  return IsIdentChar(c) || c == '.' || c == '+' || c == '*';
}

}  // namespace

Result<Constraints> Constraints::Parse(std::string_view text) {
  Constraints out;
  auto improper = [](std::string_view part) {
    return std::unexpected(Error("improper constraint: " + std::string(part)));
  };
  size_t start = 0;
  while (true) {
    const size_t bar = text.find("||", start);
    const std::string_view group_text =
        text.substr(start, bar == std::string_view::npos ? text.npos : bar - start);
    std::vector<Comparison> group;
    // Hyphen ranges become a pair of comparisons.
    std::string_view rest = TrimBlanks(group_text);
    // Also catches an empty text and a dangling "||", so no stored group is empty and Check cannot
    // pass one by default.
    if (rest.empty()) return improper(group_text);
    std::vector<std::pair<std::string, std::string>> items;  // (op, version)
    while (!rest.empty()) {
      // Two-character operators come before their one-character prefixes; with ">" first, ">=1"
      // would leave "=1" behind, which does not start with a version character and would be
      // refused.
      static constexpr std::string_view kOps[] = {"!=", ">=", "=>", "<=", "=<", "~>",
                                                 "=",  ">",  "<",  "~",  "^"};
      std::string op;
      for (auto candidate : kOps) {
        if (rest.starts_with(candidate)) {
          op = std::string(candidate);
          break;
        }
      }
      rest.remove_prefix(op.size());
      rest = TrimBlanks(rest);
      size_t n = 0;
      while (n < rest.size() && IsVersionChar(rest[n])) ++n;
      if (n == 0) return improper(group_text);
      std::string ver(rest.substr(0, n));
      rest.remove_prefix(n);
      rest = TrimBlanks(rest);
      // A blank must follow the dash. Without blanks, as in 1.2-1.4, the dash was already read as
      // part of the version.
      if (op.empty() && rest.starts_with("- ")) {
        // "a - b" means ">= a, <= b".
        rest.remove_prefix(1);
        rest = TrimBlanks(rest);
        size_t m = 0;
        while (m < rest.size() && IsVersionChar(rest[m])) ++m;
        if (m == 0) return improper(group_text);
        items.emplace_back(">=", ver);
        items.emplace_back("<=", std::string(rest.substr(0, m)));
        rest.remove_prefix(m);
        rest = TrimBlanks(rest);
      } else {
        items.emplace_back(op, ver);
      }
      if (!rest.empty() && rest[0] == ',') {
        rest.remove_prefix(1);
        rest = TrimBlanks(rest);
        if (rest.empty()) return improper(group_text);
      }
    }
    for (auto& [op, ver] : items) {
      Comparison c;
      c.op = op;
      std::string_view v = ver;
      if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
      // Split off pre-release and metadata, then look at the numeric parts.
      std::string_view tail;
      // The tail is put back after the zeros are filled in, so 1.2-beta becomes 1.2.0-beta.
      const size_t cut = v.find_first_of("-+");
      if (cut != std::string_view::npos) {
        tail = v.substr(cut);
        v = v.substr(0, cut);
      }
      std::vector<std::string_view> parts;
      size_t s = 0;
      while (true) {
        const size_t dot = v.find('.', s);
        parts.push_back(v.substr(s, dot == std::string_view::npos ? v.npos : dot - s));
        if (dot == std::string_view::npos) break;
        s = dot + 1;
      }
      if (parts.size() > 3) return improper(group_text);
      std::string normal;
      if (parts[0].empty() || IsX(parts[0])) {
        c.dirty = true;
        normal = "0.0.0";
      } else if (parts.size() < 2 || IsX(parts[1])) {
        c.dirty = c.minorDirty = true;
        normal = std::string(parts[0]) + ".0.0";
      } else if (parts.size() < 3 || IsX(parts[2])) {
        c.dirty = c.patchDirty = true;
        normal = std::string(parts[0]) + "." + std::string(parts[1]) + ".0";
      } else {
        normal = std::string(v);
      }
      auto parsed = NewVersion(normal + std::string(tail));
      if (!parsed) return improper(group_text);
      c.con = std::move(*parsed);
      c.con.Original = ver;
      group.push_back(std::move(c));
    }
    out.groups_.push_back(std::move(group));
    if (bar == std::string_view::npos) break;
    start = bar + 2;
  }
  return out;
}

bool Constraints::Check(const Version& v) const {
  for (const auto& group : groups_) {
    bool all = true;
    for (const auto& c : group) {
      if (!c.Check(v)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

}  // namespace nuvra::semver
