/*
 * Renders a node's configuration into files and puts them on disk in a fixed sequence:
 * kubeconfigs, variable files, static pod manifests, add-ons, then the remaining groups.
 * Controller::updateManifestsAddonsConfigs drives the pass. A group's templates go through Walk
 * into a RenderedFiles map in memory, and writeToDir or syncToDir carries the map to disk only
 * when all of it rendered. One data map is shared by all groups. The first failing step ends the
 * pass and what earlier steps wrote stays, while failures within one group's rendering or writing
 * are collected and joined.
 */
#include "agent/pkg/dist/kubelet/manifests.h"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/kubelet/log.h"
#include "agent/pkg/dist/system/platform.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/unicode.h"
#include "common/pkg/util/errors.h"
#include "common/pkg/util/template/template.h"
#include "platform/digest/digest.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/path.h"
#include "platform/texttemplate/template.h"

namespace nuvra::kubelet {
namespace {

// The "^" separates the levels of a configuration path: this one reads nuvra: {fixed:
// {cluster_config_dir: ...}}.
constexpr const char* kClusterConfigDirKey = "nuvra^fixed^cluster_config_dir";

// Whether the file at path already holds data (and, when mode is given,
// has exactly those permission bits).
bool unchanged(const std::string& path, std::string_view data,
               std::optional<fs::FileMode> mode = std::nullopt) {
  // Lstat does not follow a symbolic link, so a link at path counts as changed even when its
  // target holds the same bytes.
  auto info = fs::Os().Lstat(path);
  if (!info || !info->IsRegular()) return false;
  if (mode && (info->Mode() & fs::kModePerm) != *mode) return false;
  // Different sizes settle the matter without reading the file; only equal sizes need the bytes
  // compared.
  if (info->Size() != static_cast<int64_t>(data.size())) return false;
  auto current = fs::Os().ReadFile(path);
  // A file that cannot be read counts as changed, so the caller goes on to write it.
  return current && *current == data;
}

// Replaces path with data unless it holds data already. keepMode keeps an
// existing file's mode and owner; otherwise the file ends up with mode.
Status replaceIfChanged(const std::string& path, std::string_view data, fs::FileMode mode,
                        bool keepMode) {
  // With keepMode the permission bits are not compared, so a 0640 file with the right bytes is
  // left alone. Without it they count too: the right bytes under 0644 are written again when 0600
  // is wanted.
  if (unchanged(path, data, keepMode ? std::nullopt : std::optional<fs::FileMode>(mode))) {
    return {};
  }
  fs::AtomicWriteOptions options;
  options.perm = mode;
  options.keepExisting = keepMode;
  return fs::WriteFileAtomic(path, data, options);
}

// The map is sorted, so the keys that start with dirPrefix stand together and lower_bound lands on
// the first of them, if there is one. With only "sub/x.manifest" rendered, "sub/" finds it, while
// "old/" lands on the same key and fails the prefix test. Callers pass the trailing "/", which
// keeps "sub" from matching "subnet.yaml".
bool hasFileBelow(const RenderedFiles& files, const std::string& dirPrefix) {
  auto it = files.lower_bound(dirPrefix);
  return it != files.end() && it->first.starts_with(dirPrefix);
}

// Removes what dir holds beyond files (paths relative to the synchronised
// root; prefix is dir's own path below it).
void removeStale(const RenderedFiles& files, const std::string& dir, const std::string& prefix,
                 std::vector<Error>& failures) {
  auto entries = fs::Os().ReadDir(dir);
  if (!entries) return;
  for (const fs::FileInfo& entry : *entries) {
    const std::string rel = prefix.empty() ? entry.Name() : prefix + "/" + entry.Name();
    const std::string path = fs::Join(dir, entry.Name());
    if (files.contains(rel)) continue;
    // A directory is entered only when a rendered file lies below it; otherwise the whole tree
    // goes in one RemoveAll. With "sub/x.manifest" rendered, "sub" is entered and loses just its
    // stale files, while "old" disappears entirely.
    if (entry.IsDir() && hasFileBelow(files, rel + "/")) {
      removeStale(files, path, rel, failures);
      continue;
    }
    Logger().Infof("Removing %s: it is no longer rendered", path);
    if (auto st = fs::Os().RemoveAll(path); !st) failures.push_back(st.error());
  }
}

// One traversal of a template directory: dir recurses, file renders, and both add to out and
// failures. The reference members point at locals and arguments of generateTemplatedFiles, so a
// Walk must not outlive that call.
struct Walk {
  const config::Config& cfg;
  const RE2& filter;
  const std::string& filterText;
  texttemplate::Template set;
  Value::Map& data;
  RenderedFiles& out;
  std::vector<Error> failures;

