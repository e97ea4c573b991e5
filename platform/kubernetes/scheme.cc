/*
 * Keeps the set of registered API kinds and answers whether an object's version and kind belong to
 * it. KindFor parses the version text, joins it with the kind and looks the result up.
 * Registration and lookup share one mutex, so kinds may still be added while clients are reading.
 */
#include "platform/kubernetes/scheme.h"

#include "base/format.h"

namespace nuvra::kubernetes {

std::string GroupVersion::String() const { return Group.empty() ? Version : Group + "/" + Version; }

GroupVersionKind GroupVersion::WithKind(std::string kind) const {
  return {Group, Version, std::move(kind)};
}

Result<GroupVersion> ParseGroupVersion(std::string_view text) {
  if (text.empty()) return std::unexpected(Error("empty API version", ErrorKind::kInvalid));
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return GroupVersion{"", std::string(text)};
  // "apps/v1" splits into "apps" and "v1", while "a/b/c", "/v1" and "apps/" are refused. A text
  // without a slash was already taken as a core version above.
  if (text.find('/', slash + 1) != std::string_view::npos || slash == 0 ||
      slash + 1 == text.size()) {
    return std::unexpected(
        Error(Sprintf("unexpected GroupVersion string: %v", text), ErrorKind::kInvalid));
  }
  return GroupVersion{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

void Scheme::AddKnownTypes(const GroupVersion& gv, const std::vector<std::string>& kinds) {
  std::lock_guard lock(mu_);
  // Registering a kind again changes nothing, because the set keeps one copy.
  for (const auto& k : kinds) kinds_.insert(gv.WithKind(k));
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const {
  std::lock_guard lock(mu_);
  return kinds_.contains(gvk);
}

Result<GroupVersionKind> Scheme::KindFor(std::string_view apiVersion, std::string_view kind) const {
  auto gv = ParseGroupVersion(apiVersion);
  if (!gv) return std::unexpected(gv.error());
  GroupVersionKind gvk = gv->WithKind(std::string(kind));
  // Recognizes takes the lock itself. KindFor must not hold it here, since std::mutex is not
  // recursive.
  if (!Recognizes(gvk)) {
    return std::unexpected(
        Error(Sprintf("no kind %q is registered for version %q in scheme", kind, apiVersion),
              ErrorKind::kNotExist));
  }
  return gvk;
}

std::vector<GroupVersionKind> Scheme::AllKnownTypes() const {
  // The caller gets a copy made under the lock, ordered by group, version and kind.
  std::lock_guard lock(mu_);
  return {kinds_.begin(), kinds_.end()};
}

void AddToGroupVersion(Scheme& scheme, const GroupVersion& gv) {
  scheme.AddKnownTypes(gv, {"WatchEvent", "ListOptions", "GetOptions", "DeleteOptions",
                            "CreateOptions", "UpdateOptions", "PatchOptions"});
  // Status is registered under core "v1" whatever gv is, because API servers send it with that
  // version for other groups too.
  scheme.AddKnownTypes({"", "v1"}, {"Status"});
}

Status SchemeBuilder::AddToScheme(Scheme& scheme) const {
  for (const auto& f : funcs_) {
    // The first failure ends the loop; kinds added by earlier functions stay registered.
    if (auto st = f(scheme); !st) return st;
  }
  return {};
}

Scheme& SharedScheme() {
  // A local static is initialised once even when several threads make the first call, so callers
  // never see a partly filled scheme.
  static Scheme* scheme = [] {
    static Scheme s;
    GroupVersion core{"", "v1"};
    s.AddKnownTypes(core, {"Node", "NodeList"});
    AddToGroupVersion(s, core);
    GroupVersion ext{"apiextensions.k8s.io", "v1"};
    s.AddKnownTypes(ext, {"CustomResourceDefinition", "CustomResourceDefinitionList"});
    AddToGroupVersion(s, ext);
    return &s;
  }();
  return *scheme;
}

}  // namespace nuvra::kubernetes
