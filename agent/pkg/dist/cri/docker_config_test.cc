/*
 * Checks the steps that turn dockerd's command line, its existing JSON file and the agent's
 * configuration into a JSON document and a list of extra switches. The names of the switches in
 * use are collected first, then the old properties are loaded and the desired ones built, and the
 * merge decides for each property whether it goes into the document or onto the command line. That
 * split matters because dockerd refuses an option given in both places. The last test runs the
 * steps together, so a fault in an early one shows there too.
 */
#include "agent/pkg/dist/cri/docker_config.h"

#include <gtest/gtest.h>

#include "agent/pkg/dist/cri/test_util.h"
#include "ormel/formats.h"

namespace nuvra::cri {
namespace {

using namespace test;
using Strings = std::vector<std::string>;
using Set = std::set<std::string>;

// Uses EXPECT because the ASSERT macros need a function that returns void; bad text is recorded as
// a failure and the caller goes on with an empty map.
Value::Map Json(const std::string& text) {
  auto parsed = ormel::ReadJson(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Value::Map{});
}

Value List(const Strings& items) {
  Value::List out;
  for (const auto& s : items) out.emplace_back(s);
  return Value(std::move(out));
}

// Names are stored without dashes, and a known short one adds its long form, so a later step finds
// "host" after "-H"; the unknown "-x" keeps just its letter. The argument after --config-file is
// taken as the path even when it looks like a switch, so "--weird-file-name" does not enter the
// set. Dashes without a proper name after them, as in "--=x" or "---x", make no switch.
TEST(CollectDockerdSwitchesTest, Table) {
  struct Case {
    std::string name;
    Strings args;
    Set switches;
    std::string configFile;
  } cases[] = {
      {"short host with a separate value and an inline containerd switch",
       {"/usr/bin/dockerd", "-H", "fd://", "--containerd=/run/containerd/containerd.sock"},
       {"H", "host", "containerd"},
       "/etc/docker/daemon.json"},
      {"config file as the next argument, which is no switch",
       {"dockerd", "--config-file", "--weird-file-name"},
       {"config-file"},
       "--weird-file-name"},
      {"the later config file wins",
       {"dockerd", "--config-file=/a.json", "--config-file", "/b.json"},
       {"config-file"},
       "/b.json"},
      {"an empty inline config file changes nothing and consumes nothing",
       {"dockerd", "--config-file=/a.json", "--config-file=", "--debug"},
       {"config-file", "debug"},
       "/a.json"},
      {"a config file switch at the end",
       {"dockerd", "--config-file"},
       {"config-file"},
       "/etc/docker/daemon.json"},
      {"one-letter switches get their long names",
       {"-s", "overlay2", "-D", "-b=none", "-G", "docker", "-l", "info", "-p", "/run/d.pid", "-x"},
       {"s", "storage-driver", "D", "debug", "b", "bridge", "G", "group", "l", "log-level", "p",
        "pidfile", "x"},
       "/etc/docker/daemon.json"},
      {"no switches",
       {"dockerd", "value", "-", "--", "---x", "--=x", "-.x"},
       {},
       "/etc/docker/daemon.json"},
  };
  for (const auto& c : cases) {
    const DockerdSwitches got = collectDockerdSwitches(c.args);
    EXPECT_EQ(got.Switches, c.switches) << c.name;
    EXPECT_EQ(got.ConfigFile, c.configFile) << c.name;
  }
}

TEST(LoadOriginalDockerJSONConfigTest, FilesAndTheirFaults) {
  TempDir dir;
  const std::string good = dir.Write("good.json", R"({"hosts": ["fd://"], "debug": true, "n": 3})");
  auto loaded = loadOriginalDockerJSONConfig(good);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, Json(R"({"hosts": ["fd://"], "debug": true, "n": 3})"));

  // Missing, null: no properties, no warning.
  LogCapture logs;
  EXPECT_EQ(loadOriginalDockerJSONConfig(dir / "missing.json").value(), Value::Map{});
  EXPECT_EQ(loadOriginalDockerJSONConfig(dir.Write("null.json", "null")).value(), Value::Map{});
  EXPECT_TRUE(logs.Lines().empty());

  // Not a JSON object, or one nested deeper than any reader goes (a
  // "default-ulimits" 5000 lists deep once took seconds to read and write
  // back): no properties, with a warning.
  const std::string deep =
      R"({"default-ulimits": )" + std::string(5000, '[') + std::string(5000, ']') + "}";
  for (const std::string& text : {std::string("{broken"), std::string("[1, 2]"), deep}) {
    // The same file is overwritten for each text, so the warnings come in the order of the texts
    // and lines[2] belongs to the deep document.
    const std::string path = dir.Write("bad.json", text);
    EXPECT_EQ(loadOriginalDockerJSONConfig(path).value(), Value::Map{});
  }
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("the document nests more than 499 levels deep"), std::string::npos)
      << lines[2];
  EXPECT_NE(lines[0].find("WARN: Error unmarshaling docker daemon json file at \"" +
                          (dir / "bad.json") + "\": "),
            std::string::npos)
      << lines[0];

  // The agent's own file is never read; an unreadable one is an error.
  EXPECT_EQ(loadOriginalDockerJSONConfig(kDockerNuvraDaemonJSON).value(), Value::Map{});
  EXPECT_FALSE(loadOriginalDockerJSONConfig(dir.path()));
}

TEST(DockerStorageDriverTest, ExplicitAlwaysAutomaticOnlyWhereNoneIsChosen) {
  struct Case {
    std::string storage, fixed;
    bool chosen;
    std::string want;
  } cases[] = {
      {"overlay2", "auto", false, "overlay2"},
      {"overlay2", "auto", true, ""},
      {"overlay2", "", true, ""},
      {"", "", true, ""},
      {"auto", "overlay2", true, ""},
      {"devicemapper", "devicemapper", true, "devicemapper"},
      {"vfs", "vfs", false, "vfs"},
      {"", "", false, ""},
  };
  for (const auto& c : cases) {
    // A driver equal to the fixed one counts as explicit and is set even where one is chosen, as
    // with devicemapper. Otherwise it is automatic: overlay2 with fixed "auto" is set when nothing
    // is chosen and gives "" when something is.
    EXPECT_EQ(dockerStorageDriverToSet(c.storage, c.fixed, c.chosen), c.want)
        << c.storage << " " << c.fixed << " " << c.chosen;
  }
  EXPECT_FALSE(dockerStorageDriverChosen({}, {"host"}, false));
  EXPECT_TRUE(dockerStorageDriverChosen(Json(R"({"storage-driver": "vfs"})"), {}, false));
  EXPECT_TRUE(dockerStorageDriverChosen({}, collectDockerdSwitches({"-s", "vfs"}).Switches, false));
  EXPECT_TRUE(dockerStorageDriverChosen({}, {}, true));
}

TEST(AugmentDesiredDockerdConfigTest, AgentProperties) {
  // Options of other drivers go, one overlay2 option stays, the kernel
  // check override comes last; the cgroup driver replaces its option.
  Value::Map admin = Json(R"({
    "storage-opts": ["dm.basesize=20G", "overlay2.size=10G", "overlay2.override_kernel_check",
                     "overlay2.override_kernel_check=false"],
    "exec-opts": ["native.cgroupdriver=cgroupfs", "native.umask=normal", "native.cgroupdriver"],
    "runtimes": {"custom": {"path": "/usr/bin/custom"}}
  })");
  // Options are matched both bare and with a value, so "overlay2.override_kernel_check" and its
  // "=false" form collapse into one "=true", and the two native.cgroupdriver entries into
  // "=systemd". dm.basesize belongs to devicemapper and is dropped; the nvidia runtime is added
  // beside the custom one.
  EXPECT_EQ(augmentDesiredDockerdConfig(admin, "overlay2", "systemd", true), Json(R"({
    "storage-driver": "overlay2",
    "storage-opts": ["overlay2.size=10G", "overlay2.override_kernel_check=true"],
    "exec-opts": ["native.umask=normal", "native.cgroupdriver=systemd"],
    "runtimes": {"custom": {"path": "/usr/bin/custom"},
                 "nvidia": {"path": "/usr/bin/nvidia-container-runtime", "runtimeArgs": []}},
    "default-runtime": "nvidia"
  })"));

  // Another driver keeps the options as they are; nothing asked, nothing set.
  EXPECT_EQ(augmentDesiredDockerdConfig(Json(R"({"storage-opts": ["dm.basesize=20G"]})"),
                                        "devicemapper", "", false),
            Json(R"({"storage-driver": "devicemapper", "storage-opts": ["dm.basesize=20G"]})"));
  EXPECT_EQ(augmentDesiredDockerdConfig({}, "", "", false), Value::Map{});
  EXPECT_EQ(augmentDesiredDockerdConfig({}, "overlay2", "", false),
            Json(R"({"storage-driver": "overlay2",
                     "storage-opts": ["overlay2.override_kernel_check=true"]})"));
}

TEST(GenerateRequiredDockerdConfigurationChangesTest, ChildViewOfTheConfiguration) {
  auto cfg = LoadConfig(R"(nuvra:
  docker:
    config:
      registry-mirrors: ["https://mirror.example.com"]
      Upper-Case: "dropped"
)");
  // The configured mirrors join the defaults instead of replacing the whole map, and Upper-Case is
  // left out. The empty storage driver adds neither storage-driver nor storage-opts.
  EXPECT_EQ(generateRequiredDockerdConfigurationChanges(*cfg, "cgroupfs", "", false), Json(R"({
    "ip-masq": false, "iptables": false, "selinux-enabled": false, "log-driver": "json-file",
    "log-opts": {"max-file": "3", "max-size": "10M"},
    "registry-mirrors": ["https://mirror.example.com"],
    "exec-opts": ["native.cgroupdriver=cgroupfs"]
  })"));
}

TEST(ConfigureDockerdTest, PropertiesOfTheCommandLineBecomeSwitches) {
  const Value::Map existing = Json(R"({
    "hosts": ["unix:///var/run/docker.sock"], "debug": true, "storage-driver": "vfs",
    "containerd": "/x", "labels": ["old=1"]
  })");
  const Value::Map desired = Json(R"({
    "log-opts": {"max-size": "10M", "max-file": "3"},
    "selinux-enabled": false,
    "labels": ["a=1", "b=2"],
    "iptables": false,
    "registry-mirrors": ["https://m.example.com"],
    "default-shm-size": "64M",
    "max-concurrent-downloads": 3
  })");
  const Set switches =
      collectDockerdSwitches({"dockerd", "-H", "fd://", "--log-opt", "tag=x", "--selinux-enabled",
                              "--label=x=y", "--shm-size=1", "--max-concurrent-downloads=5", "-D"})
          .Switches;
  const MergedDockerdConfig merged = configureDockerd(switches, existing, desired);
  // A property whose switch is in use leaves the document. hosts matches -H and debug matches -D;
  // both come from the old file alone and are dropped without a new switch. --shm-size is a
  // different name from default-shm-size, so that property stays.
  EXPECT_EQ(merged.Properties, Json(R"({
    "storage-driver": "vfs", "containerd": "/x", "iptables": false,
    "registry-mirrors": ["https://m.example.com"], "default-shm-size": "64M"
  })"));
  // A list gives one switch per item and a map one per key, in key order, hence max-file before
  // max-size. The old label old=1 is gone because the desired list replaces it. false is spelled
  // out, as a bare --selinux-enabled would mean true.
  EXPECT_EQ(merged.Switches, (Strings{
                                 "--label=a=1",
                                 "--label=b=2",
                                 "--log-opt=max-file=3",
                                 "--log-opt=max-size=10M",
                                 "--max-concurrent-downloads=3",
                                 "--selinux-enabled=false",
                             }));

