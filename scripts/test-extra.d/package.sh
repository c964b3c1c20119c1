#!/usr/bin/env bash
# The Debian package in a throwaway Debian 12 root: build it, check its
# systemd unit, install it, install it again over itself, serve a pair with
# the installed relay-server and relay-cat on loopback, remove it, purge it,
# and check what is left at each step; install it once more and purge it over
# what a service user could leave in its work directory. Then, in another
# copy of the root standing for a fresh machine, scripts/setup.sh must bring
# every command the README's commands call, and scripts/dev package must work.
#
# The pristine root (debootstrap, minbase with systemd and logrotate, whose
# checks need a whole system to look at) is made once and kept as a tarball in
# build/debootstrap; every run unpacks a fresh copy of it.
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS

if [[ $(id -u) -ne 0 ]]; then
  echo "package test: needs root for chroot and mount; skipped"
  exit 0
fi

# The archive this machine installs from.
mirror=$(sed -n 's/^URIs: *//p; s/^deb \(http[^ ]*\) bookworm .*/\1/p' \
  /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null | grep -m1 '/debian/*$' || true)
mirror=${mirror:-http://deb.debian.org/debian}

cache=build/debootstrap/bookworm-minbase.tar
root=build/package-test/root
fresh=build/package-test/fresh

fail() {
  echo "package test FAILED: $*" >&2
  exit 1
}

in_root() { chroot "$root" "$@"; }

cleanup() {
  if [[ -n ${server_pid:-} ]]; then kill "$server_pid" 2>/dev/null || true; fi
  local dir
  for dir in "$root" "$fresh"; do
    if mountpoint -q "$dir/proc"; then umount "$dir/proc"; fi
  done
}
trap cleanup EXIT

make_cache() {
  local tmp=build/debootstrap/root.tmp
  mkdir -p build/debootstrap
  exec {lock}>build/debootstrap/lock
  flock "$lock"  # a root being prepared in the background is waited for
  if [[ -f $cache ]]; then
    exec {lock}>&-
    return
  fi
  rm -rf "$tmp"
  mkdir -p "$tmp"
  echo "package test: debootstrap bookworm minbase from $mirror (once; cached in $cache)"
  debootstrap --variant=minbase --include="systemd,logrotate,$(dependencies | paste -sd,)" \
    bookworm "$tmp" "$mirror" \
    >build/debootstrap/debootstrap.log 2>&1 ||
    fail "debootstrap (see build/debootstrap/debootstrap.log)"
  tar -C "$tmp" --numeric-owner -cf "$cache.tmp" .
  mv "$cache.tmp" "$cache"
  rm -rf "$tmp"
  exec {lock}>&-
}

unpack_root() {  # <directory>
  local dir=$1
  [[ -f $cache ]] || make_cache
  if mountpoint -q "$dir/proc"; then umount "$dir/proc"; fi
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -C "$dir" --numeric-owner -xpf "$cache"
  mount -t proc proc "$dir/proc"
}

# The packages the package depends on are in the cached root; when they
# change, the new ones come from the archive and the cache is updated. A root
# prepared before the package exists starts from the libraries it links today.
dependencies() {
  if [[ -z ${deb:-} ]]; then
    printf '%s\n' passwd libc6 libstdc++6 libcurl4 libc-ares2 libfmt9 zlib1g
    return
  fi
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g'
}

ensure_dependencies() {
  local dep missing=()
  for dep in $(dependencies); do
    in_root dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$dep")
  done
  ((${#missing[@]} > 0)) || return 0
  echo "package test: adding ${missing[*]} to the cached root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  { in_root apt-get update -q && in_root apt-get install -y -q --no-install-recommends "${missing[@]}"; } \
    >build/package-test/dependencies.log 2>&1 ||
    fail "installing the dependencies (see build/package-test/dependencies.log)"
  in_root apt-get clean
  umount "$root/proc"
  tar -C "$root" --numeric-owner -cf "$cache.tmp" .
  mv "$cache.tmp" "$cache"
  mount -t proc proc "$root/proc"
}

# The unit and the logrotate rule as installed, checked against the root's own
# systemd and logrotate.
check_configuration() {
  systemd-analyze verify --man=no --root="$root" relay-server.service ||
    fail "systemd-analyze verify rejects the unit"
  systemd-analyze security --offline=yes --root="$root" --no-pager relay-server.service \
    >build/package-test/security.txt 2>&1 || true
  echo "package test: unit $(grep -o 'Overall exposure level.*' build/package-test/security.txt ||
    echo 'security score unavailable')"
  local drain stop_seconds
  drain=$(sed -n '/^OPTIONS=/s/.*--drain \([0-9]*\).*/\1/p' "$root/etc/default/relay-server")
  stop_seconds=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$root/lib/systemd/system/relay-server.service")
  [[ -n $drain && -n $stop_seconds ]] && ((stop_seconds > drain)) ||
    fail "the unit's TimeoutStopSec (${stop_seconds:-none}) must be longer than the default --drain (${drain:-none})"
  in_root logrotate --debug /etc/logrotate.d/relay-server >build/package-test/logrotate.txt 2>&1 ||
    fail "logrotate rejects its rule (see build/package-test/logrotate.txt)"
  if grep -qi error build/package-test/logrotate.txt; then
    fail "logrotate: $(grep -i error build/package-test/logrotate.txt)"
  fi
}

expect() {  # <description> <command...>
  local what=$1
  shift
  "$@" || fail "$what"
}

check_installed() {
  expect "relay-server user" in_root getent passwd relay-server >/dev/null
  expect "/usr/bin/relay-server is a link to the work directory" \
    test "$(readlink "$root/usr/bin/relay-server")" = /var/lib/relay-server/relay-server
  expect "executable root:root 0755" \
    test "$(in_root stat -c '%U:%G %a' /var/lib/relay-server/relay-server)" = "root:root 755"
  expect "work directory root:relay-server 1775" \
    test "$(in_root stat -c '%U:%G %a' /var/lib/relay-server)" = "root:relay-server 1775"
  expect "relay-cat installed" test -x "$root/usr/bin/relay-cat"
  expect "man pages" test -f "$root/usr/share/man/man1/relay-cat.1.gz"
  expect "unit" test -f "$root/lib/systemd/system/relay-server.service"
}

free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 20000))
    if ! ss -Hltn "sport = :$port" | grep -q .; then
      echo "$port"
      return
    fi
  done
  fail "no free port"
}

