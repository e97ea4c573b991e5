// Extension archives of the template set: any bytes as an archive in the
// extension directory load into the template set or fail with an error.
#include <memory>

#include "agent/pkg/config/assets.h"
#include "fuzz/fuzz_util.h"
#include "platform/fs/fs.h"
#include "platform/yaml/yaml.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto os = fs::NewMemFs();
  if (!os->MkdirAll("/ext", 0755) || !os->WriteFile("/ext/fuzz.tgz", fuzz::Text(data, size), 0644)) {
    fuzz::Fail("the in-memory file system refused the archive");
  }
  config::TemplateSet set(fs::NewMemFs(), os);
  config::AssetSources sources;
  sources.MergeDefaults = [](std::string_view doc) -> Status {
    auto m = yaml::ReadMap(doc);
    if (!m) return std::unexpected(m.error());
    return OkStatus();
  };
  if (!set.loadAssets("/ext", sources)) return 0;
  for (const std::string& name : set.AssetNames()) (void)set.Asset(name);
  return 0;
}
