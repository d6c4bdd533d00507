#!/usr/bin/env bash
# Installs the Debian packages and npm modules Veltrun needs, only what is missing.
# Usage: scripts/deps.sh [build|test]   (test adds what the test suites need)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-build}"

build_pkgs=(
  build-essential cmake ninja-build pkg-config ccache git
  libspdlog-dev nlohmann-json3-dev libboost1.81-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  libx11-dev libxrandr-dev libxext-dev libxdamage-dev libxfixes-dev libxtst-dev libxi-dev libxkbcommon-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libnice-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libopenh264-dev libopenh264-7 libyuv-dev
  chromium xauth x11-utils libglib2.0-dev libpipewire-0.3-dev
  libhiredis-dev rapidjson-dev libsecret-1-dev
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb openbox coturn iproute2 util-linux openssl debootstrap desktop-file-utils lintian help2man curl libpng-dev
  redis-server gnome-keyring
  mutter pipewire wireplumber dbus-daemon libglib2.0-bin libgtk-4-dev python3-gi
  clang-14 libclang-rt-14-dev clang-format clang-tidy
  g++-mingw-w64-x86-64-posix googletest wine wine64 nsis
)

pkgs=("${build_pkgs[@]}")
[[ "$mode" == test ]] && pkgs+=("${test_pkgs[@]}")
command -v node >/dev/null 2>&1 || pkgs+=(nodejs npm)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  echo "deps: installing ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm modules: reinstall only when the lock file changed since the last install.
if [[ -f "$here/ui/package-lock.json" ]]; then
  stamp="$here/ui/node_modules/.veltrun-lock"
  if [[ ! -f "$stamp" ]] || ! cmp -s "$here/ui/package-lock.json" "$stamp"; then
    echo "deps: npm ci in ui/" >&2
    (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/ui/package-lock.json" "$stamp"
  fi
fi
