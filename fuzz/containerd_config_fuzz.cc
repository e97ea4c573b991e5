// The containerd configuration merge: any administrator's part (YAML) with
// the agent's settings on top gives a TOML file that reads back as exactly
// what the agent wanted, since the agent compares the file it finds with
// what it wants and rewrites it (and restarts containerd) when they differ.
#include "agent/pkg/dist/cri/containerd_config.h"
#include "fuzz/fuzz_util.h"
#include "ormel/formats.h"
#include "platform/yaml/yaml.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto admin = yaml::ReadMap(fuzz::Text(data, size));
  if (!admin) return 0;
  for (const auto& [storage, cgroup] : {std::pair{"overlay2", "systemd"}, std::pair{"", "cgroupfs"}}) {
    const Value::Map desired = cri::augmentDesiredContainerdConfig(*admin, storage, cgroup);
    auto text = ormel::WriteToml(desired);
    if (!text) continue;  // refused, so nothing is written
    auto back = ormel::ReadToml(*text);
    if (!back) fuzz::Fail("the agent's containerd file does not read back: " + back.error().text(), *text);
    fuzz::Check(SameDocument(Value(*back), Value(desired)),
                "the agent's containerd file reads back as another configuration", *text);
  }
  return 0;
}
