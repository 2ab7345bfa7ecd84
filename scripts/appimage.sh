#!/usr/bin/env bash
# Builds the single-file package Talvo-<version>-x86_64.AppImage, which runs on a Linux system that
# has no GTK, WebKitGTK or GStreamer: it carries the program, the engine with its helper
# processes, and every library they need that is not part of a base system (the C library and the
# graphics drivers stay the system's). Then checks it: the desktop entry and the AppStream record
# pass their validators, the file is executable and marked as this kind of package, and, in a
# minimal Debian system made with debootstrap (scripts/minimal-system.sh), it starts under a
# private X server, loads a page that reaches the bridge, answers "appimage" for its package
# kind, saves the settings and ends with status 0 when the page quits it.
#
#   bash scripts/appimage.sh              sets up, makes a release build in build-appimage
#                                         marked "appimage", packages into dist/ and checks
#   bash scripts/appimage.sh --no-setup   packages the build in $BUILD_DIR (default build/, built
#                                         with the tests) into $PACKAGE_DIR (default dist/)
#
# APPIMAGE_COMPRESSION=fast packs the image with a quick zstd level (for the test suite) instead
# of the smallest. Ends with status 77 and a message where the image cannot be made or started
# here (no mksquashfs, no runtime, no minimal system).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

skip() {
  echo "AppImage check skipped: $*"
  exit 77
}
fail() {
  echo "AppImage check failed: $*" >&2
  exit 1
}

if [[ ${1:-} != --no-setup ]]; then
  # Link-time optimisation, as the Debian package has it.
  BUILD_DIR=${BUILD_DIR:-build-appimage} bash scripts/setup.sh --test-tools \
    -DTALVO_BUILD_TESTS=ON -DTALVO_BUNDLE_TYPE=appimage -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON
  export BUILD_DIR=${BUILD_DIR:-build-appimage}
fi
build_dir=$(realpath "${BUILD_DIR:-build}")
package_dir=$(realpath -m "${PACKAGE_DIR:-dist}")

for tool in mksquashfs patchelf desktop-file-validate appstreamcli readelf glib-compile-schemas; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (bash scripts/test.sh installs it)"
done
cache=$build_dir/CMakeCache.txt
[[ -f $cache ]] || fail "$build_dir is not a build folder"
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache" || fail "$build_dir is not a release build"
grep -qx 'TALVO_BUNDLE_TYPE:STRING=appimage' "$cache" ||
  fail "$build_dir is not marked for this package: configure it with -DTALVO_BUNDLE_TYPE=appimage"
cmake --build "$build_dir" -j"$jobs" --target talvo-desktop talvo_packaging_files >/dev/null
runtime=$build_dir/packaging/appimage/talvo-appimage-runtime
if ! cmake --build "$build_dir" -j"$jobs" --target talvo-appimage-runtime >/dev/null 2>&1; then
  skip "the runtime cannot be built: the static squashfuse, FUSE and decompression libraries are missing (bash scripts/test.sh installs them)"
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")
identifier=$(sed -n 's/^TALVO_IDENTIFIER:STRING=//p' "$cache")
arch=x86_64
[[ $(uname -m) == "$arch" ]] || skip "this script packages for $arch only"
multiarch=/usr/lib/x86_64-linux-gnu

work=$(mktemp -d "${TMPDIR:-/tmp}/talvo-appimage.XXXXXX")
trap 'rm -rf "$work"' EXIT
appdir=$work/AppDir
lib=$appdir/usr/lib

# 1. The program's installed tree, under usr/ of the AppDir.
DESTDIR=$appdir cmake --install "$build_dir" --prefix /usr --strip >/dev/null
program=$appdir/usr/games/talvo-desktop
[[ -x $program ]] || fail "the installation holds no usr/games/talvo-desktop"
mkdir -p "$lib"

