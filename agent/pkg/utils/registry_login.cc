/*
 * Starts a container through docker or through containerd's client and, when the first attempt
 * fails for whatever reason, obtains registry access and tries exactly once more. The docker path
 * logs in to every configured registry before the retry, while the ctr path pulls the image itself
 * with the records that fit its domain. Failures pile up in one joined error in the order they
 * happened, which is dropped when the retry succeeds. A translation from docker's options to ctr's
 * lets one description of a container serve both clients.
 */
#include "agent/pkg/utils/registry_login.h"

#include "agent/pkg/log/log.h"
#include "common/pkg/util/errors.h"

namespace nuvra::utils {

namespace {

constexpr std::string_view kDefaultDomain = "docker.io";
constexpr std::string_view kLegacyDefaultDomain = "index.docker.io";

const log::Logger& SystemdLogger() {
  static const log::Logger logger = log::New("systemdutils");
  return logger;
}

// out.Err must be set, since it is dereferenced here.
Error RunFailure(std::string_view what, const std::string& image, const exe::Output& out) {
  return Error::Wrap(*out.Err, Sprintf("Cannot execute '%s' command for image: '%s'; stdout "
                                       "'%s', stderr '%s'",
                                       what, image, out.Stdout, out.Stderr));
}

}  // namespace

std::pair<std::string, std::string> splitDockerDomain(std::string_view name) {
  std::string domain;
  std::string remainder;
  const size_t slash = name.find('/');
  // The part before the first slash is a registry only if it holds a dot or a colon or is
  // "localhost": "localhost:5000/app" splits there, while "team/app" stays whole and gets the
  // default domain.
  if (slash == std::string_view::npos ||
      (name.substr(0, slash).find_first_of(".:") == std::string_view::npos &&
       name.substr(0, slash) != "localhost")) {
    domain = kDefaultDomain;
    remainder = name;
  } else {
    domain = name.substr(0, slash);
    remainder = name.substr(slash + 1);
  }
  // The alias is folded in first so that the next test sees it too: "index.docker.io/app" becomes
  // "docker.io" and "library/app".
  if (domain == kLegacyDefaultDomain) domain = kDefaultDomain;
  if (domain == kDefaultDomain && remainder.find('/') == std::string::npos) {
    remainder = "library/" + remainder;
  }
  return {domain, remainder};
}

Status DockerLogin(const exe::Context& ctx, const DockerLoginParams& params, Duration limit) {
  std::optional<Error> errs;
  for (const auto& auth : params.Auths) {
    SystemdLogger().Infof("Performing 'docker login' command for registry: %s", auth.Registry);
    exe::DockerLogin login;
    login.Config = params.ClientConfigPath;
    login.Registry = auth.Registry;
    login.Username = auth.Username;
    login.Password = auth.Password;
    auto out = ctx.Exec(login, limit);
    // A success does not end the loop: which registry the image needs is not known here, so each
    // record gets its login.
    if (!out.Err) continue;
    SystemdLogger().Warnf("Cannot execute 'docker login' command for registry %s: %v",
                          auth.Registry, *out.Err);
    errs = util::AppendErrors(
        errs, Error::Wrap(*out.Err, Sprintf("Cannot execute 'docker login' command for registry: "
                                            "'%s'; stdout '%s', stderr '%s'",
                                            auth.Registry, out.Stdout, out.Stderr)));
  }
  return util::ToStatus(errs);
}

exe::Output DockerRunWithLogin(const exe::Context& ctx, const exe::DockerRun& run,
                               const DockerLoginParams& params, Duration limit) {
  auto first = ctx.Exec(run, limit);
  if (!first.Err) return first;
  std::optional<Error> errs = RunFailure("docker run", run.Image, first);
  // A failed login is only noted, since the registry that refused may not be the one this image
  // comes from.
  if (auto login = DockerLogin(ctx, params, limit); !login) {
    errs = util::AppendErrors(errs, Error::Wrap(login.error(), "Docker loggin error"));
  }
  auto second = ctx.Exec(run, limit);
  if (!second.Err) return second;
  second.Err = util::AppendErrors(errs, RunFailure("docker run", run.Image, second));
  return second;
}

exe::Output CtrRunWithLogin(const exe::Context& ctx, const exe::CtrRun& run,
                            const DockerLoginParams& params, Duration limit) {
  auto first = ctx.Exec(run, limit);
  if (!first.Err) return first;
  std::optional<Error> errs = RunFailure("ctr run", run.Image, first);

  const std::string domain = splitDockerDomain(run.Image).first;
  // Adds a failed pull to errs, captured by reference, and tells the loop below whether to stop.
  auto pull = [&](const std::string& cred) {
    exe::CtrPull p;
    p.Image = run.Image;
    p.Namespace = run.Namespace;
    p.Cred = cred;
    p.CopyStreams = true;
    auto out = ctx.Exec(p, limit);
    if (out.Err) errs = util::AppendErrors(errs, RunFailure("ctr pull", run.Image, out));
    return !out.Err;
  };
  bool fitted = false;
  for (const auto& auth : params.Auths) {
    if (auth.Registry != domain && !auth.Registry.empty() && auth.Registry != "*") continue;
    // Set before the pull, so that failed credentials do not lead to a pull without any.
    fitted = true;
    if (pull(auth.Username + ":" + auth.Password)) break;
  }
  if (!fitted) pull("");

  auto second = ctx.Exec(run, limit);
  if (!second.Err) return second;
  second.Err = util::AppendErrors(errs, RunFailure("ctr run", run.Image, second));
  return second;
}

exe::CtrRun CtrRunFromDockerRun(const exe::DockerRun& run) {
  exe::CtrRun ctr;
  ctr.AutoRm = run.AutoRm;
  ctr.Privileged = run.Privileged;
  ctr.Namespace = "k8s.io";
  ctr.Image = run.Image;
  ctr.RunCmd = run.RunCmd;
  if (run.Network == "host") ctr.Options.push_back("--net-host");
  for (size_t i = 0; i < run.Options.size(); ++i) {
    // The inner ++i consumes the option's value; an option in last place has none and is passed on
    // as it is.
    if (run.Options[i] == "-e" && i + 1 < run.Options.size()) {
      ctr.Options.push_back("--env");
      ctr.Options.push_back(run.Options[++i]);
    } else if (run.Options[i] == "--entrypoint" && i + 1 < run.Options.size()) {
      // ctr's command replaces the image's entrypoint and command alike.
      ctr.RunCmd.insert(ctr.RunCmd.begin(), run.Options[++i]);
    } else {
      ctr.Options.push_back(run.Options[i]);
    }
  }
  // host:container[:options]; the SELinux relabel options have no
  // counterpart in a plain bind mount.
  for (const std::string& volume : run.Volume) {
    // With no colon, first is npos, so src is the whole text and dst stays equal to it.
    const size_t first = volume.find(':');
    const std::string src = volume.substr(0, first);
    std::string dst = src;
    bool readOnly = false;
    if (first != std::string::npos) {
      const size_t second = volume.find(':', first + 1);
      // For "/h:/c:Z,ro" the colons are at 2 and 5, so two characters, "/c", are taken; without a
      // second colon npos takes the rest.
      dst = volume.substr(first + 1, second == std::string::npos ? second : second - first - 1);
      if (second != std::string::npos) {
        // The added commas make "ro" match as a whole word, at either end of the list too.
        const std::string opts = "," + volume.substr(second + 1) + ",";
        readOnly = opts.find(",ro,") != std::string::npos;
      }
    }
    ctr.Mount.push_back("type=bind,src=" + src + ",dst=" + dst +
                        ",options=rbind:" + (readOnly ? "ro" : "rw"));
  }
  return ctr;
}

}  // namespace nuvra::utils
