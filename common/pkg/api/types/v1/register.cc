/*
 * Names the group version core.nuvra.example/v1 and registers the node kinds under it; AddToScheme
 * runs the builder, which holds addKnownTypes as its single step.
 */
#include "common/pkg/api/types/v1/register.h"

namespace nuvra::v1 {

const kubernetes::GroupVersion& SchemeGroupVersion() {
  static const kubernetes::GroupVersion gv{std::string(GroupName), std::string(Version)};
  return gv;
}

Status addKnownTypes(kubernetes::Scheme& scheme) {
  scheme.AddKnownTypes(SchemeGroupVersion(), {std::string(Kind), std::string(ListKind)});
  kubernetes::AddToGroupVersion(scheme, SchemeGroupVersion());
  return {};
}

const kubernetes::SchemeBuilder& SchemeBuilder() {
  // Built on the first call and then shared, so callers may keep the reference.
  static const kubernetes::SchemeBuilder builder({addKnownTypes});
  return builder;
}

Status AddToScheme(kubernetes::Scheme& scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace nuvra::v1