  // Nothing on the command line: the desired properties replace existing ones.
  const MergedDockerdConfig plain = configureDockerd({}, existing, desired);
  EXPECT_TRUE(plain.Switches.empty());
  Value::Map want = existing;
  // Replacement is per top-level property and not a deep merge: labels becomes ["a=1", "b=2"].
  for (const auto& [k, v] : desired) want.insert_or_assign(k, v);
  EXPECT_EQ(plain.Properties, want);
}

TEST(ConfigureDockerdTest, SpecialPropertiesThroughTheirConverters) {
  const Value::Map desired = Json(R"({
    "runtimes": {"nvidia": {"path": "/usr/bin/nvidia-container-runtime", "runtimeArgs": []},
                 "kata": {"path": "/usr/bin/kata", "runtimeargs": ["--debug"]},
                 "broken": {"runtimeArgs": ["x"]}},
    "default-ulimits": {
      "nofile": {"Name": "nofile", "Soft": 0, "Hard": 65536},
      "core": {"name": "core", "soft": 10, "hard": 0},
      "nproc": {"Name": "nproc", "Soft": 20, "Hard": 10},
      "zero": {"Name": "zero"},
      "anon": {"Soft": 1, "Hard": 2},
      "text": {"name": "memlock", "soft": "64", "hard": "128"}
    },
    "cluster-store-opts": {"kv.path": "/x"}
  })");
  const Set switches = {"add-runtime", "default-ulimit", "cluster-store-opt"};
  LogCapture logs;
  const MergedDockerdConfig merged = configureDockerd(switches, {}, desired);
  EXPECT_TRUE(merged.Properties.empty());
  // A limit of zero takes the other's value: core with 10 and 0 gives 10:10, nofile with 0 and
  // 65536 gives 65536:65536. The name comes from the entry's name field and not from the map key,
  // so "text" gives memlock, and its limits may be strings. Order follows the property names, so
  // runtimes come after ulimits even though add-runtime sorts first.
  EXPECT_EQ(merged.Switches, (Strings{
                                 "--cluster-store-opt=kv.path=/x",
                                 "--default-ulimit=core=10:10",
                                 "--default-ulimit=nofile=65536:65536",
                                 "--default-ulimit=memlock=64:128",
                                 "--add-runtime=kata=/usr/bin/kata",
                                 "--add-runtime=nvidia=/usr/bin/nvidia-container-runtime",
                             }));
  std::string text;
  for (const auto& line : logs.Lines()) text += line + "\n";
  // kata appears both here and among the switches: its path can be passed on, its arguments
  // cannot. broken has no path and gives no switch.
  for (const char* warning : {
           "WARN: Nuvra docker configuration includes a default ulimit \"anon\" with empty name; "
           "ignoring",
           "WARN: Nuvra docker configuration includes a default ulimit \"nproc\" with soft limit "
           "greater than hard limit; ignoring",
           "WARN: Nuvra docker configuration includes a default ulimit \"zero\" with both soft and "
           "hard limit equal to zero; ignoring",
           "WARN: Nuvra docker configuration includes a runtime \"broken\" with empty path; "
           "ignoring",
           "WARN: Nuvra docker configuration includes a runtime \"kata\" with non-empty argument "
           "list which cannot be converted to dockerd switches",
       }) {
    EXPECT_NE(text.find(warning), std::string::npos) << warning << "\n" << text;
  }
}

