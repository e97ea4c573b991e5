#pragma once

#include <sys/utsname.h>

#include <cstdlib>
#include <string>

#include "testing/testutil/temp_dir.h"

namespace nuvra::testutil {

// A container image built from the host's static busybox (Debian's
// busybox-static), as an image archive that both "docker load" and
// "ctr images import" read: one layer with /bin/busybox and the applets
// sh and echo, tagged reference. No registry is involved. With extraRoot,
// the image also holds that directory's tree and every busybox applet.
class BusyboxImage {
 public:
  explicit BusyboxImage(const std::string& reference, const std::string& extraRoot = "") {
    struct utsname host {};
    ::uname(&host);
    std::string arch = host.machine;
    if (arch == "x86_64") arch = "amd64";
    if (arch == "aarch64") arch = "arm64";
    const std::string script =
        "set -e; cd '" + dir_.path() +
        "'; mkdir -p rootfs/bin; cp /bin/busybox rootfs/bin/busybox; "
        "ln -s busybox rootfs/bin/sh; ln -s busybox rootfs/bin/echo; " +
        (extraRoot.empty()
             ? std::string("tar --numeric-owner --owner=0 --group=0 -C rootfs -cf layer.tar bin; ")
             : "cp -a '" + extraRoot +
                   "'/. rootfs/; for a in $(rootfs/bin/busybox --list); do "
                   "[ -e rootfs/bin/$a ] || ln -s busybox rootfs/bin/$a; done; "
                   "tar --numeric-owner --owner=0 --group=0 -C rootfs -cf layer.tar .; ") +
        "L=$(sha256sum layer.tar | cut -d' ' -f1); "
        "printf '{\"architecture\":\"" +
        arch +
        "\",\"os\":\"linux\",\"config\":{\"Cmd\":[\"/bin/sh\"],\"Env\":[\"PATH=/bin\"]},"
        "\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[\"sha256:%s\"]}}' \"$L\" > config.json; "
        "C=$(sha256sum config.json | cut -d' ' -f1); mv config.json \"$C.json\"; "
        "printf '[{\"Config\":\"%s.json\",\"RepoTags\":[\"" +
        reference +
        "\"],\"Layers\":[\"layer.tar\"]}]' \"$C\" > manifest.json; "
        "tar -cf image.tar manifest.json \"$C.json\" layer.tar";
    ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }

  // False when /bin/busybox is missing or a tool failed.
  bool ok() const { return ok_; }
  std::string Archive() const { return dir_ / "image.tar"; }

 private:
  TempDir dir_{"nuvra-busybox"};
  bool ok_ = false;
};

}  // namespace nuvra::testutil
