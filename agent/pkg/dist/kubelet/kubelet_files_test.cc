// The kubelet's environment file and configuration file as their readers
// see them: a shell, systemd's own environment-file parser, and the
// kubelet's configuration kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/flags.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/kubelet/test_util.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "agent/pkg/exe/context.h"
#include "platform/yaml/yaml.h"
#include "testing/systemd-env/systemd_env.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::kubelet {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// A word counts only once its NUL is found, so text after the last NUL is dropped and empty words
// are kept: "a\0\0b" gives "a" and "". The callers print each argument followed by a NUL, which
// lets flags holding spaces, line breaks or nothing at all come back unchanged, the empty last one
// of kHostileFlags included.
Strings splitNul(const std::string& out) {
  Strings words;
  size_t start = 0;
  for (size_t end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(out.substr(start, end - start));
  }
  return words;
}

// Runs sh with script and args in dir; its standard output, untrimmed.
std::string sh(const std::string& dir, const std::string& script, const Strings& args) {
  exe::Cmd cmd;
  // The second "sh" is what the script sees as $0; without it the first of args would be taken for
  // $0 and $1 would name the wrong one.
  cmd.Args = {"sh", "-c", script, "sh"};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  cmd.Dir = dir;
  // Callers compare bytes, and the flags carry spaces and line breaks of their own, so nothing may
  // be cut from the ends of the output.
  cmd.NoTrimOut = true;
  exe::Output out = exe::Context().Execute(cmd);
  // The message is evaluated only when the expectation fails, so Err is dereferenced only when it
  // is set. The failure is not fatal here: the caller still gets whatever was printed.
  EXPECT_FALSE(out.Err) << out.Err->text() << "\n" << out.Stderr;
  return out.Stdout;
}

// Flags that try every way out of the quotes; a taint value may come from
// cloud tags.
const Strings kHostileFlags = {
    "--config=/var/lib/kubelet/nuvra-kubelet.yaml",
    "--register-with-taints=x=$(touch MARK):NoSchedule,y=`touch MARK`:NoExecute",
    "--a=it's",
    "--b=\"quoted\" \"",
    "--c=back\\slash\\",
    "--d=$HOME ${HOME} $$ $(touch MARK)",
    "--e=semi;colon && touch MARK | cat > MARK",
    "--f=*glob* ?x [a] ~",
    "--g=tab\there",
    "--h=\xc3\xbc",
    "--i='''",
    "--j=\\\"\\$\\`",
    "--k=#hash",
    "--n=new\nline",
    "-- spaced  out ",
    "",
};

// Two layers of quotes are expected: single quotes round each flag for the shell that splits the
// words, and double quotes round the whole for the reader of the file. A single quote inside a
// flag closes the inner quotes, stands in double quotes of its own and opens them again, so it's
// is 'it'"'"'s' on the inner layer; the outer layer then puts a backslash before each double
// quote.
TEST(KubeletEnvironmentFile, OneQuotedLine) {
  EXPECT_EQ(kubeletEnvironmentLine({"--v=1", "--a=it's"}),
            R"(KUBELET_OPTS="'--v=1' '--a=it'\"'\"'s'")");
  // Dollar, backquote and backslash keep a meaning inside double quotes, so each gets a backslash
  // on the outer layer, while the single quotes round the flag stay as they are.
  EXPECT_EQ(kubeletEnvironmentLine({"--x=$y`z\\"}), R"(KUBELET_OPTS="'--x=\$y\`z\\'")");
  // With no flags the variable is still assigned, as empty text, so a reader finds it set.
  EXPECT_EQ(kubeletEnvironmentLine({}), R"(KUBELET_OPTS="")");
}