# 2. The engine's helper processes and injected bundle, the media plug-ins, the image loaders and
# the TLS module, each from the system this is built on.
# At the AppDir's root: the engine's library names their folder (step 4).
engine=$appdir
mkdir -p "$engine/injected-bundle"
for helper in WebKitWebProcess WebKitNetworkProcess WebKitGPUProcess; do
  [[ -x $multiarch/webkit2gtk-4.1/$helper ]] && cp "$multiarch/webkit2gtk-4.1/$helper" "$engine/"
done
cp "$multiarch/webkit2gtk-4.1/injected-bundle/libwebkit2gtkinjectedbundle.so" "$engine/injected-bundle/"

# What the engine plays media and Web Audio with: containers, the audio and video codecs (Opus,
# Vorbis, MP3, WAV, VP8, VP9, and H.264 and AAC through the OpenH264 and FAAD decoders), the
# conversions between them, and the sound server's output. The FFmpeg plug-in would bring the
# same two codecs with libraries that more than double the file.
gst_plugins=(coreelements app audioconvert audioresample audiorate audiomixer playback
  typefindfunctions videoconvertscale videorate volume rawparse pbtypes ogg opus vorbis
  autodetect pulseaudio isomp4 matroska vpx audioparsers wavparse interleave id3demux icydemux
  apetag audiofx mpg123 opengl videoparsersbad openh264 faad)
mkdir -p "$lib/gstreamer-1.0" "$appdir/usr/libexec/gstreamer-1.0"
for plugin in "${gst_plugins[@]}"; do
  file=$multiarch/gstreamer-1.0/libgst$plugin.so
  [[ -f $file ]] || fail "the GStreamer plug-in $file is missing (scripts/setup.sh installs it)"
  cp "$file" "$lib/gstreamer-1.0/"
done
cp "$multiarch/gstreamer1.0/gstreamer-1.0/gst-plugin-scanner" "$appdir/usr/libexec/gstreamer-1.0/"

mkdir -p "$lib/gio/modules"
cp "$multiarch/gio/modules/libgiognutls.so" "$lib/gio/modules/"

# The image loaders beyond the built-in PNG and JPEG ones; SVG would bring a renderer larger than
# everything else together, for images the shell never shows.
loaders=$lib/gdk-pixbuf-2.0/loaders
mkdir -p "$loaders"
for loader in "$multiarch"/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-*.so; do
  [[ $loader == *-svg.so ]] || cp "$loader" "$loaders/"
done

# 3. Every library these need that a base system does not provide. The C library, the C++
# run-time that a system of the same C library has too, and the graphics driver stack (whose
# libraries must match the system's drivers) are left out.
is_system_library() {
  case $1 in
    ld-linux*.so.* | libc.so.* | libm.so.* | libmvec.so.* | libpthread.so.* | libdl.so.* | \
      librt.so.* | libresolv.so.* | libutil.so.* | libanl.so.* | libnsl.so.* | libnss_*.so.* | \
      libthread_db.so.* | libBrokenLocale.so.* | libstdc++.so.* | libgcc_s.so.* | \
      libGL.so.* | libGLX.so.* | libGLX_*.so.* | libGLdispatch.so.* | libEGL.so.* | libEGL_*.so.* | \
      libGLESv1_CM.so.* | libGLESv2.so.* | libOpenGL.so.* | libglapi.so.* | libgbm.so.* | \
      libdrm.so.* | libdrm_*.so.* | libvulkan.so.*)
      return 0 ;;
  esac
  return 1
}
mapfile -t elves < <(find "$appdir" -type f \( -name '*.so' -o -perm -u+x \) -exec sh -c \
  'head -c 4 "$1" | grep -q "ELF" && echo "$1"' sh {} \;)
declare -A copied=()
for elf in "${elves[@]}"; do
  while read -r name path; do
    [[ -n $path && ! -v copied[$name] ]] || continue
    copied[$name]=1
    is_system_library "$name" && continue
    cp -L "$path" "$lib/$name"
  done < <(ldd "$elf" 2>/dev/null | sed -n 's/^\s*\(\S*\) => \(\/\S*\) .*/\1 \2/p')
