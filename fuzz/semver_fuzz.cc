// Semantic versions and constraints. The input is a version, a line break,
// then a constraint. A version's normal form reads back as an equal version.
#include "fuzz/fuzz_util.h"
#include "platform/semver/semver.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const size_t nl = text.find('\n');
  const std::string_view version = text.substr(0, nl);
  const std::string_view constraint =
      nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  auto v = semver::NewVersion(version);
  fuzz::Check(v.has_value() == semver::IsVersion(version), "NewVersion and IsVersion disagree");
  if (v) {
    const std::string normal = v->String();
    auto back = semver::NewVersion(normal);
    if (!back) fuzz::Fail("a version's normal form does not parse", normal);
    fuzz::Check(back->Compare(*v) == 0 && v->Compare(*back) == 0 && back->String() == normal,
                "a version's normal form reads back as another version", normal);
  }
  auto c = semver::Constraints::Parse(constraint);
  if (c && v) (void)c->Check(*v);
  return 0;
}