TEST(KubeletEnvironmentFile, ShellAndSystemdReadBackTheExactFlagsAndRunNothing) {
  testutil::TempDir dir;
  auto cfg = test::LoadConfig("nuvra: {fixed: {cluster_config_dir: \"" + dir.path() + "\"}}\n");
  // The path was spliced into YAML text by hand. Stopping here if it did not come through intact
  // keeps the write below from landing in some other directory.
  ASSERT_EQ(cfg->GetString("nuvra^fixed^cluster_config_dir"), dir.path());
  ASSERT_TRUE(writeKubeletEnvironmentFile(*cfg, kHostileFlags));
  const std::string path = dir / "nuvra-kubelet";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so 0644 has to be the whole mode
  // and not just its lower nine bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string content = testutil::ReadFile(path);
  EXPECT_EQ(content, kubeletEnvironmentLine(kHostileFlags));
  // One line with no line break at its end; only a line break inside a
  // flag, which both readers keep, spreads it over two.
  EXPECT_NE(content.back(), '\n');
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);

  // The init job's way: source the file, then hand the variable's text to a
  // second shell as part of its command line.
  EXPECT_THAT(
      splitNul(sh(dir.path(), ". \"$1\" && sh -c \"printf '%s\\\\0' ${KUBELET_OPTS}\"", {path})),
      ElementsAreArray(kHostileFlags));
  // Only the outer quotes are gone at this point: this is the text the first shell assigns, with
  // the single-quoted flags still in it. It is the yardstick for the systemd parser below.
  const std::string sourced = sh(dir.path(), ". \"$1\" && printf %s \"$KUBELET_OPTS\"", {path});

  // systemd's EnvironmentFile= parser gives the variable the same text.
  auto env = testing_systemd::LoadEnvironmentFile(path);
  ASSERT_TRUE(env) << env.error().text();
  // A single entry shows that neither the line break inside --n nor a semicolon or hash in a flag
  // made the parser see a second assignment.
  ASSERT_EQ(env->size(), 1u);
  EXPECT_EQ(env->at("KUBELET_OPTS"), sourced);
  // The eval parses the text once more, which takes off the single quotes, and set turns the
  // resulting words into $1, $2 and so on. Since printf repeats its format for each argument,
  // every flag comes out with its own NUL.
  EXPECT_THAT(splitNul(sh(dir.path(), "eval \"set -- $1\" && printf '%s\\0' \"$@\"",
                          {env->at("KUBELET_OPTS")})),
              ElementsAreArray(kHostileFlags));

  // The shells above ran with dir as their working directory and the hostile flags name MARK
  // without a path, so a command or redirection that got out of the quotes would have left the
  // file here.
  EXPECT_FALSE(std::filesystem::exists(dir / "MARK"));
}

// The fields of KubeletConfiguration (kubelet.config.k8s.io/v1beta1) as
// Kubernetes 1.17, the version of the defaults, documents them, with the
// type of each.
enum class Kind {
  kString,
  kInt,
  kBool,
  // Written as a string such as "2m0s"; checkAgainst tests the form as well as the type.
  kDuration,
  kStrings,
  kStringMap,
  kBoolMap,
  // A map whose values are lists of strings, as HTTP headers with several values need.
  kStringsMap,
  kObject
};
struct FieldType {
  Kind kind;
  // A pointer, because FieldType is still incomplete inside its own definition. checkAgainst
  // follows it for kObject without a null check, so an entry of that kind must name its fields.
  const std::map<std::string, FieldType>* fields = nullptr;  // kObject
};
using Schema = std::map<std::string, FieldType>;

