#!/usr/bin/env bash
# Installs what the shell needs to build and run on Debian 12, then configures and builds it. With
# --test-tools as the first argument it also installs what the tests need; the other arguments go
# to CMake. Safe to run again: packages already present are not fetched, the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

test_tools=0
if [[ ${1:-} == --test-tools ]]; then
  test_tools=1
  shift
fi

# Building and running: the tool chain and libraries, what confines the web process, the
# packages the web engine recommends for a game (GPU drivers, GStreamer's GL and media plug-ins,
# the desktop portal), and a font with the Chinese glyphs of the game's text.
run_packages=(
  build-essential cmake pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev libglib2.0-bin libfontconfig-dev
  nlohmann-json3-dev libicu-dev libx11-dev
  bubblewrap xdg-dbus-proxy
  libgl1-mesa-dri gstreamer1.0-gl gstreamer1.0-libav gstreamer1.0-plugins-bad xdg-desktop-portal-gtk
  fonts-wqy-microhei
)
# Testing: the test libraries, private display servers, window and clipboard tools, the fuzzing
# compiler, Node for the page-script tests, the validators of the installed files and the
# package, and what makes the AppImage (its runtime's static libraries, squashfs, patchelf), the
# minimal system it is tried in, the media files it plays there (gst-launch-1.0) and the sound
# server it plays into.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth openbox x11-utils xdotool wmctrl weston dbus-daemon xclip
  clang-16 libclang-rt-16-dev
  nodejs openssl
  desktop-file-utils appstream man-db lintian
  squashfs-tools libsquashfuse-dev libfuse3-dev fuse3 libzstd-dev liblzma-dev liblz4-dev liblzo2-dev
  zlib1g-dev patchelf debootstrap gstreamer1.0-tools
  pulseaudio pulseaudio-utils
)

packages=("${run_packages[@]}")
((test_tools)) && packages+=("${test_packages[@]}")
# npm installs the type check's compiler. Debian ships it apart from Node; a Node.js of another
# origin brings its own npm (and refuses Debian's), so Debian's is added only where none is found.
((test_tools)) && ! command -v npm >/dev/null && packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
