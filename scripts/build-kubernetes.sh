#!/usr/bin/env bash
# Builds the Kubernetes components that the end-to-end test and the
# demonstration cluster run, from Debian's own "kubernetes" source package
# (1.20.2, with Debian's patches) and Debian's Go, and the local container
# images the node runs (the control plane, kube-proxy, kubectl and the
# add-on manager, etcd, the workers' API proxy, the pause container, a
# shell image and a stand-in for the product's certificate updater), each
# made from scratch, the program (Debian's own for etcd and haproxy, with
# their libraries) and the static busybox, running as the user of the image
# it stands for. Nothing is pulled from a registry.
#
# Everything lands once in a cache directory outside the source tree and is
# reused from there: a second run only prints the directory. The binaries
# are built with `go build` of just the commands needed (about 7 minutes of
# an 8-core machine shared with other work), not the tree's full make. The source is
# fetched through a private apt configuration of its own (its own source
# list with a deb-src line, state and cache directories), so /etc/apt is
# never touched.
#
#   scripts/build-kubernetes.sh            build when missing, print the cache directory
#   NUVRA_KUBERNETES_CACHE=DIR ...         another cache directory
#
# The cache holds:
#   bin/        kube-apiserver kube-controller-manager kube-scheduler kubelet kube-proxy kubectl
#   images/     NAME.tar image archives for "ctr images import"; list: NAME REFERENCE
#   kubernetes-node-linux-amd64.tar.gz     the kubelet and kubectl as the release archive lays them out
set -euo pipefail

version=1.20.2
# The suffix changes whenever what is built changes.
cache="${NUVRA_KUBERNETES_CACHE:-/var/cache/nuvra/kubernetes-$version-2}"
commands=(kube-apiserver kube-controller-manager kube-scheduler kubelet kube-proxy kubectl)
registry=nuvra.local

log() { echo "build-kubernetes: $*" >&2; }
die() { log "$*"; exit 1; }

images=(kube-apiserver kube-controller-manager kube-scheduler kubectl kube-proxy etcd pause
  addon-manager haproxy scripting cert-updater)
# Changes whenever the images change; the binaries are kept then.
images_recipe=4

binariesBuilt() {
  local c
  for c in "${commands[@]}"; do [ -x "$cache/bin/$c" ] || return 1; done
  [ -f "$cache/kubernetes-node-linux-amd64.tar.gz" ]
}

imagesMade() {
  local i
  for i in "${images[@]}"; do
    [ -f "$cache/images/$i.tar" ] && grep -q "^$i " "$cache/images/list" 2>/dev/null || return 1
  done
  [ "$(cat "$cache/images/recipe" 2>/dev/null)" = "$images_recipe" ]
}

if binariesBuilt && imagesMade; then
  echo "$cache"
  exit 0
fi

for tool in go dpkg-source apt-get gcc tar sha256sum flock ldd; do
  command -v "$tool" >/dev/null 2>&1 || die "missing $tool (scripts/install-deps.sh installs it)"
done
[ -x /bin/busybox ] || die "missing /bin/busybox (busybox-static)"
[ -x /usr/sbin/haproxy ] || die "missing /usr/sbin/haproxy (haproxy)"
for tool in /usr/bin/etcd /usr/bin/etcdctl; do
  [ -x "$tool" ] || die "missing $tool (etcd-server, etcd-client)"
done

mkdir -p "$(dirname "$cache")"
# Two checkouts building at once: the second waits and then reuses.
exec 9>"$cache.lock"
flock 9
if binariesBuilt && imagesMade; then
  echo "$cache"
  exit 0
fi

