#pragma once

// Helpers shared by this package's tests only.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/exe/context.h"
#include "platform/fs/fs.h"
#include "platform/yaml/yaml.h"

namespace nuvra::kubelet::test {

// b merged into a, map by map; b's other values replace a's.
inline void MergeInto(Value::Map& a, const Value::Map& b) {
  for (const auto& [k, v] : b) {
    auto it = a.find(k);
    if (it != a.end() && it->second.IsMap() && v.IsMap()) {
      MergeInto(it->second.AsMap(), v.AsMap());
    } else {
      a[k] = v;
    }
  }
}

// A configuration loaded as the agent loads one: the built-in defaults and
// template set with the YAML documents, merged in order, as the
// configuration file.
inline std::shared_ptr<config::Config> LoadConfig(std::initializer_list<std::string_view> docs) {
  Value::Map merged;
  for (std::string_view doc : docs) {
    auto m = yaml::ReadMap(doc);
    EXPECT_TRUE(m) << m.error().text() << "\n" << doc;
    if (m) MergeInto(merged, *m);
  }
  auto mem = fs::NewMemFs();
  EXPECT_TRUE(mem->MkdirAll("/etc/nuvra", 0755));
  EXPECT_TRUE(mem->WriteFile("/etc/nuvra/daemon.yaml", yaml::Write(Value(merged)), 0644));
  std::shared_ptr<config::Config> c = config::New();
  c->SetFs(mem);
  auto st = c->LoadConfig("daemon", false, std::nullopt, {}, false);
  EXPECT_TRUE(st) << st.error().text();
  return c;
}
inline std::shared_ptr<config::Config> LoadConfig(std::string_view userYaml) {
  return LoadConfig({userYaml});
}

// A command runner that records each bash script and answers "hostname -f"
// with hostname (failing when it is empty); every other command succeeds
// silently.
struct HostCommands {
  std::string hostname;
  std::vector<std::string> scripts;

  exe::Context Context() {
    exe::Context ctx;
    ctx.WithRunFunc([this](exe::Process& p) -> Status {
      const std::string script = p.Args.size() == 3 ? p.Args[2] : std::string();
      scripts.push_back(script);
      if (script == "hostname -f") {
        if (hostname.empty()) return std::unexpected(Error("exit status 1"));
        p.Stdout = hostname + "\n";
      }
      return {};
    });
    return ctx;
  }
};

}  // namespace nuvra::kubelet::test
