#!/usr/bin/env bash
# Builds the Debian packages, installs them into a fresh minimal Debian root made by
# debootstrap, and checks that they work there: both executables answer --version, the server
# starts from its systemd unit's command line and answers /healthz, the desktop entry validates.
# Needs root and the Debian mirror the machine's apt uses (nothing else is contacted).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VELTRUN_BUILD_DIR:-$here/build}"
work="$build/package-test"
mkdir -p "$work"

# A development build (loopback endpoints, DevTools port) must not become a package.
if (cd "$build" && cpack -G DEB -B "$work/dev-debs" >/dev/null 2>"$work/dev-cpack.err"); then
  echo "FAIL: cpack packaged a development build"; exit 1
fi
grep -q "only from a release configuration" "$work/dev-cpack.err"

# Packages come from a release configuration with (test) service endpoints.
release="${VELTRUN_RELEASE_BUILD_DIR:-$build-release}"
echo "package: building the release configuration in $release"
cmake -S "$here" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRUN_DEV_BUILD=OFF \
  -DVELTRUN_BUILD_TESTS=OFF -DVELTRUN_BUILD_BENCH=OFF \
  -DVELTRUN_SIGNALING_ORIGIN=wss://signal.veltrun.example -DVELTRUN_WEB_ORIGIN=https://veltrun.example \
  -DVELTRUN_RELEASE_API_ORIGIN=https://api.releases.veltrun.example -DVELTRUN_MAKER_DOMAIN=veltrun.example >/dev/null
cmake --build "$release" -j2 --target veltrun veltrun-server man_pages

echo "package: building .deb files"
(cd "$release" && cpack -G DEB -B "$work/debs" >/dev/null)
server_deb=$(ls "$work"/debs/veltrun-server_*.deb)
app_deb=$(ls "$work"/debs/veltrun_*.deb)

# What Debian's checker says of the two packages: no error and no warning.
lintian_ok() {
  lintian --fail-on error,warning "$server_deb" "$app_deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; return 1; }
}
# The licences of what the executables embed: every package the web UI is built from is named.
copyright_names_ui_packages() {
  local copyright="$here/packaging/debian/copyright" name missing=0
  for name in $(node -e 'console.log(Object.keys(require(process.argv[1]).dependencies).join("\n"))' "$here/ui/package.json"); do
    grep -qxF "Files: ui/node_modules/$name/*" "$copyright" || { echo "copyright file names no licence for $name"; missing=1; }
  done
  return $missing
}
# Debug symbols go into their own packages; the executables are stripped.
stripped_with_dbgsym() {
  local deb bin
  for deb in "$server_deb" "$app_deb"; do
    ls "$work/debs/$(dpkg-deb -f "$deb" Package)-dbgsym_"*.ddeb >/dev/null || return 1
    bin=$(dpkg-deb -c "$deb" | grep -oE '\./usr/bin/[^ ]+$')
    dpkg-deb --fsys-tarfile "$deb" | tar -xO "$bin" >"$work/bin.check"
    readelf -S "$work/bin.check" | grep -q '\.debug_info' && { echo "$bin still has debug information"; return 1; }
  done
  rm -f "$work/bin.check"
}

# The Debian mirror is the one the machine's own apt sources name; there is no other.
mirror=$(grep -hE '^(URIs:|deb )' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
  grep -oE 'https?://[^ ]+' | grep -v security | head -n1 || true)
if [[ -z "$mirror" ]]; then
  echo "FAIL: the machine's apt sources name no Debian mirror to make the test root from"; exit 1
fi

# A clean root per run, from a cached debootstrap tarball when there is one.
base="$work/bookworm-minbase.tar"
if [[ ! -f "$base" ]]; then
  echo "package: debootstrap bookworm from $mirror"
  rm -rf "$work/tarball-tmp"
  debootstrap --variant=minbase --make-tarball="$base.tmp" bookworm "$work/tarball-tmp" "$mirror" >/dev/null
  mv "$base.tmp" "$base"
  rm -rf "$work/tarball-tmp"
fi
root=$(mktemp -d /tmp/veltrun-pkgroot.XXXXXX)
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
debootstrap --variant=minbase --unpack-tarball="$base" bookworm "$root" "$mirror" >/dev/null
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The machine's own package sources (with its security updates, which the packages may need).
rm -f "$root/etc/apt/sources.list"
cp -r /etc/apt/sources.list.d/. "$root/etc/apt/sources.list.d/"
[[ -f /etc/apt/sources.list ]] && cp /etc/apt/sources.list "$root/etc/apt/sources.list"
cp "$server_deb" "$app_deb" "$root/tmp/"

echo "package: installing into the fresh root"
chroot "$root" apt-get update -qq
DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq --no-install-recommends \
  "/tmp/$(basename "$server_deb")" "/tmp/$(basename "$app_deb")" >/dev/null

fails=0
checks=0
check() {  # check <description> <command...>
  checks=$((checks + 1))
  if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; fails=$((fails + 1)); fi
}
check "veltrun --version" bash -c "chroot '$root' veltrun --version | grep -qx 'Veltrun 0.5.2'"
check "veltrun-server --version" bash -c "chroot '$root' veltrun-server --version | grep -q '0.5.2'"
check "desktop entry validates" desktop-file-validate "$root/usr/share/applications/veltrun.desktop"
check "icons installed" test -f "$root/usr/share/icons/hicolor/512x512/apps/veltrun.png"
check "lintian: no error or warning" lintian_ok
check "copyright names every package the UI embeds" copyright_names_ui_packages
check "stripped, with -dbgsym packages" stripped_with_dbgsym
check "copyright and changelog in /usr/share/doc" bash -c "for p in veltrun veltrun-server; do
  test -f '$root'/usr/share/doc/\$p/copyright && test -f '$root'/usr/share/doc/\$p/changelog.gz || exit 1; done"
check "manual pages" bash -c "test -f '$root/usr/share/man/man1/veltrun.1.gz' && test -f '$root/usr/share/man/man1/veltrun-server.1.gz'"
check "no DevTools port in the release app" bash -c "! grep -qa -- '--remote-debugging-port=' '$root/usr/bin/veltrun'"

# The server as its unit starts it: ExecStart with the unit's environment file, in a private
# network namespace so that nothing but its loopback is reachable.
exec_start=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/veltrun-server.service")
env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$root/lib/systemd/system/veltrun-server.service")
healthz() {
  unshare -n bash -c '
    ip link set lo up
    set -a; . "$1/$2"; set +a
    chroot "$1" $3 & pid=$!
    for _ in $(seq 50); do
      if curl -fsS "http://$VELTRUN_SERVER_HOST:$VELTRUN_SERVER_PORT/healthz" >/dev/null 2>&1; then kill $pid; exit 0; fi
      sleep 0.2
    done
    kill $pid; exit 1' bash "$root" "$env_file" "$exec_start"
}
check "server from its unit answers /healthz" healthz

echo "$((checks - fails)) passed, $fails failed"
[[ $fails -eq 0 ]]