work="$(mktemp -d "$(dirname "$cache")/.kubernetes-build.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The binaries from the source package, into $work/out.
buildBinaries() {
  # The source, through apt's own verification of the Debian archive.
  apt_opts=(
    -o "Dir::Etc::SourceList=$work/apt/sources.list"
    -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
    -o "Dir::Etc::Preferences=$work/apt/preferences"
    -o "Dir::Etc::PreferencesParts=$work/apt/preferences.d"
    -o "Dir::State=$work/apt/state"
    -o "Dir::Cache=$work/apt/cache"
    -o "APT::Sandbox::User=root"
  )
  mkdir -p "$work/apt/sources.list.d" "$work/apt/preferences.d" \
    "$work/apt/state/lists/partial" "$work/apt/cache/archives/partial"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
    "http://deb.debian.org/debian bookworm main" >"$work/apt/sources.list"
  log "fetching Debian's kubernetes source"
  apt-get -qq "${apt_opts[@]}" update >/dev/null
  mkdir -p "$work/src"
  (cd "$work/src" && apt-get -qq "${apt_opts[@]}" source kubernetes >/dev/null 2>"$work/source.log") ||
    { cat "$work/source.log" >&2; die "apt-get source kubernetes failed"; }
  tree="$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'kubernetes-*' | head -n1)"
  [ -n "$tree" ] && [ -f "$tree/go.mod" ] || die "no kubernetes source tree in $work/src"
  # dpkg-source applies the quilt series on unpacking; check that it did.
  if [ -f "$tree/debian/patches/series" ]; then
    while read -r patch; do
      case "$patch" in ''|'#'*) continue ;; esac
      grep -qxF "$patch" "$tree/.pc/applied-patches" 2>/dev/null ||
        die "Debian patch $patch was not applied"
    done <"$tree/debian/patches/series"
  fi

  # The vendored reflect2 1.0.1 calls reflect.mapiterinit with the signature
  # it had before Go 1.18; with Debian's Go the API server then crashes
  # ("unexpected fault address") the first time it encodes a map with sorted
  # keys. The change below is reflect2 1.0.2's fix.
  python3 - "$tree/vendor/github.com/modern-go/reflect2" <<'PY' || die "patching reflect2 failed"
import sys
d = sys.argv[1]
def edit(name, old, new):
    p = d + "/" + name
    s = open(p).read()
    if old not in s:
        sys.exit("reflect2: %s has not the expected text" % name)
    open(p, "w").write(s.replace(old, new))
edit("unsafe_link.go",
     "func mapiterinit(rtype unsafe.Pointer, m unsafe.Pointer) *hiter",
     "func mapiterinit(rtype unsafe.Pointer, m unsafe.Pointer, it *hiter)")
edit("unsafe_link.go",
     "\t// rest fields are ignored\n",
     "\tt           unsafe.Pointer\n\th           unsafe.Pointer\n\tbuckets     unsafe.Pointer\n"
     "\tbptr        unsafe.Pointer\n\toverflow    *[]unsafe.Pointer\n"
     "\toldoverflow *[]unsafe.Pointer\n\tstartBucket uintptr\n\toffset      uint8\n"
     "\twrapped     bool\n\tB           uint8\n\ti           uint8\n\tbucket      uintptr\n"
     "\tcheckBucket uintptr\n")
edit("unsafe_map.go",
     "\treturn &UnsafeMapIterator{\n\t\thiter:      mapiterinit(type2.rtype, *(*unsafe.Pointer)(obj)),",
     "\tvar it hiter\n\tmapiterinit(type2.rtype, *(*unsafe.Pointer)(obj), &it)\n"
     "\treturn &UnsafeMapIterator{\n\t\thiter:      &it,")
