#!/usr/bin/env bash
# Installs the Debian packages that building and testing relay-server need.
# Only missing packages are installed; a machine that has them all is left alone.
# Extra package names may be given as arguments (the benchmarks pass theirs).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev          # Asio with C++20 coroutines
  libcurl4-openssl-dev      # HTTP/HTTPS client (OpenSSL, nghttp2)
  nlohmann-json3-dev        # JSON
  libfmt-dev                # formatting of log lines
  zlib1g-dev                # CRC-32
  libc-ares-dev             # cluster peer discovery (SRV, A/AAAA, /etc/hosts)
  libgtest-dev libgmock-dev # tests
  libssl-dev openssl        # constant-time compare; tests make their own CA
  nghttp2-server            # tests: a local HTTP/2 server
  clang libclang-rt-14-dev  # fuzzing and sanitizer runtimes
  libbpf-dev bpftool        # the forwarding-in-the-kernel experiment (bench/sockmap), built with clang
  clang-format
  procps                    # ps, used by process tests
  # The Debian package (scripts/dev package); cpack itself comes with cmake,
  # strip and objcopy with build-essential, gzip and tar are essential.
  scdoc                     # its man pages
  file                      # cpack finds the executables among its files
  dpkg-dev                  # dpkg-shlibdeps computes its library dependencies
  # The package test; chroot, flock and dpkg-deb are essential, ss comes with
  # iproute2 below.
  debootstrap               # a throwaway Debian root
  systemd                   # systemd-analyze checks the unit
  mount                     # /proc in the root
  iproute2 util-linux       # ip, unshare: the run-command check runs in its own network namespace
  prometheus                # promtool, which checks the metrics text in a test
  dnsmasq-base              # tests: a loopback DNS server for cluster discovery
  haproxy                   # tests: a load balancer that sends PROXY headers (run in the foreground, never as a service)
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
