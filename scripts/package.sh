#!/usr/bin/env bash
# Builds the Debian package talvo-desktop_<version>_<arch>.deb and checks it, installing nothing
# from it: lintian reports no error, the desktop entry and the AppStream record pass their
# validators, the executable carries the hardening flags and names no folder of the build, apt-get
# could install it with its dependencies (--simulate), and its tree, unpacked into a temporary
# folder, starts from the desktop entry's Exec line under a private X server.
#
#   bash scripts/package.sh              sets up and builds (as scripts/test.sh does), then
#                                        packages into dist/ and checks
#   bash scripts/package.sh --no-setup   packages into $PACKAGE_DIR (default dist/), with the
#                                        tests of the build in $BUILD_DIR (default build/)
#
# The package's executable comes from a release build of its own beside $BUILD_DIR
# ($BUILD_DIR-deb, without the tests), configured with -DTALVO_BUNDLE_TYPE=deb so that it says it
# came in a Debian package.
#
# Ends with status 77 and a message, having done nothing, where dpkg-deb is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

if ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "package check skipped: dpkg-deb is not installed, so no Debian package can be made here"
  exit 77
fi
if [[ ${1:-} != --no-setup ]]; then
  bash scripts/setup.sh --test-tools -DTALVO_BUILD_TESTS=ON
fi
build_dir=$(realpath "${BUILD_DIR:-build}")
package_dir=$(realpath -m "${PACKAGE_DIR:-dist}")

fail() {
  echo "package check failed: $*" >&2
  exit 1
}
for tool in cpack lintian desktop-file-validate appstreamcli apt-get readelf; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (bash scripts/test.sh installs it)"
done
starter=$build_dir/tests/e2e/talvo_e2e_package
[[ -x $starter ]] || fail "$starter is missing: build with -DTALVO_BUILD_TESTS=ON"
deb_build_dir=$build_dir-deb
# The same product as the tests were built for.
same_product=()
for setting in TALVO_IDENTIFIER TALVO_GAME_HOST; do
  value=$(sed -n "s/^$setting:STRING=//p" "$build_dir/CMakeCache.txt")
  [[ -n $value ]] && same_product+=("-D$setting=$value")
done
# Link-time optimisation: about a third less code in the executable, and less of it to load.
cmake -S "$source_dir" -B "$deb_build_dir" -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_TESTS=OFF \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON -DTALVO_BUNDLE_TYPE=deb "${same_product[@]}" >/dev/null
cmake --build "$deb_build_dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >"$deb_build_dir/build.log" 2>&1 ||
  { cat "$deb_build_dir/build.log" >&2; fail "the package's release build failed"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/talvo-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

# 1. The package.
mkdir -p "$package_dir"
rm -f "$package_dir"/talvo-desktop_*.deb
cpack --config "$deb_build_dir/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack could not make the package"; }
debs=("$work"/cpack/talvo-desktop_*.deb)
[[ -f ${debs[0]} ]] || fail "cpack made no talvo-desktop_*.deb"
deb=$package_dir/$(basename "${debs[0]}")
mv "${debs[0]}" "$deb"
echo "package: $deb"

# 2. Lintian: warnings are shown, errors fail.
lintian_options=(--fail-on error --display-info)
[[ $(id -u) -eq 0 ]] && lintian_options+=(--allow-root)
lintian "${lintian_options[@]}" "$deb" || fail "lintian reports errors"
echo "ok: lintian reports no error"

# 3. The unpacked tree and its desktop files.
tree=$work/tree
dpkg-deb -x "$deb" "$tree"
entries=("$tree"/usr/share/applications/*.desktop)
records=("$tree"/usr/share/metainfo/*.metainfo.xml)
[[ -f ${entries[0]} && -f ${records[0]} ]] || fail "the package has no desktop entry or AppStream record"
validated=$(desktop-file-validate "${entries[@]}" 2>&1) || fail "desktop-file-validate: $validated"
[[ -z $validated ]] || fail "desktop-file-validate: $validated"
echo "ok: desktop-file-validate is silent on $(basename "${entries[0]}")"
validated=$(appstreamcli validate --no-net --no-color "${records[@]}" 2>&1) ||
  fail "appstreamcli validate: $validated"
if grep -qE '^[EWI]: ' <<<"$validated"; then fail "appstreamcli validate: $validated"; fi
echo "ok: appstreamcli validate --no-net passes $(basename "${records[0]}")"

# The control fields: a font with Chinese glyphs is recommended, for the game's text.
recommends=$(dpkg-deb -f "$deb" Recommends)
[[ ", $recommends," == *", fonts-noto-cjk | fonts-wqy-microhei,"* ]] ||
  fail "the package does not recommend fonts-noto-cjk | fonts-wqy-microhei: Recommends: $recommends"
echo "ok: recommends a font with Chinese glyphs (fonts-noto-cjk | fonts-wqy-microhei)"
exec_line=$(sed -n 's/^Exec=//p' "${entries[0]}")
[[ ${exec_line%% *} == /usr/games/talvo-desktop && -x $tree/usr/games/talvo-desktop ]] ||
  fail "the desktop entry does not start /usr/games/talvo-desktop by its path: Exec=$exec_line"
echo "ok: the desktop entry starts the executable by its absolute path"

# 4. The executable: hardened, and tied to no folder of this build.
executable=$(find "$tree/usr" -type f -name talvo-desktop -perm -u+x | head -n 1)
[[ -n $executable ]] || fail "the package holds no talvo-desktop executable"
header=$(readelf -hW "$executable")
dynamic=$(readelf -dW "$executable")
segments=$(readelf -lW "$executable")
symbols=$(readelf --dyn-syms -W "$executable")
grep -q 'Type:.*DYN' <<<"$header" || fail "the executable is not position-independent"
grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "the executable is not marked PIE"
grep -qE 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "the executable does not bind immediately"
grep -q GNU_RELRO <<<"$segments" || fail "the executable has no read-only relocations"
grep -q __stack_chk_fail <<<"$symbols" || fail "the executable has no stack protector"
grep -qE '__[a-z0-9_]+_chk(@|$| )' <<<"$symbols" || fail "the executable uses no checked functions"
if grep -qE 'RPATH|RUNPATH' <<<"$dynamic"; then fail "the executable carries a library path"; fi
if command -v hardening-check >/dev/null 2>&1; then
  hardening-check "$executable" || fail "hardening-check"
fi
if grep -qF "$source_dir" "$executable"; then fail "the executable names $source_dir"; fi
echo "ok: PIE, full RELRO with immediate binding, stack protector, checked functions, no build paths"

# 5. Its dependencies resolve; nothing is installed.
(cd "$package_dir" && apt-get install --simulate -q "./$(basename "$deb")") >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get cannot install the package with its dependencies"; }
echo "ok: apt-get install --simulate resolves every dependency"

# 6. Started from the unpacked tree as the desktop entry says.
TALVO_PACKAGE_TREE=$tree "$starter" --gtest_brief=1 || fail "the unpacked tree did not start"
echo "ok: the unpacked tree starts from its desktop entry's Exec line"
echo "package check passed: $deb"