PY

  # Only the commands needed, without the tree's make and code generation.
  log "building ${commands[*]} (go $(go env GOVERSION))"
  build_date="$(date -u -d "@${SOURCE_DATE_EPOCH:-$(stat -c %Y "$tree/go.mod")}" +%Y-%m-%dT%H:%M:%SZ)"
  ldflags="-s -w"
  # The tree builds in GOPATH mode, as its own hack/ scripts do; the version
  # variables sit under the vendor directory then.
  for pkg in k8s.io/client-go/pkg/version k8s.io/component-base/version; do
    pkg="k8s.io/kubernetes/vendor/$pkg"
    ldflags+=" -X $pkg.gitVersion=v$version -X $pkg.gitMajor=1 -X $pkg.gitMinor=20"
    ldflags+=" -X $pkg.gitTreeState=clean -X $pkg.buildDate=$build_date"
  done
  pkgs=()
  for c in "${commands[@]}"; do pkgs+=("k8s.io/kubernetes/cmd/$c"); done
  mkdir -p "$work/out/bin" "$work/gopath/src/k8s.io"
  ln -s "$tree" "$work/gopath/src/k8s.io/kubernetes"
  export CGO_ENABLED=0 GOPROXY=off GOFLAGS= GO111MODULE=off GOCACHE="$work/gocache" GOPATH="$work/gopath"
  start=$SECONDS
  cd "$work/gopath/src/k8s.io/kubernetes"
  # The one generated file that the source package lacks: the API server's
  # OpenAPI definitions, generated for the packages that ask for them, as the
  # tree's own make rules do (without the rest of its code generation).
  nice -n 10 go build -o "$work/tools/openapi-gen" ./vendor/k8s.io/kube-openapi/cmd/openapi-gen ||
    die "building openapi-gen failed"
  openapi_dirs="$(find -H . \( -path './_*' -o -path './.*' -o -path ./vendor -o -path ./debian \) -prune \
      -o -type f -name '*.go' -print |
    sed 's|^./staging/src|vendor|; s|^./||' |
    xargs grep --color=never -l '^// *+k8s:openapi-gen=' |
    sed 's|/[^/]*$||' | LC_ALL=C sort -u |
    grep -v -e '^vendor/k8s.io/code-generator/' -e '^vendor/k8s.io/sample-apiserver/' |
    sed 's|^|k8s.io/kubernetes/|' | paste -sd, -)"
  [ -n "$openapi_dirs" ] || die "no packages ask for OpenAPI definitions"
  nice -n 10 "$work/tools/openapi-gen" --logtostderr -i "$openapi_dirs" \
    -p k8s.io/kubernetes/pkg/generated/openapi -O zz_generated.openapi \
    -h vendor/k8s.io/code-generator/hack/boilerplate.go.txt -r "$work/openapi-violations.report" \
    >"$work/openapi-gen.log" 2>&1 || { tail -20 "$work/openapi-gen.log" >&2; die "openapi-gen failed"; }
  log "generated the OpenAPI definitions in $((SECONDS - start)) s"
  nice -n 10 go build -trimpath -tags selinux,notest -ldflags "$ldflags" \
    -o "$work/out/bin/" "${pkgs[@]}" || die "go build failed"
  cd /
  log "built in $((SECONDS - start)) s"
  rm -rf "$work/gocache" "$work/gopath"

  # The kubelet and kubectl as the release's node archive lays them out.
  mkdir -p "$work/node/kubernetes/node/bin"
  cp "$work/out/bin/kubelet" "$work/out/bin/kubectl" "$work/node/kubernetes/node/bin/"
  tar --numeric-owner --owner=0 --group=0 -C "$work/node" -czf \
    "$work/out/kubernetes-node-linux-amd64.tar.gz" kubernetes
}

if ! binariesBuilt; then
  buildBinaries
  mkdir -p "$cache"
  rm -rf "$cache/bin.old"
  [ -d "$cache/bin" ] && mv "$cache/bin" "$cache/bin.old"
  mv "$work/out/bin" "$cache/bin"
  rm -rf "$cache/bin.old"
  mv "$work/out/kubernetes-node-linux-amd64.tar.gz" "$cache/"
fi