  // outPrefix grows along with directory but starts empty, so "templates/addons/sub/a.yaml" walked
  // from "templates/addons" comes out as "sub/a.yaml".
  void dir(std::string_view directory, const std::string& outPrefix) {
    std::string base(directory);
    if (base.starts_with('/')) base.erase(0, 1);
    auto names = cfg.AssetDir(base);
    if (!names) return;  // a directory the set does not hold adds nothing
    for (const std::string& name : *names) {
      // The filter sees the bare name at each level, not the path. Under "^(sub|npd)" the file
      // "sub/npd-inner.yaml" is taken because "sub" matches and then "npd-inner.yaml" does; under
      // "^npd" the directory "sub" is skipped with everything in it.
      if (!RE2::PartialMatch(name, filter)) {
        Logger().Infof("Skip asset %q by filter %q", name, filterText);
        continue;
      }
      Logger().Infof("Process asset %q", name);
      const std::string templatePath = base + "/" + name;
      const std::string outPath = outPrefix.empty() ? name : fs::Join(outPrefix, name);
      auto info = cfg.AssetInfo(templatePath);
      if (!info) {
        failures.push_back(
            Errorf("Unexpected error acessing asset information processing manifest templates: %v",
                   info.error()));
        continue;
      }
      if (info->IsDir()) {
        dir(templatePath, outPath);
        continue;
      }
      file(templatePath, outPath);
    }
  }