# The installed relay-server, run as the service runs it (as its user, through
# /usr/bin), serves one pair of the installed relay-cat.
serve_a_pair() {
  local port addr
  port=$(free_port)
  addr=127.0.0.1:$port
  chroot --userspec=relay-server:relay-server "$root" /usr/bin/relay-server run -a "$addr" \
    --public-addr "$addr" >"$root/tmp/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$root/tmp/server.out" && break
    sleep 0.05
  done
  expect "server listening" grep -q "listening on $addr" "$root/tmp/server.out"
  # As the unit's ExecStartPost does: status and stop through /usr/bin find it.
  printf %s "$server_pid" >"$root/var/lib/relay-server/relay-server.pid"

  head -c 300000 /dev/urandom >"$root/tmp/sent"
  in_root relay-cat "$addr" pkgroom </dev/null >"$root/tmp/received" 2>"$root/tmp/receiver.err" &
  local receiver=$!
  for _ in $(seq 100); do
    grep -q "created room pkgroom" "$root/tmp/server.out" && break
    sleep 0.05
  done
  expect "sender succeeds" in_root relay-cat "$addr" pkgroom <"$root/tmp/sent" >/dev/null
  expect "receiver succeeds" wait "$receiver"
  expect "the pair copied the file" cmp -s "$root/tmp/sent" "$root/tmp/received"

  expect "state file written by the service user" \
    test "$(in_root stat -c %U /var/lib/relay-server/relay-server.state)" = relay-server
  if grep -q Warning "$root/tmp/server.out"; then fail "start-up warned: $(grep Warning "$root/tmp/server.out")"; fi
  local status
  status=$(in_root /usr/bin/relay-server status)
  [[ $status == *"Status: RUNNING (PID: $server_pid)"* ]] || fail "status through /usr/bin: $status"
  in_root /usr/bin/relay-server stop >/dev/null
  expect "server ended cleanly" wait "$server_pid"
  server_pid=
  expect "PID and state files removed" test ! -e "$root/var/lib/relay-server/relay-server.state"
}

