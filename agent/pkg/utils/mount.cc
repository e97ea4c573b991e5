/*
 * Lists the mounts at and below a directory with findmnt, then runs one umount for each, so that
 * inner mounts go before outer ones.
 */
#include "agent/pkg/utils/mount.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "agent/pkg/utils/strings.h"
#include "common/pkg/util/errors.h"

namespace nuvra::utils {

Status RecursiveUnmount(const exe::Context& ctx, const std::string& dir) {
  exe::Bash list;
  // Quoted because the script goes through a shell, where a space in the path would split it in
  // two.
  list.Script = "findmnt --list -o TARGET --noheadings --submounts " + QuoteArgumentForShell(dir);
  auto out = ctx.ExecuteWithTimeout(list, ctx.executeTimeout());
  if (out.Err) return std::unexpected(*out.Err);

  std::vector<std::string> targets;
  size_t start = 0;
  const std::string& text = out.Stdout;
  // Output "/m\n/m/a\n" gives "/m", "/m/a" and an empty last piece, which the unmount loop skips.
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    targets.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Descending byte order puts every mount point before those that contain it.
  std::sort(targets.begin(), targets.end(), std::greater<>());

  std::optional<Error> errs;
  for (const auto& target : targets) {
    if (target.empty()) continue;
    exe::Bash umount;
    umount.Script = "umount -f " + QuoteArgumentForShell(target);
    auto res = ctx.ExecuteWithTimeout(umount, ctx.executeTimeout());
    if (res.Err) errs = util::AppendErrors(errs, *res.Err);
  }
  return util::ToStatus(errs);
}

}  // namespace nuvra::utils