// The nested schemas are static and come before those that point at them, so the stored addresses
// stay valid for the rest of the program.
const Schema& kubeletConfigurationSchema() {
  static const Schema x509 = {{"clientCAFile", {Kind::kString}}};
  static const Schema authnWebhook = {{"enabled", {Kind::kBool}}, {"cacheTTL", {Kind::kDuration}}};
  static const Schema anonymous = {{"enabled", {Kind::kBool}}};
  static const Schema authentication = {{"x509", {Kind::kObject, &x509}},
                                        {"webhook", {Kind::kObject, &authnWebhook}},
                                        {"anonymous", {Kind::kObject, &anonymous}}};
  static const Schema authzWebhook = {{"cacheAuthorizedTTL", {Kind::kDuration}},
                                      {"cacheUnauthorizedTTL", {Kind::kDuration}}};
  static const Schema authorization = {{"mode", {Kind::kString}},
                                       {"webhook", {Kind::kObject, &authzWebhook}}};
  // Names are matched exactly, case included, and a name absent from this table is reported as a
  // problem. A field newly written to the configuration file therefore needs an entry here too.
  static const Schema top = {
      {"kind", {Kind::kString}},
      {"apiVersion", {Kind::kString}},
      {"staticPodPath", {Kind::kString}},
      {"syncFrequency", {Kind::kDuration}},
      {"fileCheckFrequency", {Kind::kDuration}},
      {"httpCheckFrequency", {Kind::kDuration}},
      {"staticPodURL", {Kind::kString}},
      {"staticPodURLHeader", {Kind::kStringsMap}},
      {"address", {Kind::kString}},
      {"port", {Kind::kInt}},
      {"readOnlyPort", {Kind::kInt}},
      {"tlsCertFile", {Kind::kString}},
      {"tlsPrivateKeyFile", {Kind::kString}},
      {"tlsCipherSuites", {Kind::kStrings}},
      {"tlsMinVersion", {Kind::kString}},
      {"rotateCertificates", {Kind::kBool}},
      {"serverTLSBootstrap", {Kind::kBool}},
      {"authentication", {Kind::kObject, &authentication}},
      {"authorization", {Kind::kObject, &authorization}},
      {"registryPullQPS", {Kind::kInt}},
      {"registryBurst", {Kind::kInt}},
      {"eventRecordQPS", {Kind::kInt}},
      {"eventBurst", {Kind::kInt}},
      {"enableDebuggingHandlers", {Kind::kBool}},
      {"enableContentionProfiling", {Kind::kBool}},
      {"healthzPort", {Kind::kInt}},
      {"healthzBindAddress", {Kind::kString}},
      {"oomScoreAdj", {Kind::kInt}},
      {"clusterDomain", {Kind::kString}},
      {"clusterDNS", {Kind::kStrings}},
      {"streamingConnectionIdleTimeout", {Kind::kDuration}},
      {"nodeStatusUpdateFrequency", {Kind::kDuration}},
      {"nodeStatusReportFrequency", {Kind::kDuration}},
      {"nodeLeaseDurationSeconds", {Kind::kInt}},
      {"imageMinimumGCAge", {Kind::kDuration}},
      {"imageGCHighThresholdPercent", {Kind::kInt}},
      {"imageGCLowThresholdPercent", {Kind::kInt}},
      {"volumeStatsAggPeriod", {Kind::kDuration}},
      {"kubeletCgroups", {Kind::kString}},
      {"systemCgroups", {Kind::kString}},
      {"cgroupRoot", {Kind::kString}},
      {"cgroupsPerQOS", {Kind::kBool}},
      {"cgroupDriver", {Kind::kString}},
      {"cpuManagerPolicy", {Kind::kString}},
      {"cpuManagerReconcilePeriod", {Kind::kDuration}},
      {"topologyManagerPolicy", {Kind::kString}},
      {"qosReserved", {Kind::kStringMap}},
      {"runtimeRequestTimeout", {Kind::kDuration}},
      {"hairpinMode", {Kind::kString}},
      {"maxPods", {Kind::kInt}},
      {"podCIDR", {Kind::kString}},
      {"podPidsLimit", {Kind::kInt}},
      {"resolvConf", {Kind::kString}},
      {"cpuCFSQuota", {Kind::kBool}},
      {"cpuCFSQuotaPeriod", {Kind::kDuration}},
      {"nodeStatusMaxImages", {Kind::kInt}},
      {"maxOpenFiles", {Kind::kInt}},
      {"contentType", {Kind::kString}},
      {"kubeAPIQPS", {Kind::kInt}},
      {"kubeAPIBurst", {Kind::kInt}},
      {"serializeImagePulls", {Kind::kBool}},
      {"evictionHard", {Kind::kStringMap}},
      {"evictionSoft", {Kind::kStringMap}},
      {"evictionSoftGracePeriod", {Kind::kStringMap}},
      {"evictionPressureTransitionPeriod", {Kind::kDuration}},
      {"evictionMaxPodGracePeriod", {Kind::kInt}},
      {"evictionMinimumReclaim", {Kind::kStringMap}},
      {"podsPerCore", {Kind::kInt}},
      {"enableControllerAttachDetach", {Kind::kBool}},
      {"protectKernelDefaults", {Kind::kBool}},
      {"makeIPTablesUtilChains", {Kind::kBool}},
      {"iptablesMasqueradeBit", {Kind::kInt}},
      {"iptablesDropBit", {Kind::kInt}},
      {"featureGates", {Kind::kBoolMap}},
      {"failSwapOn", {Kind::kBool}},
      {"containerLogMaxSize", {Kind::kString}},
      {"containerLogMaxFiles", {Kind::kInt}},
      {"configMapAndSecretChangeDetectionStrategy", {Kind::kString}},
      {"systemReserved", {Kind::kStringMap}},
      {"kubeReserved", {Kind::kStringMap}},
      {"reservedSystemCPUs", {Kind::kString}},
      {"systemReservedCgroup", {Kind::kString}},
      {"kubeReservedCgroup", {Kind::kString}},
      {"enforceNodeAllocatable", {Kind::kStrings}},
  };
  return top;
}