done
chmod 0644 "$lib"/*.so* "$lib"/gstreamer-1.0/*.so "$lib"/gio/modules/*.so "$loaders"/*.so
strip --strip-unneeded "$lib"/*.so* "$lib"/gstreamer-1.0/*.so "$lib"/gio/modules/*.so \
  "$loaders"/*.so "$engine"/WebKit* "$engine"/injected-bundle/*.so \
  "$appdir"/usr/libexec/gstreamer-1.0/gst-plugin-scanner 2>/dev/null || true

# Every file finds the libraries of the AppDir before the system's: the executables through
# DT_RPATH (which reaches every library they load), each library and module through a DT_RUNPATH
# of its own, which also replaces any path of the build system a library came with (the sound
# server's client library names its private folder, which other systems have elsewhere or in
# another version).
patchelf --force-rpath --set-rpath '$ORIGIN/../lib' "$program"
for helper in "$engine"/WebKit*; do patchelf --force-rpath --set-rpath '$ORIGIN/usr/lib' "$helper"; done
patchelf --force-rpath --set-rpath '$ORIGIN/../../lib' "$appdir/usr/libexec/gstreamer-1.0/gst-plugin-scanner"
for library in "$lib"/*.so*; do patchelf --set-rpath '$ORIGIN' "$library"; done
for module in "$lib"/gstreamer-1.0/*.so; do patchelf --set-rpath '$ORIGIN/..' "$module"; done
for module in "$lib"/gio/modules/*.so "$loaders"/*.so; do patchelf --set-rpath '$ORIGIN/../..' "$module"; done
patchelf --set-rpath '$ORIGIN/../usr/lib' "$engine"/injected-bundle/*.so

# 4. Places that must hold the AppDir's own path, which the runtime writes when it mounts or
# unpacks the image: the engine's library names its helpers' folder
# /usr/lib/x86_64-linux-gnu/webkit2gtk-4.1 (fixed when it was built, and no setting of a release
# build changes it), and the image loaders' list names each loader by its path. Each such place
# is a field: the whole folder name in the library (the runtime writes the AppDir's path there,
# padded with slashes, so the helpers sit at the AppDir's root), and a placeholder of 64 bytes in
# the list. The shortest field, 40 bytes, is the longest path the AppDir may have.
fields=$appdir/.appdir-fields
: >"$fields"
record_fields() { # <file relative to the AppDir> <text that is the field>
  local offset
  while IFS=: read -r offset _; do
    echo "$offset ${#2} $1" >>"$fields"
  done < <(grep -obaF "$2" "$appdir/$1" || true)
}
webkit_library=$(basename "$(ls "$lib"/libwebkit2gtk-4.1.so.*)")
record_fields "usr/lib/$webkit_library" "$multiarch/webkit2gtk-4.1"
[[ -s $fields ]] || fail "the engine's library does not name $multiarch/webkit2gtk-4.1"

placeholder=$(printf '/.talvo-appdir%050d' 0)
GDK_PIXBUF_MODULEDIR=$loaders "$multiarch/gdk-pixbuf-2.0/gdk-pixbuf-query-loaders" \
  "$loaders"/*.so >"$loaders.cache.tmp"
sed "s|\"$appdir/|\"$placeholder/|" "$loaders.cache.tmp" >"$lib/gdk-pixbuf-2.0/loaders.cache"
rm "$loaders.cache.tmp"
record_fields usr/lib/gdk-pixbuf-2.0/loaders.cache "$placeholder"

# 5. Settings schemas of the toolkit and the desktop, the content types, and a font with Chinese
# glyphs.
schemas=$appdir/usr/share/glib-2.0/schemas
mkdir -p "$schemas"
cp /usr/share/glib-2.0/schemas/org.gtk.Settings.*.gschema.xml \
  /usr/share/glib-2.0/schemas/org.gnome.desktop.interface.gschema.xml \
  /usr/share/glib-2.0/schemas/org.gnome.desktop.enums.xml "$schemas/"
glib-compile-schemas --strict "$schemas"
# The content types' database, by which the image loaders tell one format from another.
mkdir -p "$appdir/usr/share/mime"
find /usr/share/mime -maxdepth 1 -type f -exec cp {} "$appdir/usr/share/mime/" \;
[[ -f $appdir/usr/share/mime/mime.cache ]] || fail "/usr/share/mime has no mime.cache (package shared-mime-info)"
font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
[[ -f $font ]] || fail "$font is missing (package fonts-wqy-microhei; scripts/setup.sh installs it)"
mkdir -p "$appdir/usr/share/fonts" "$appdir/etc/fonts"
cp "$font" "$appdir/usr/share/fonts/"
cp packaging/appimage/fonts.conf "$appdir/etc/fonts/fonts.conf"

# 6. The AppDir's own entries: AppRun, the desktop entry and the icon at its root.
sed "s|@TALVO_IDENTIFIER@|$identifier|g" packaging/appimage/AppRun >"$appdir/AppRun"
chmod 0755 "$appdir/AppRun"
sed 's|^Exec=.*|Exec=talvo-desktop|' "$appdir/usr/share/applications/$identifier.desktop" \
  >"$appdir/$identifier.desktop"
cp "$appdir/usr/share/icons/hicolor/256x256/apps/$identifier.png" "$appdir/$identifier.png"
ln -s "$identifier.png" "$appdir/.DirIcon"

# 7. The file: the runtime, the AppImage mark "AI" 2 at offset 8 of its ELF header, the image.
# Blocks of 128 KiB: start-up maps libraries and reads them here and there, and each read
# decompresses a whole block; with 1 MiB blocks the window appeared 2.5 times later (the file is
# 10 % smaller).
compression=(-comp zstd -Xcompression-level 19 -b 128K)
[[ ${APPIMAGE_COMPRESSION:-} == fast ]] && compression=(-comp zstd -Xcompression-level 1 -b 128K)
mksquashfs "$appdir" "$work/image.squashfs" -root-owned -noappend -no-xattrs -all-time 0 \
  -mkfs-time 0 -quiet -no-progress -processors "$jobs" "${compression[@]}" >/dev/null
mkdir -p "$package_dir"
appimage=$package_dir/Talvo-$version-$arch.AppImage
cat "$runtime" "$work/image.squashfs" >"$appimage.tmp"
printf 'AI\002' | dd of="$appimage.tmp" bs=1 seek=8 conv=notrunc status=none
chmod 0755 "$appimage.tmp"
mv "$appimage.tmp" "$appimage"
mib() { echo $((($1 + 524288) / 1048576)); }
echo "AppImage: $appimage ($(mib "$(stat -c %s "$appimage")") MiB; $(mib "$(du -sb "$appdir" | cut -f1)") MiB unpacked)"

# 8. Checks of the file and of its tree.
[[ -x $appimage ]] || fail "the file is not executable"
[[ $(head -c 11 "$appimage" | tail -c 3 | od -An -tx1 | tr -d ' \n') == 414902 ]] ||
  fail "the file has no AppImage mark AI 2 at offset 8"
echo "ok: executable, with the AppImage mark at offset 8"
newest_glibc=$(find "$appdir" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF && objdump -T "$1"' sh {} \; 2>/dev/null |
  grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
echo "ok: needs a C library of version ${newest_glibc#GLIBC_} or later (this system: $(ldd --version | sed -n '1s/.* //p'))"

# Every file of the AppDir's ELF files finds its libraries in the AppDir or in the system's base
# set: its search paths lead only into the AppDir, and with the system's other libraries hidden
# (a private mount namespace shows only the base set and what those need, in the system's library
# folder) the loader resolves every name each one needs.
mapfile -t elves < <(find "$appdir" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF && echo "$1"' sh {} \;)
for elf in "${elves[@]}"; do
  while read -r path; do
    IFS=: read -ra entries <<<"$path"
    for entry in "${entries[@]}"; do
      [[ $entry == '$ORIGIN'* ]] || fail "${elf#"$appdir"/} searches $entry, outside the AppDir"
      resolved=$(realpath -m "$(dirname "$elf")/${entry#'$ORIGIN'}")
      [[ $resolved == "$appdir"/* ]] || fail "${elf#"$appdir"/} searches $entry, outside the AppDir"
    done
  done < <(readelf -d "$elf" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
done
base=$work/base-libraries
mkdir "$base"
mapfile -t base_files < <(find "$multiarch" -maxdepth 1 -name '*.so*' -printf '%f\n' | while read -r name; do
  is_system_library "$name" && echo "$multiarch/$name"; done)
# What the base set itself needs comes with it, as on any system that has it.
mapfile -t base_needs < <(for file in "${base_files[@]}"; do ldd "$file" 2>/dev/null; done |
  sed -n 's/^\s*\(\S*\) => \(\/\S*\) .*/\2/p' | sort -u)