TEST(MarshalDockerJSONConfigTest, LayoutOfTheAgentsFile) {
  EXPECT_EQ(marshalDockerJSONConfig(Json(R"({
    "labels": ["a<b>&c"], "debug": true, "log-opts": {"max-size": "10M"}, "n": 3, "empty": {}
  })")),
            "{\n"
            "    \"debug\": true,\n"
            "    \"empty\": {},\n"
            "    \"labels\": [\n"
            "        \"a\\u003cb\\u003e\\u0026c\"\n"
            "    ],\n"
            "    \"log-opts\": {\n"
            "        \"max-size\": \"10M\"\n"
            "    },\n"
            "    \"n\": 3\n"
            "}");
  EXPECT_EQ(marshalDockerJSONConfig({}), "{}");
  LogCapture logs;
  // NaN has no JSON form. The result is then an empty object and a warning, not a failure, and the
  // text is still valid JSON.
  EXPECT_EQ(marshalDockerJSONConfig({{"bad", Value(std::numeric_limits<double>::quiet_NaN())}}),
            "{}");
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find(
                "WARN: Error marshaling prepared docker json configuration file, ignoring: "),
            std::string::npos);
}

TEST(PrepareDockerdConfigurationTest, StorageRuleMergeAndTheConfigFileSwitchLast) {
  auto cfg = LoadConfig(R"(nuvra:
  docker:
    config:
      insecure-registries: ["reg.example.com:5000"]
)");
  // An automatically chosen driver yields to one the setup already has.
  const DockerdSwitches used =
      collectDockerdSwitches({"dockerd", "--insecure-registry=cmd.example.com", "-s", "vfs"});
  // overlay2 is automatic here, since the configuration names no driver, and "-s vfs" has already
  // chosen one. Neither storage-driver nor storage-opts may then appear in the document.
  DockerdConfiguration got =
      prepareDockerdConfiguration(*cfg, used, {}, false, "cgroupfs", "overlay2", false);
  EXPECT_EQ(Json(got.Document), Json(R"({
    "ip-masq": false, "iptables": false, "selinux-enabled": false, "log-driver": "json-file",
    "log-opts": {"max-file": "3", "max-size": "10M"}, "exec-opts": ["native.cgroupdriver=cgroupfs"]
  })"));
  // Only the switches to add are returned, so cmd.example.com is not repeated. The --config-file
  // switch comes last because a later one wins over a --config-file that the command line already
  // has.
  EXPECT_EQ(got.Switches, (Strings{"--insecure-registry=reg.example.com:5000",
                                   "--config-file=/etc/docker/nuvra-daemon.json"}));

  // A driver named in the configuration is always set.
  cfg->Set("nuvra^fixed^docker_storage", Value("overlay2"));
  // The argument now equals the configured driver, so it is explicit and vfs no longer holds it
  // back. It has to be a switch because -s is on the command line. The empty cgroup driver asks
  // for no exec-opts.
  got = prepareDockerdConfiguration(*cfg, used, {}, false, "", "overlay2", false);
  EXPECT_EQ(got.Switches,
            (Strings{"--insecure-registry=reg.example.com:5000", "--storage-driver=overlay2",
                     "--config-file=/etc/docker/nuvra-daemon.json"}));
  EXPECT_EQ(Json(got.Document)["storage-opts"], List({"overlay2.override_kernel_check=true"}))
      << "the command line sets no storage options: they stay in the file";
}

}  // namespace
}  // namespace nuvra::cri