  // Reading, parsing and executing each record their failure and return, so the walk goes on with
  // the next file and one pass reports every broken template.
  void file(const std::string& templatePath, const std::string& outPath) {
    auto source = cfg.AssetString(templatePath);
    if (!source) {
      failures.push_back(
          Errorf("Unexpected error acessing asset content processing manifest templates: %v",
                 source.error()));
      return;
    }
    // Each file is a template of its own in the shared set: one that only
    // defines templates renders nothing itself.
    texttemplate::Template t = set.New(templatePath);
    if (auto st = t.Parse(*source); !st) {
      failures.push_back(Errorf("Error parsing template %q: %v", templatePath, st.error()));
      return;
    }
    // Set right before Execute because data is shared: otherwise a file would see the digest of
    // the one rendered before it. The digest covers the template's source, not its output.
    data["templateSha256"] = Value(digest::Sha256Hex(*source));
    auto rendered = t.Execute(Value(data));
    if (!rendered) {
      failures.push_back(Errorf("Error rendering template %q: %v", templatePath, rendered.error()));
      return;
    }
    // Returning before the assignment leaves an earlier output under the same path in place: a
    // blank provider template does not cancel the base set's file.
    if (TrimSpace(*rendered).empty()) return;
    // Assignment rather than insertion, so when several directories render into one map the last
    // one to produce a path wins.
    out[outPath] = std::move(*rendered);
  }
};

}  // namespace

fs::FileMode directoryMode(fs::FileMode fileMode) {
  fs::FileMode mode = fileMode;
  // The shifts visit owner, group and others. For 0640 the owner's 6 adds 0100, the group's 4 adds
  // 0010 and the others' 0 adds nothing, which gives 0750.
  for (int shift : {6, 3, 0}) {
    if ((fileMode >> shift) & 06) mode |= 01 << shift;
  }
  return mode;
}

// Each name returned here needs its .crt and .key below <safe_config_dir>/current, since
// generateComponentConfig fails without them and ends the pass.
std::vector<std::string> kubeconfigComponents(const config::Config& cfg) {
  std::vector<std::string> components = {"kubelet", "kube-proxy"};
  if (cfg.IsMaster()) {
    components.push_back("kube-controller-manager");
    components.push_back("kube-scheduler");
    // Consulted on masters only: a worker with this setting still gets just the first two
    // components.
    if (cfg.GetBool("cloud_controller_manager^enabled")) {
      components.push_back("cloud-controller-manager");
    }
    components.push_back("addon-manager");
  }
  return components;
}

std::string etcdConnectString(const config::Config& cfg) {
  const std::string group = cfg.GetString("current_etcd_address_group");
  if (group.empty()) return {};
  std::string out;
  for (const std::string& address : cfg.GetStringSlice("etcd_addresses^" + group)) {
    if (address.empty()) continue;
    if (!out.empty()) out += ",";
    out += "https://" + address + ":2379";
  }
  return out;
}

std::string distroSuffix(bool nvidia, std::string_view family) {
  if (!nvidia) return {};
  if (family == "debian") return "-ubuntu16.04";
  if (family == "fedora") return "-centos7";
  return {};
}

// The order is one of precedence: the roots render into one map in turn, so a provider's file
// replaces the base set's file of the same relative path. A provider that is not configured adds
// no root.
std::vector<std::string> templateRoots(const config::Config& cfg) {
  std::vector<std::string> roots = {""};
  if (const std::string dns = cfg.GetString("cluster^network^dnsprovider"); !dns.empty()) {
    roots.push_back("/dns/" + dns);
  }
  if (const std::string net = cfg.GetString("cluster^network^provider"); !net.empty()) {
    roots.push_back("/network/" + net);
  }
  return roots;
}

Status generateTemplatedFiles(const config::Config& cfg, std::string_view dir,
                              std::string_view filter, Value::Map& data, RenderedFiles& out) {
  const std::string filterText(filter.empty() ? ".*" : filter);
  RE2::Options options;
  // Keeps RE2 from logging a bad pattern itself; the error is returned below instead.
  options.set_log_errors(false);
  const RE2 re(filterText, options);
  if (!re.ok())
    return std::unexpected(Errorf("Invalid manifest templates filter regexp: %v", re.error()));

  // The set is made anew for each call, so a template defined in one file reaches the later files
  // of this directory tree, but not those of another directory rendered by another call.
  texttemplate::Template set("templates");
  set.Funcs(templatefuncs::SharedFuncMap());
  // The braces fill the members in declaration order, so reordering Walk's members means
  // reordering this list.
  Walk walk{cfg, re, filterText, set, data, out, {}};
  walk.dir(dir, "");
  return util::ToStatus(util::AppendErrors(walk.failures));
}

Status writeToDir(const RenderedFiles& files, const std::string& dir, fs::FileMode mode) {
  const std::string root = fs::Clean(dir);
  const fs::FileMode dirMode = directoryMode(mode);
  std::vector<Error> failures;
  for (const auto& [rel, data] : files) {
    const std::string path = fs::Join(root, rel);
    // A key may name sub-directories, so the parent of each file is made; if that fails there is
    // nowhere to write, and the loop moves to the next file.
    if (auto st = fs::Os().MkdirAll(fs::Dir(path), dirMode); !st) {
      failures.push_back(st.error());
      continue;
    }
    if (auto st = replaceIfChanged(path, data, mode, true); !st) failures.push_back(st.error());
  }
  return util::ToStatus(util::AppendErrors(failures));
}

Status syncToDir(const RenderedFiles& files, const std::string& dir, fs::FileMode mode) {
  std::vector<Error> failures;
  // Removal comes first because a plain file may stand where a directory is needed: with
  // "sub/x.manifest" rendered, a file named "sub" is deleted before MkdirAll wants that name.
  removeStale(files, fs::Clean(dir), "", failures);
  // Runs even when something could not be removed, and both sets of failures are joined. An empty
  // map writes nothing and does not create dir.
  auto written = writeToDir(files, dir, mode);
  return util::ToStatus(util::AppendErrors(failures, written));
}

std::string Controller::hostDistroFamily() const {
  return system::GetHostPlatform(ctx_).OsDistroBasedOn;
}

Status Controller::generateComponentConfig(const config::Config& cfg, const std::string& component,
                                           const std::string& caBundle,
                                           const std::string& endpoint) const {
  const std::string current = cfg.SafeConfigDir() + "/current/";
  // Both halves of the pair are read before anything is created, so a component without its pair
  // gets no directory. The read error is returned as it is, which lets a caller still recognise a
  // missing file.
  auto cert = fs::Os().ReadFile(current + component + ".crt");
  if (!cert) return std::unexpected(cert.error());
  auto key = fs::Os().ReadFile(current + component + ".key");
  if (!key) return std::unexpected(key.error());

  Value::Map data;
  data["ClusterAPIEndpoint"] = Value(endpoint);
  // caBundle goes in as given and must already be Base64, unlike the certificate and key, which
  // are encoded here.
  data["ClusterCert"] = Value(caBundle);
  data["UserName"] = Value(component);
  data["ClientCert"] = Value(Base64Encode(*cert));
  data["ClientKey"] = Value(Base64Encode(*key));

  const std::string dir = cfg.VarLibDir() + "/" + component;
  // A failure here shows in the write below.
  (void)fs::Os().MkdirAll(dir, 0755);

  texttemplate::Template t(kKubeconfigTemplate);
  t.Funcs(templatefuncs::SharedFuncMap());
  if (auto st = t.Parse(cfg.MustAssetString(kKubeconfigTemplate)); !st) {
    return std::unexpected(st.error());
  }
  auto text = t.Execute(Value(std::move(data)));
  if (!text) {
    Logger().Errorf("could not generate kubeconfig for %s in directory %s: %v", component, dir,
                    text.error());
    return std::unexpected(text.error());
  }
  if (auto st = fs::Os().MkdirAll(dir, 0755); !st) return st;
  // It holds the component's private key: 0600 whatever the file had.
  return replaceIfChanged(dir + "/kubeconfig", *text, 0600, false);
}

Status Controller::updateManifestsAddonsConfigs(
    const config::Config& cfg, const std::map<std::string, std::vector<std::string>>& flags,
    bool nvidia, const Value::Map& configs, const std::string& caBundle) const {
  const std::string connect = etcdConnectString(cfg);
  const std::string endpoint = cfg.GetString("current_master_endpoint_url");
  // The kubeconfigs precede the manifests because the name of kube-proxy's pod changes with its
  // kubeconfig: a renewed pair has to show in the manifest of the same pass.
  for (const std::string& component : kubeconfigComponents(cfg)) {
    if (auto st = generateComponentConfig(cfg, component, caBundle, endpoint); !st) return st;
  }

  Value::Map flagValues;
  for (const auto& [component, list] : flags) flagValues[component] = Value(list);
  Value::Map data;
  data["config"] = Value(cfg.AllSettings());
  data["configs"] = Value(configs);
  data["flags"] = Value(std::move(flagValues));
  data["etcd_connect_string"] = Value(connect);
  data["enable_nvidia_device_plugin"] = Value(nvidia);
  // The host is asked for its family only when the device plugin is on.
  data["distro_suffix"] = Value(nvidia ? distroSuffix(true, hostDistroFamily()) : std::string());
  // A placeholder: Walk::file overwrites it before each template runs.
  data["templateSha256"] = Value(std::string());

  const std::vector<std::string> roots = templateRoots(cfg);
  const bool master = cfg.IsMaster();
  const std::string clusterDir = cfg.GetString(kClusterConfigDirKey);

  // Every template of a group renders before any file of it is written, so
  // a broken template leaves the group's directory as it was.
  auto render = [&](const std::vector<std::pair<std::string, std::string>>& dirs,
                    RenderedFiles& out) -> Status {
    std::vector<Error> failures;
    for (const auto& [dir, filter] : dirs) {
      // Later directories still render after one fails, so the joined error covers the whole
      // group; out may then be incomplete, and callers return without writing it.
      if (auto st = generateTemplatedFiles(cfg, dir, filter, data, out); !st) {
        failures.push_back(st.error());
      }
    }
    return util::ToStatus(util::AppendErrors(failures));
  };

  // The variable files come first: the local API proxy's pod is named
  // after its configuration file, which must be the one of this pass.
  const std::pair<const char*, std::pair<std::string, fs::FileMode>> groups[] = {
      {"templates/var_lib_dir", {cfg.VarLibDir(), 0644}},
      {"templates/cluster_config_dir", {clusterDir, 0644}},
      {"templates/safe_config_dir", {cfg.SafeConfigDir(), 0600}},
      {"templates/root_dir", {rootDir_, 0644}},
  };
  // Written, not synchronised: these directories also hold files that no group renders, such as
  // the kubeconfigs below var_lib_dir and the pairs below safe_config_dir, which syncToDir would
  // delete.
  auto writeGroup = [&](const auto& group) -> Status {
    const auto& [templates, target] = group;
    RenderedFiles files;
    if (auto st = render({{templates, ""}}, files); !st) return st;
    return writeToDir(files, target.first, target.second);
  };
  if (auto st = writeGroup(groups[0]); !st) return st;

  std::vector<std::pair<std::string, std::string>> manifestDirs;
  for (const std::string& root : roots)
    manifestDirs.emplace_back("templates" + root + "/manifests", "");
  // The masters' directories come after every root's common ones, so a file in manifests-master
  // replaces a common manifest of the same name, even a provider's.
  if (master) {
    for (const std::string& root : roots) {
      manifestDirs.emplace_back("templates" + root + "/manifests-master", "");
    }
  }
  RenderedFiles manifests;
  if (auto st = render(manifestDirs, manifests); !st) return st;
  if (auto st = syncToDir(manifests, clusterDir + "/manifests", 0644); !st) return st;

  RenderedFiles addons;
  if (master) {
    std::vector<std::pair<std::string, std::string>> addonDirs;
    for (const std::string& root : roots) {
      // The configured filter applies to the base set's "addons" alone; the providers' add-ons and
      // all of "addons-fixed" are taken whatever it says.
      addonDirs.emplace_back("templates" + root + "/addons",
                             root.empty() ? cfg.GetString("cluster^addon_filter") : "");
      addonDirs.emplace_back("templates" + root + "/addons-fixed", "");
    }
    if (auto st = render(addonDirs, addons); !st) return st;
  }
  // Also on workers, whose add-on directory must be empty.
  if (auto st = syncToDir(addons, clusterDir + "/addons", 0644); !st) return st;

  // Starts at 1 because groups[0] was written before the manifests.
  for (size_t i = 1; i < std::size(groups); ++i) {
    if (auto st = writeGroup(groups[i]); !st) return st;
  }
  return {};
}

}  // namespace nuvra::kubelet