# --- local images ---
# copyWithLibs ROOT FILE...: the files and the shared libraries they load,
# at their own paths.
copyWithLibs() {
  local root="$1" f lib
  shift
  for f in "$@"; do
    f="$(readlink -f "$f")"
    mkdir -p "$root$(dirname "$f")"
    cp -L "$f" "$root$f"
    for lib in $(ldd "$f" 2>/dev/null | grep -o '/[^ ]*' || true); do
      mkdir -p "$root$(dirname "$lib")"
      [ -e "$root$lib" ] || cp -L "$lib" "$root$lib"
    done
  done
}

# makeImage NAME REFERENCE ROOTDIR [COMMAND [USER [ENTRYPOINT]]]: an image
# archive that "ctr images import" and "docker load" both read, with busybox
# and its applets under /bin, running COMMAND (or, when ENTRYPOINT is given,
# ENTRYPOINT with the pod's arguments) as USER (a uid; root when empty).
makeImage() {
  local name="$1" ref="$2" root="$3" cmd="${4:-/bin/sh}" user="${5:-}" entry="${6:-}"
  local d="$work/image-$1" a layer config run
  run="\"Cmd\":[\"$cmd\"]"
  [ -n "$entry" ] && run="\"Entrypoint\":[\"$entry\"]"
  mkdir -p "$root/bin" "$root/tmp" "$root/etc"
  chmod 1777 "$root/tmp"
  cp /bin/busybox "$root/bin/busybox"
  for a in $("$root/bin/busybox" --list); do
    [ -e "$root/bin/$a" ] || ln -s busybox "$root/bin/$a"
  done
  [ -e "$root/etc/passwd" ] || echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
  [ -e "$root/etc/group" ] || echo 'root:x:0:' >"$root/etc/group"
  [ -e "$root/etc/nsswitch.conf" ] || echo 'hosts: files dns' >"$root/etc/nsswitch.conf"
  mkdir -p "$d"
  tar --numeric-owner --owner=0 --group=0 --sort=name --mtime=@0 -C "$root" -cf "$d/layer.tar" .
  layer="$(sha256sum "$d/layer.tar" | cut -d' ' -f1)"
  printf '{"architecture":"amd64","os":"linux","config":{"User":"%s",%s,"Env":["PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]},"rootfs":{"type":"layers","diff_ids":["sha256:%s"]}}' \
    "$user" "$run" "$layer" >"$d/config.json"
  config="$(sha256sum "$d/config.json" | cut -d' ' -f1)"
  mv "$d/config.json" "$d/$config.json"
  printf '[{"Config":"%s.json","RepoTags":["%s"],"Layers":["layer.tar"]}]' "$config" "$ref" \
    >"$d/manifest.json"
  tar -C "$d" -cf "$work/out/images/$name.tar" manifest.json "$config.json" layer.tar
  echo "$name $ref" >>"$work/out/images/list"
}

log "making images"
mkdir -p "$work/out/images"
: >"$work/out/images/list"
for c in kube-apiserver kube-controller-manager kube-scheduler; do
  mkdir -p "$work/root-$c/usr/local/bin"
  cp "$cache/bin/$c" "$work/root-$c/usr/local/bin/"
  makeImage "$c" "$registry/$c:v$version" "$work/root-$c"
done
# The public kubectl image that nodes use from Kubernetes 1.19 on runs as
# the unprivileged uid 1001, and so does its stand-in: a pod that mounts a
# file only root may read cannot read it here either.
mkdir -p "$work/root-kubectl/usr/local/bin" "$work/root-kubectl/etc"
cp "$cache/bin/kubectl" "$work/root-kubectl/usr/local/bin/"
printf 'root:x:0:0:root:/root:/bin/sh\nkubectl:x:1001:0::/:/bin/sh\n' >"$work/root-kubectl/etc/passwd"
printf 'root:x:0:\n' >"$work/root-kubectl/etc/group"
makeImage kubectl "$registry/kubectl:v$version" "$work/root-kubectl" /bin/sh 1001

