#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The registry of API kinds that the JSON clients may decode: an answer is
// accepted as an object of a kind only when that kind is registered for the
// answer's group and version.
namespace nuvra::kubernetes {

struct GroupVersionKind;

struct GroupVersion {
  std::string Group;  // "" for the core group
  std::string Version;
  // "v1" for the core group, "group/version" otherwise.
  std::string String() const;
  GroupVersionKind WithKind(std::string kind) const;
  friend auto operator<=>(const GroupVersion&, const GroupVersion&) = default;
};

struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;
  GroupVersion GetGroupVersion() const { return {Group, Version}; }
  friend auto operator<=>(const GroupVersionKind&, const GroupVersionKind&) = default;
};

// "group/version" or "version" into its parts.
[[nodiscard]] Result<GroupVersion> ParseGroupVersion(std::string_view text);

class Scheme {
 public:
  void AddKnownTypes(const GroupVersion& gv, const std::vector<std::string>& kinds);
  bool Recognizes(const GroupVersionKind& gvk) const;
  // The kind an object's "apiVersion" and "kind" name, when registered.
  [[nodiscard]] Result<GroupVersionKind> KindFor(std::string_view apiVersion,
                                                 std::string_view kind) const;
  std::vector<GroupVersionKind> AllKnownTypes() const;

 private:
  mutable std::mutex mu_;
  std::set<GroupVersionKind> kinds_;  // guarded by mu_
};

// The options and watch kinds that every served group version carries.
void AddToGroupVersion(Scheme& scheme, const GroupVersion& gv);

// Collects registration functions at start-up and applies them to a scheme.
class SchemeBuilder {
 public:
  using Func = std::function<Status(Scheme&)>;
  SchemeBuilder() = default;
  explicit SchemeBuilder(std::vector<Func> funcs) : funcs_(std::move(funcs)) {}
  void Register(Func f) { funcs_.push_back(std::move(f)); }
  [[nodiscard]] Status AddToScheme(Scheme& scheme) const;

 private:
  std::vector<Func> funcs_;
};

// The process-wide scheme of the clients; it knows the core Node and Status
// kinds and the custom resource definition kinds from the start, and the
// product's own kinds once their package registered them.
Scheme& SharedScheme();

}  // namespace nuvra::kubernetes