// Every field of doc that the kind does not have or holds a value of
// another type, as "path: why".
void checkAgainst(const Schema& schema, const Value& doc, const std::string& path,
                  Strings& problems) {
  // One or more pairs of number and unit, or a bare 0. As the whole text has to match, "2m0s" (2m,
  // then 0s) and "1.5h" pass, while "15" without a unit and the empty text do not.
  static const RE2 duration(R"((\d+(\.\d+)?(ns|us|µs|ms|s|m|h))+|0)");
  // Works on the elements of a list or the values of a map, and is false for any other value. An
  // empty list or map passes, since no element breaks the rule.
  auto allOf = [](const Value& v, auto pred) {
    if (v.IsList()) return std::all_of(v.AsList().begin(), v.AsList().end(), pred);
    return v.IsMap() && std::all_of(v.AsMap().begin(), v.AsMap().end(),
                                    [&](const auto& kv) { return pred(kv.second); });
  };
  const auto isString = [](const Value& v) { return v.IsString(); };
  for (const auto& [key, value] : doc.AsMap()) {
    // For nested objects path already ends in a dot, so a problem is reported under its full name,
    // such as authentication.x509.clientCAFile.
    const std::string at = path + key;
    auto field = schema.find(key);
    if (field == schema.end()) {
      problems.push_back(at + ": not a field of KubeletConfiguration");
      // There is no field entry to compare with, so the switch below must be skipped.
      continue;
    }
    // Starting from false means that a Kind added without a case of its own shows up as a wrong
    // type instead of passing unnoticed.
    bool ok = false;
    switch (field->second.kind) {
      case Kind::kString:
        ok = value.IsString();
        break;
      case Kind::kInt:
        ok = value.IsInt();
        break;
      case Kind::kBool:
        ok = value.IsBool();
        break;
      case Kind::kDuration:
        ok = value.IsString() && RE2::FullMatch(value.AsString(), duration);
        break;
      case Kind::kStrings:
        ok = value.IsList() && allOf(value, isString);
        break;
      case Kind::kStringMap:
        ok = value.IsMap() && allOf(value, isString);
        break;
      case Kind::kBoolMap:
        ok = value.IsMap() && allOf(value, [](const Value& v) { return v.IsBool(); });
        break;
      case Kind::kStringsMap:
        ok = value.IsMap() && allOf(value, [&](const Value& v) {
               return v.IsList() && std::all_of(v.AsList().begin(), v.AsList().end(), isString);
             });
        break;
      case Kind::kObject:
        ok = value.IsMap();
        // The fields are visited only once the value is known to be a map. Problems found inside
        // are added under their own paths and leave ok true, so the object itself is not reported
        // again.
        if (ok) checkAgainst(*field->second.fields, value, at + ".", problems);
        break;
    }
    if (!ok) problems.push_back(at + ": wrong type (" + value.TypeName() + ")");
  }
}

class KubeletConfigurationFile : public ::testing::Test {
 protected:
  // The forced runtime is shared by the process, so TearDown passes null to keep it from
  // outlasting the test.
  void SetUp() override { system::ForceContainerRuntime(&system::ContainerdRuntime()); }
  void TearDown() override { system::ForceContainerRuntime(nullptr); }

  // The file written for a node configured with extra, and its document.
  Value write(const std::string& extra) {
    // base and extra stay separate documents because both may have a nuvra key at the top, which
    // would be a duplicate key if they were joined into one text.
    const std::string base = R"(node_address_ip: "10.0.0.5"
nuvra:
  fixed: {var_lib_dir: ")" + dir_.path() +
                             R"("}
  features: {cgroup_driver_override: systemd, nvidia_devices: {enable: "false"}}
)";
    auto cfg = test::LoadConfig({base, extra});
    // Nothing may land outside the temporary directory.
    EXPECT_EQ(cfg->VarLibDir(), dir_.path());
    // The ASSERT macros return nothing and so cannot be used in a function with a result. Each
    // expectation that must hold before going on is followed by a return of an empty Value
    // instead.
    if (cfg->VarLibDir() != dir_.path()) return {};
    test::HostCommands host;
    auto f = Controller(host.Context()).generateFlagsAndConfigs(*cfg, cfg->GetFlagMaps());
    EXPECT_TRUE(f) << f.error().text();
    if (!f) return {};
    EXPECT_TRUE(writeKubeletConfiguration(*cfg, f->Configs));
    text_ = dir_.Read("kubelet/nuvra-kubelet.yaml");
    auto doc = yaml::ReadAny(text_);
    EXPECT_TRUE(doc) << doc.error().text() << "\n" << text_;
    if (!doc) return {};
    // Each test that calls write gets this check without asking for it, so a generated field that
    // is unknown or of the wrong type fails it even where the test never looks at that field.
    Strings problems;
    checkAgainst(kubeletConfigurationSchema(), *doc, "", problems);
    EXPECT_THAT(problems, ::testing::IsEmpty()) << text_;
    return *doc;
  }

  testutil::TempDir dir_;
  // The raw text of the last write, for what parsing loses: comment lines, the order of keys and
  // the line break at the end.
  std::string text_;
};

