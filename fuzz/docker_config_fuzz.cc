// The Docker daemon configuration merge: the daemon.json found on the host
// (any text), the administrator's properties (YAML) and dockerd's command
// line give the agent's file and extra switches; the file reads back as the
// merged properties. The input is daemon.json, a NUL byte, then the YAML.
#include "agent/pkg/dist/cri/docker_config.h"
#include "fuzz/fuzz_util.h"
#include "ormel/formats.h"
#include "platform/yaml/yaml.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return 0;
  auto existing = ormel::ReadJson(text.substr(0, nul));
  auto admin = yaml::ReadMap(text.substr(nul + 1));
  if (!admin) return 0;
  const Value::Map found = existing ? *existing : Value::Map{};
  const std::vector<std::vector<std::string>> lines = {
      {"/usr/bin/dockerd", "-H", "fd://", "--storage-driver=overlay2"},
      {"/usr/bin/dockerd", "-s", "devicemapper", "--log-opt", "max-size=10m", "--config-file",
       "/etc/docker/other.json"},
      {"/usr/bin/dockerd"}};
  for (const auto& line : lines) {
    const cri::DockerdSwitches used = cri::collectDockerdSwitches(line);
    const bool chosen = cri::dockerStorageDriverChosen(found, used.Switches, false);
    const std::string storage = cri::dockerStorageDriverToSet("overlay2", "", chosen);
    const Value::Map desired = cri::augmentDesiredDockerdConfig(*admin, storage, "systemd", true);
    const cri::MergedDockerdConfig merged = cri::configureDockerd(used.Switches, found, desired);
    const std::string document = cri::marshalDockerJSONConfig(merged.Properties);
    auto back = ormel::ReadJson(document);
    if (!back) fuzz::Fail("the agent's daemon.json does not read back: " + back.error().text(), document);
  }
  return 0;
}
