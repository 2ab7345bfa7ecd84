#!/usr/bin/env bash
# Prints the path of a minimal Debian 12 system (debootstrap --variant=minbase) with only what a
# player's system brings along anyway: the graphics driver stack, and bubblewrap with
# xdg-dbus-proxy for the web-process sandbox; no GTK, WebKitGTK or GStreamer. It is made once and
# kept in $TALVO_TEST_CACHE (default /var/cache/talvo-tests), outside any clone, so later runs
# take no time. Ends with status 77 and the reason on standard output where it cannot be made
# (not root, no debootstrap, no network).
set -euo pipefail

packages=(libegl1 libegl-mesa0 libgl1 libgles2 libgl1-mesa-dri libgbm1 bubblewrap xdg-dbus-proxy)
cache=${TALVO_TEST_CACHE:-/var/cache/talvo-tests}
# The name changes with the package list, so a changed list makes a new system.
key=$(printf '%s\n' "${packages[@]}" | sha256sum | cut -c1-12)
root=$cache/bookworm-minbase-$key

if [[ -f $root/.complete ]]; then
  echo "$root"
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "making a minimal system with debootstrap needs root"
  exit 77
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  echo "debootstrap is not installed (bash scripts/test.sh installs it)"
  exit 77
fi

# The mirror apt uses here, else Debian's own.
mirror=$(sed -n 's/^URIs:[[:space:]]*\(\S*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
  grep -m1 -v security || true)
if [[ -z $mirror ]]; then
  mirror=$(sed -n 's/^deb[[:space:]]\+\(http\S*\)[[:space:]]\+bookworm[[:space:]].*/\1/p' \
    /etc/apt/sources.list 2>/dev/null | head -n 1 || true)
fi
mirror=${mirror:-http://deb.debian.org/debian}

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [[ ! -f $root/.complete ]]; then
  rm -rf "$root.partial"
  log=$cache/debootstrap-$key.log
  if ! debootstrap --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" bookworm \
    "$root.partial" "$mirror" >"$log" 2>&1; then
    rm -rf "$root.partial"
    echo "debootstrap could not make a minimal system from $mirror (see $log)"
    exit 77
  fi
  # Packages' caches are not needed to run anything.
  rm -rf "$root.partial"/var/cache/apt/archives/*.deb "$root.partial"/var/lib/apt/lists/*
  touch "$root.partial/.complete"
  rm -rf "$root"
  mv "$root.partial" "$root"
fi
echo "$root"