TEST_F(KubeletConfigurationFile, DefaultsMakeAValidDocument) {
  const Value doc = write("");
  // The trailing hash demands a comment line directly after the two identifying keys.
  EXPECT_THAT(text_, StartsWith("kind: KubeletConfiguration\n"
                                "apiVersion: kubelet.config.k8s.io/v1beta1\n#"));
  EXPECT_EQ(text_.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "kubelet/nuvra-kubelet.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  EXPECT_EQ(*doc.Find("kind"), Value("KubeletConfiguration"));
  EXPECT_EQ(*doc.Find("apiVersion"), Value("kubelet.config.k8s.io/v1beta1"));
  EXPECT_EQ(*doc.Find("clusterDNS"), Value(Strings{"169.254.20.10", "100.64.0.10"}));
  // The path follows var_lib_dir from the base configuration, which is how the temporary directory
  // gets into it.
  EXPECT_EQ(*doc.Find("resolvConf"), Value(dir_.path() + "/kubelet/resolv.conf"));
  // Comes from cgroup_driver_override in the base configuration and so does not show what the
  // default would be.
  EXPECT_EQ(*doc.Find("cgroupDriver"), Value("systemd"));
  EXPECT_EQ(*doc.Find("oomScoreAdj"), Value(-999));
  EXPECT_EQ(*doc.Find("readOnlyPort"), Value(10255));
  EXPECT_EQ(*doc.Find("staticPodPath"), Value("/etc/kubernetes/manifests"));
  EXPECT_EQ(*doc.Find("evictionHard")->Find("memory.available"), Value("100Mi"));
  EXPECT_EQ(*doc.Find("authentication")->Find("x509")->Find("clientCAFile"),
            Value("/srv/kubernetes/current/ca.crt"));
  EXPECT_EQ(*doc.Find("authentication")->Find("webhook")->Find("cacheTTL"), Value("2m0s"));
  EXPECT_EQ(*doc.Find("kubeReserved")->Find("ephemeral-storage"), Value("2Gi"));
}

TEST_F(KubeletConfigurationFile, EmptyTextsAreLeftOutAndUserFieldsKept) {
  // Only the endpoint URL bears on the webhook checks below; the kubelet_config part supplies the
  // user's fields.
  const Value doc = write(R"(current_master_endpoint_url: ""
nuvra:
  kubelet_config:
    maxPods: 50
    featureGates: {RotateKubeletServerCertificate: true}
    evictionSoft: {"nodefs.available": "15%"}
    systemReserved: {memory: "512Mi"}
)");
  const Value& webhook = *doc.Find("authentication")->Find("webhook");
  EXPECT_EQ(*webhook.Find("enabled"), Value(false));
  // Null means the key itself is gone. A cacheTTL kept as empty text would also have failed the
  // duration check in write.
  EXPECT_EQ(webhook.Find("cacheTTL"), nullptr);
  EXPECT_EQ(*doc.Find("maxPods"), Value(50));
  // The dot belongs to the key: Find takes one whole key at a time, not a path.
  EXPECT_EQ(*doc.Find("evictionSoft")->Find("nodefs.available"), Value("15%"));
  // The user's map names only RotateKubeletServerCertificate, so finding CSIMigration beside it
  // shows that the maps are merged key by key and not replaced.
  EXPECT_EQ(*doc.Find("featureGates")->Find("CSIMigration"), Value(false));
}

}  // namespace
}  // namespace nuvra::kubelet
