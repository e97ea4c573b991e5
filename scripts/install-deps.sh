#!/usr/bin/env bash
# Installs every Debian package that building, running and testing nuvra needs.
# Idempotent: when everything is present it does nothing and prints nothing.
set -euo pipefail

packages=(
  # build and tests
  cmake ninja-build g++ pkg-config git
  # the fuzz targets' build (scripts/fuzz.sh): clang 16 with libFuzzer and its sanitizers
  clang-16 libclang-rt-16-dev llvm-16 ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libraries
  libfmt-dev libyaml-cpp-dev nlohmann-json3-dev libtomlplusplus-dev
  libssl-dev libcurl4-openssl-dev libboost-dev libarchive-dev
  libsystemd-dev libre2-dev libpugixml-dev libmnl-dev uuid-dev libcrypt-dev
  # the tests' loopback fakes
  libcpp-httplib-dev
  # outside tools the tests use
  openssl tar gzip coreutils procps util-linux iproute2 python3 python3-yaml jq
  prometheus python3-prometheus-client wrk chrony
  # a real etcd for the certificate tests
  etcd-server etcd-client
  # the secret-store benchmark's reference server
  nginx
  # a private message bus and unit-file checks for the service-manager tests
  dbus-daemon systemd
  # the container runtimes the configuration writers are tested against
  containerd docker.io
  # the static busybox the runtime tests build their local test image from
  busybox-static
  # the local API proxy's configuration is checked with the real haproxy
  haproxy
  # what the host files are checked with: repository keys, log rotation,
  # the format-and-mount script's disk probes and file systems
  gpg logrotate file e2fsprogs
  # the end-to-end cluster: Debian's Kubernetes source built with Debian's Go
  # (scripts/build-kubernetes.sh) and the CNI plugins the kubelet is given
  golang-go dpkg-dev containernetworking-plugins
  # the agent refuses to start without socat (the kubelet's port forwarding)
  socat
)
# kubectl for the Kubernetes API tests; Debian's package would clash with one already installed
command -v kubectl >/dev/null 2>&1 || packages+=(kubernetes-client)
# node and npm for the tests' npm packages; a Node.js already installed is kept
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi

  export DEBIAN_FRONTEND=noninteractive
  # Tests start the daemons they need on private paths; a package's install
  # must not start its service on the host.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The tests' npm packages (testing/npm), outside the source tree in a
# directory named after the lock file's digest, which testing/kube-schema's
# build names too. Installed into a temporary directory and renamed into
# place, so that a checkout running this at the same time never sees half.
npm_lock="$(dirname "$0")/../testing/npm/package-lock.json"
npm_dir="/var/cache/nuvra/npm/$(sha256sum "$npm_lock" | cut -c1-16)"
if [ ! -d "$npm_dir/node_modules" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing npm packages in $npm_dir; run as root" >&2
    exit 1
  fi
  mkdir -p "$(dirname "$npm_dir")"
  npm_tmp="$(mktemp -d "$(dirname "$npm_dir")/.install.XXXXXX")"
  cp "$(dirname "$npm_lock")/package.json" "$npm_lock" "$npm_tmp/"
  if ! (cd "$npm_tmp" && npm ci --no-audit --no-fund --loglevel=error >/dev/null); then
    rm -rf "$npm_tmp"
    echo "install-deps: installing the npm packages of testing/npm failed" >&2
    exit 1
  fi
  chmod 755 "$npm_tmp"
  # Another checkout may have put the same packages there first.
  mv -T "$npm_tmp" "$npm_dir" 2>/dev/null || rm -rf "$npm_tmp"
  if [ ! -d "$npm_dir/node_modules" ]; then
    echo "install-deps: $npm_dir holds no node_modules; remove it and run again" >&2
    exit 1
  fi
fi