# kube-proxy programs the node's packet filter with the iptables tools.
mkdir -p "$work/root-kube-proxy/usr/local/bin"
cp "$cache/bin/kube-proxy" "$work/root-kube-proxy/usr/local/bin/"
for t in iptables-legacy iptables-legacy-save iptables-legacy-restore \
  ip6tables-legacy ip6tables-legacy-save ip6tables-legacy-restore; do
  [ -e "/usr/sbin/$t" ] && copyWithLibs "$work/root-kube-proxy" "/usr/sbin/$t"
done
if [ -e /usr/sbin/xtables-legacy-multi ]; then
  for t in iptables iptables-save iptables-restore ip6tables ip6tables-save ip6tables-restore; do
    ln -sf xtables-legacy-multi "$work/root-kube-proxy/usr/sbin/$t"
  done
  [ -d /usr/lib/x86_64-linux-gnu/xtables ] &&
    copyWithLibs "$work/root-kube-proxy" /usr/lib/x86_64-linux-gnu/xtables/*.so
fi
makeImage kube-proxy "$registry/kube-proxy:v$version" "$work/root-kube-proxy"

etcd_version="$(/usr/bin/etcd --version | sed -n 's/^etcd Version: //p')"
mkdir -p "$work/root-etcd/usr/local/bin"
copyWithLibs "$work/root-etcd" /usr/bin/etcd /usr/bin/etcdctl
ln -s /usr/bin/etcd "$work/root-etcd/usr/local/bin/etcd"
ln -s /usr/bin/etcdctl "$work/root-etcd/usr/local/bin/etcdctl"
makeImage etcd "$registry/etcd:$etcd_version" "$work/root-etcd"

# The sandbox's pause: waits for signals and reaps orphans, as PID 1 must.
cat >"$work/pause.c" <<'PAUSE'
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
static void quit(int sig) { _exit(sig == SIGINT || sig == SIGTERM ? 0 : 2); }
static void reap(int sig) { (void)sig; while (waitpid(-1, NULL, WNOHANG) > 0) {} }
int main(void) {
  struct sigaction q = {.sa_handler = quit}, r = {.sa_handler = reap, .sa_flags = SA_NOCLDSTOP};
  sigaction(SIGINT, &q, NULL);
  sigaction(SIGTERM, &q, NULL);
  sigaction(SIGCHLD, &r, NULL);
  for (;;) pause();
}
PAUSE
mkdir -p "$work/root-pause"
gcc -static -O2 -o "$work/root-pause/pause" "$work/pause.c"
makeImage pause "$registry/pause:3.1" "$work/root-pause" /pause

# The add-on manager: applies every add-on under $ADDON_PATH and prunes
# those of its own that were removed, again and again.
mkdir -p "$work/root-addon-manager/usr/local/bin"
cp "$cache/bin/kubectl" "$work/root-addon-manager/usr/local/bin/"
cat >"$work/root-addon-manager/usr/local/bin/kube-addons.sh" <<'ADDONS'
#!/bin/sh
# Applies the add-on directory until stopped; an add-on deleted from the
# directory is pruned by its "addonmanager.kubernetes.io/mode" label.
: "${ADDON_PATH:=/etc/kubernetes/addons}"
: "${ADDON_PERIOD:=10}"
trap 'exit 0' TERM INT
while :; do
  if [ -n "$(ls -A "$ADDON_PATH" 2>/dev/null)" ]; then
    kubectl $KUBECTL_OPTS apply --recursive -f "$ADDON_PATH" \
      --prune -l addonmanager.kubernetes.io/mode=Reconcile 2>&1 | grep -v unchanged
  fi
  sleep "$ADDON_PERIOD" & wait $!
done
ADDONS
chmod 755 "$work/root-addon-manager/usr/local/bin/kube-addons.sh"
makeImage addon-manager "$registry/kube-addon-manager:v9.0.2" "$work/root-addon-manager" \
  /usr/local/bin/kube-addons.sh

# The workers' local proxy to the API servers: Debian's haproxy.
mkdir -p "$work/root-haproxy/usr/local/etc/haproxy" "$work/root-haproxy/usr/local/bin" \
  "$work/root-haproxy/run" "$work/root-haproxy/var/lib/haproxy" "$work/root-haproxy/etc"
copyWithLibs "$work/root-haproxy" /usr/sbin/haproxy
# haproxy wants twice its maxconn in open files and refuses to start when it
# cannot raise its limit that far. Where the hard limit is lower and cannot
# be raised (no CAP_SYS_RESOURCE, as on the machines that run the tests),
# the connection limit is lowered to what the hard limit holds.
cat >"$work/root-haproxy/usr/local/bin/haproxy" <<'HAPROXY'
#!/bin/sh
hard="$(ulimit -Hn)"
if [ "$hard" != unlimited ] && [ "$hard" -lt 40100 ]; then
  echo "haproxy: at most $(((hard - 100) / 2)) connections: the open file limit is $hard" >&2
  exec /usr/sbin/haproxy -n "$(((hard - 100) / 2))" "$@"
fi
exec /usr/sbin/haproxy "$@"
HAPROXY
chmod 755 "$work/root-haproxy/usr/local/bin/haproxy"
printf 'root:x:0:0:root:/root:/bin/sh\nhaproxy:x:99:99::/var/lib/haproxy:/bin/false\n' \
  >"$work/root-haproxy/etc/passwd"
printf 'root:x:0:\nhaproxy:x:99:\n' >"$work/root-haproxy/etc/group"
haproxy_version="$(/usr/sbin/haproxy -v | sed -n '1s/^HAProxy version \([0-9.]*\).*/\1/p')"
makeImage haproxy "$registry/haproxy:$haproxy_version" "$work/root-haproxy"