cp -L "${base_files[@]}" "${base_needs[@]}" "$base/" 2>/dev/null || true
unresolved=$(unshare -m --propagation private bash -c '
  base=$1 multiarch=$2; shift 2
  mount --bind "$base" "$multiarch" || exit 3
  for elf; do
    while read -r line; do
      [[ $line == *"not found"* ]] && echo "${elf}: ${line%% =>*}"
    done < <(/lib64/ld-linux-x86-64.so.2 --list "$elf" 2>&1)
  done
  exit 0' check "$base" "$multiarch" "${elves[@]}") || fail "the base set could not be put in place of $multiarch"
[[ -z $unresolved ]] || fail "with the system's other libraries hidden these names do not resolve:
${unresolved//"$appdir"\//}"
echo "ok: each of the ${#elves[@]} ELF files finds every library it needs in the AppDir or the base set"

# A short path: the tree's path goes into its fields whole.
tree=$(mktemp -d /tmp/tlv.XXXXXX)
trap 'rm -rf "$work" "$tree"' EXIT
(cd "$tree" && "$appimage" --appimage-extract >"$work/extract.log" 2>&1) ||
  { cat "$work/extract.log" >&2; fail "--appimage-extract failed"; }
entry=$tree/squashfs-root/$identifier.desktop
record=$tree/squashfs-root/usr/share/metainfo/$identifier.metainfo.xml
validated=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $validated"
[[ -z $validated ]] || fail "desktop-file-validate: $validated"
echo "ok: desktop-file-validate is silent on $(basename "$entry")"
validated=$(appstreamcli validate --no-net --no-color "$record" 2>&1) || fail "appstreamcli validate: $validated"
if grep -qE '^[EWI]: ' <<<"$validated"; then fail "appstreamcli validate: $validated"; fi
echo "ok: appstreamcli validate --no-net passes $(basename "$record")"
cmp -s "$tree/squashfs-root/AppRun" "$appdir/AppRun" || fail "--appimage-extract gave a different AppRun"
echo "ok: --appimage-extract unpacks the tree"

# 9. Started in a minimal Debian system without the libraries it carries.
starter=$build_dir/tests/e2e/talvo_e2e_appimage
[[ -x $starter ]] || skip "$starter is missing: build with -DTALVO_BUILD_TESTS=ON"
status=0
root=$(bash scripts/minimal-system.sh) || status=$?
((status == 77)) && skip "no minimal system: $root"
((status == 0)) || fail "the minimal system could not be made"
TALVO_APPIMAGE=$appimage TALVO_MINIMAL_SYSTEM=$root "$starter" --gtest_brief=1 ||
  fail "the AppImage did not run in the minimal system"
echo "ok: runs in a minimal Debian system without GTK, WebKitGTK or GStreamer"
echo "AppImage check passed: $appimage"