# The service's own command line (the unit's ExecStart with the options file
# as installed), in a network namespace of its own so that its fixed ports are
# free: it must start, answer /readyz on its metrics port, and keep one source
# address to its share while another is still served.
serve_with_package_defaults() {
  local exec_start
  exec_start=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/relay-server.service")
  [[ -n $exec_start ]] || fail "no ExecStart in the unit"
  unshare --net bash -s "$root" "$exec_start" <<'NETNS' || fail "the packaged defaults (see above)"
set -euo pipefail
root=$1 exec_start=$2
ip link set lo up
out=$root/tmp/defaults.out
# The unit's open-file limit, as systemd would set it. A container may not
# let even root raise its hard limit; then --max-connections is lowered to
# what fits, and everything else runs as installed.
nofile=$(sed -n 's/^LimitNOFILE=//p' "$root/lib/systemd/system/relay-server.service")
lower=
if ! ulimit -Hn "$nofile" 2>/dev/null || ! ulimit -Sn "$nofile"; then
  fits=$(($(ulimit -Hn) - 85))
  echo "package test: the open-file limit here ($(ulimit -Hn)) is below the unit's ($nofile): --max-connections $fits for this run"
  lower="set -- \$OPTIONS; OPTIONS=\$(echo \"\$*\" | sed 's/--max-connections [0-9]*/--max-connections $fits/');"
fi
chroot --userspec=relay-server:relay-server "$root" /bin/sh -c \
  ". /etc/default/relay-server && $lower exec $exec_start" >"$out" 2>&1 &
server=$!
trap 'kill -KILL $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q "listening on :8080" "$out" && break
  sleep 0.05
done
grep -q "listening on :8080" "$out" || { echo "not listening with the packaged options:"; cat "$out"; exit 1; }
metrics_port=$(sed -n '/^OPTIONS=/s/.*--metrics 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$root/etc/default/relay-server")
exec {http}<>"/dev/tcp/127.0.0.1/$metrics_port"
printf 'GET /readyz HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n' >&$http
readyz=$(timeout 5 cat <&$http || true)
[[ $readyz == "HTTP/1.1 200"*ready* ]] || { echo "/readyz: $readyz"; exit 1; }

# One source fills its share of handshakes with silent connections...
share=$(sed -n '/^OPTIONS=/s/.*--max-handshakes-per-ip \([0-9]*\).*/\1/p' "$root/etc/default/relay-server")
held=()
for _ in $(seq "$share"); do
  exec {fd}<>/dev/tcp/127.0.0.1/8080
  held+=("$fd")
done
sleep 0.5
exec {extra}<>/dev/tcp/127.0.0.1/8080
reply=$(timeout 5 cat <&$extra | tr -d '\0-\37' || true)
[[ $reply == *"error:too many connections from this address"* ]] ||
  { echo "connection $((share + 1)) of one source was not refused: '$reply'"; exit 1; }
# ...while another source still pairs.
head -c 100000 /dev/urandom >"$root/tmp/defaults.sent"
chroot "$root" relay-cat "[::1]:8080" defaults-room </dev/null >"$root/tmp/defaults.received" &
receiver=$!
for _ in $(seq 100); do
  grep -q "created room defaults-room" "$out" && break
  sleep 0.05
done
chroot "$root" relay-cat "[::1]:8080" defaults-room <"$root/tmp/defaults.sent" >/dev/null
wait "$receiver"
cmp -s "$root/tmp/defaults.sent" "$root/tmp/defaults.received" ||
  { echo "another source's pair did not copy its bytes"; exit 1; }
for fd in "${held[@]}"; do exec {fd}>&-; done
kill -TERM "$server"
wait "$server" || { echo "the service's process did not end cleanly on SIGTERM:"; cat "$out"; exit 1; }
trap - EXIT
rm -f "$root/tmp/defaults.sent" "$root/tmp/defaults.received" "$out"
NETNS
}


# Whatever the service user leaves in its work directory (a directory named
# like a rotated log, links to a file and a directory outside), purge removes
# it and follows no link out of it.
purge_with_planted_files() {
  local workdir=/var/lib/relay-server
  in_root dpkg -i /tmp/relay-server.deb >build/package-test/install-again.log 2>&1 ||
    fail "dpkg -i after purge (see build/package-test/install-again.log)"
  echo kept >"$root/tmp/planted-target"
  mkdir -p "$root/tmp/planted-dir"
  echo kept >"$root/tmp/planted-dir/file"
  chroot --userspec=relay-server:relay-server "$root" sh -ec "
    mkdir $workdir/relay-server.log.x
    echo planted >$workdir/relay-server.log.x/file
    ln -s /tmp/planted-target $workdir/relay-server.log.1
    ln -s /tmp/planted-dir $workdir/relay-server.log.2" ||
    fail "the service user plants files in its work directory"
  in_root dpkg -P relay-server >build/package-test/purge-planted.log 2>&1 ||
    fail "dpkg -P with a planted directory and links (see build/package-test/purge-planted.log)"
  expect "work directory gone after purge" test ! -e "$root$workdir"
  expect "a file a planted link led to survives" grep -qx kept "$root/tmp/planted-target"
  expect "a directory a planted link led to survives" grep -qx kept "$root/tmp/planted-dir/file"
  rm -rf "$root/tmp/planted-target" "$root/tmp/planted-dir"
}

# Every command the README's commands call beyond Debian's essential set:
# building, the package stage, the package test, the run-command check and
# the test suites.
needed_commands=(
  cmake ninja c++ pkg-config ctest cpack
  scdoc file dpkg-shlibdeps strip objcopy readelf
  debootstrap chroot mount umount mountpoint flock ss systemd-analyze dpkg-deb
  ip unshare
  clang clang++ clang-format bpftool ps promtool openssl nghttpd dnsmasq haproxy
)

in_fresh() {  # as an administrator's login shell would, without this one's environment
  chroot "$fresh" env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# A fresh Debian 12 machine (another copy of the pristine root) given this
# tree: scripts/setup.sh must bring every command above, then scripts/dev
# package must build the package there. The tree sits at the same path as
# here, with the objects of build/release, so the package stage compiles
# only what changed: a full build on two cores would add minutes and check
# nothing the release build has not.
check_fresh_machine() {
  unpack_root "$fresh"
  local tree=$fresh$PWD
  mkdir -p "$tree/build"
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - | tar -C "$tree" -xpf -
  tar --exclude=./_CPack_Packages -C build/release -cf - . |
    { mkdir -p "$tree/build/release" && tar -C "$tree/build/release" -xpf -; }
  cp /etc/resolv.conf "$fresh/etc/resolv.conf"
  # A root thrown away afterwards needs no fsync of every unpacked file.
  echo force-unsafe-io >"$fresh/etc/dpkg/dpkg.cfg.d/throwaway"
  in_fresh "$PWD/scripts/setup.sh" >build/package-test/fresh-setup.log 2>&1 ||
    fail "scripts/setup.sh on a fresh Debian 12 (see build/package-test/fresh-setup.log)"
  local missing
  missing=$(in_fresh bash -c 'for c; do command -v "$c" >/dev/null || printf " %s" "$c"; done' - \
    "${needed_commands[@]}")
  [[ -z $missing ]] || fail "missing after scripts/setup.sh on a fresh Debian 12:$missing"
  in_fresh bash -c "cd '$PWD' && scripts/dev package" >build/package-test/fresh-package.log 2>&1 ||
    fail "scripts/dev package on a fresh Debian 12 (see build/package-test/fresh-package.log)"
  local depends
  depends=$(dpkg-deb -f "$(ls "$tree"/build/package/relay-server_*.deb)" Depends)
  [[ $depends == *libc6* ]] || fail "the package built on a fresh Debian 12 names no libraries: $depends"
  umount "$fresh/proc"
  rm -rf "$fresh"
}

# --prepare: only make the pristine root, so that the test run can download
# and unpack it while the code builds.
if [[ ${1:-} == --prepare ]]; then
  make_cache
  exit 0
fi

mkdir -p build/package-test
scripts/dev package >build/package-test/build.log 2>&1 || {
  tail -n 50 build/package-test/build.log
  fail "scripts/dev package"
}
deb=$(ls -t build/package/relay-server_*.deb | head -n 1)
unpack_root "$root"
ensure_dependencies
cp "$deb" "$root/tmp/relay-server.deb"

in_root dpkg -i /tmp/relay-server.deb >build/package-test/install.log 2>&1 ||
  fail "dpkg -i (see build/package-test/install.log)"
check_installed
check_configuration
in_root dpkg -i /tmp/relay-server.deb >build/package-test/reinstall.log 2>&1 ||
  fail "dpkg -i over itself (see build/package-test/reinstall.log)"
check_installed
serve_a_pair
serve_with_package_defaults

in_root dpkg -r relay-server >build/package-test/remove.log 2>&1 || fail "dpkg -r"
expect "executables gone" test ! -e "$root/usr/bin/relay-cat" -a ! -L "$root/usr/bin/relay-server"
expect "work directory gone" test ! -e "$root/var/lib/relay-server"
expect "configuration kept after remove" test -f "$root/etc/default/relay-server"
expect "user kept after remove" in_root getent passwd relay-server >/dev/null

in_root dpkg -P relay-server >build/package-test/purge.log 2>&1 || fail "dpkg -P"
expect "configuration gone" test ! -e "$root/etc/default/relay-server" -a ! -e "$root/etc/logrotate.d/relay-server"
expect "user gone" test -z "$(in_root getent passwd relay-server || true)"
expect "group gone" test -z "$(in_root getent group relay-server || true)"
expect "package unknown to dpkg" test -z "$(in_root dpkg-query -W -f='${Status}' relay-server 2>/dev/null || true)"
purge_with_planted_files
expect "user gone after the second purge" test -z "$(in_root getent passwd relay-server || true)"
rm -f "$root/tmp/relay-server.deb"
left=$(cd "$root" && find . -path ./proc -prune -o -name '*relay-server*' -print -o -name '*relay-cat*' -print)
[[ -z $left ]] || fail "left behind: $left"

umount "$root/proc"
rm -rf "$root"
echo "package test: installs, serves and purges in $((SECONDS - started)) s"
check_fresh_machine
echo "package test: passed in $((SECONDS - started)) s"