# Small shell jobs of the node (the node name reporter): busybox alone.
mkdir -p "$work/root-scripting"
makeImage scripting "$registry/scripting:busybox" "$work/root-scripting"

# The product's certificate updater, which nothing here builds: a stand-in
# that takes the real one's flags, checks once a wait period that the
# kubeconfig it is given can be read, and ends (so that its pod is not
# ready) when it cannot.
mkdir -p "$work/root-cert-updater/usr/local/bin"
cat >"$work/root-cert-updater/usr/local/bin/cert-updater" <<'UPDATER'
#!/bin/sh
period=300 endpoint="" kubeconfig=""
for a in "$@"; do
  case "$a" in
    -update-wait-period=*) period="${a#*=}" ;;
    -kube-endpoint=*) endpoint="${a#*=}" ;;
    -kube-config-path=*) kubeconfig="${a#*=}" ;;
    *) echo "cert-updater: unknown flag $a" >&2; exit 2 ;;
  esac
done
case "$period" in
  *h) period=$((${period%h} * 3600)) ;;
  *m) period=$((${period%m} * 60)) ;;
  *s) period="${period%s}" ;;
esac
[ -n "$endpoint" ] && [ -n "$kubeconfig" ] || { echo "cert-updater: -kube-endpoint and -kube-config-path are needed" >&2; exit 2; }
trap 'exit 0' TERM INT
while :; do
  grep -q '^kind: Config' "$kubeconfig" || { echo "cert-updater: cannot read $kubeconfig" >&2; exit 1; }
  echo "cert-updater: $kubeconfig readable, would update the certificates through $endpoint"
  sleep "$period" & wait $!
done
UPDATER
chmod 755 "$work/root-cert-updater/usr/local/bin/cert-updater"
makeImage cert-updater "$registry/cert-updater:stand-in" "$work/root-cert-updater" "" "" \
  /usr/local/bin/cert-updater

echo "$images_recipe" >"$work/out/images/recipe"
rm -rf "$cache/images.old"
[ -d "$cache/images" ] && mv "$cache/images" "$cache/images.old"
mv "$work/out/images" "$cache/images"
rm -rf "$cache/images.old"
log "done: $cache"
echo "$cache"
