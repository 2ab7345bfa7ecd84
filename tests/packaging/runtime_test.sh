#!/usr/bin/env bash
# The AppImage runtime on a small image of its own (an AppRun that reports where it runs and what
# its field holds), each case in a private mount namespace with a /tmp of its own: the tree's path
# is written whole or not at all, mounts go with their server, a later start removes what a killed
# run left, the image's file name adds no mount options, read-only and noexec places are passed
# over for the next one (saying why when none is left), a SIGTERM at any moment of start-up leaves
# nothing, and without FUSE one unpacked tree per image is kept and reused.
#
#   bash tests/packaging/runtime_test.sh <runtime> [<case>...]
set -uo pipefail
runtime=$(realpath "${1:?usage: runtime_test.sh <runtime> [case...]}")
shift
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

skip() {
  echo "skipped: $*"
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "the cases need root for their mount namespaces"
for tool in mksquashfs unshare fusermount3 setsid; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[[ -c /dev/fuse ]] || skip "there is no /dev/fuse"

work=$(mktemp -d /var/tmp/talvo-runtime-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The image: a field of 40 bytes in the middle of a file, as the engine's library has one.
field_length=40
appdir=$work/AppDir
mkdir -p "$appdir"
cat >"$appdir/AppRun" <<'EOF'
#!/bin/sh
out=${TALVO_TEST_OUT:?}
printf '%s\n' "$APPDIR" >"$out/appdir.part" && mv "$out/appdir.part" "$out/appdir"
dd if="$APPDIR/field" bs=1 skip=6 count=40 status=none >"$out/field"
grep -F " $APPDIR " /proc/self/mountinfo >"$out/mount" || :
[ $# -gt 0 ] && exec "$@"
exit 0
EOF
chmod 0755 "$appdir/AppRun"
{ printf 'before'; printf '%*s' "$field_length" '' | tr ' ' 'F'; printf '/after\n'; } >"$appdir/field"
echo "6 $field_length field" >"$appdir/.appdir-fields"
head -c 300000 /dev/urandom >"$appdir/payload"
mksquashfs "$appdir" "$work/image.squashfs" -root-owned -noappend -quiet -no-progress \
  -comp zstd >/dev/null || skip "mksquashfs failed"
image=$work/Test.AppImage
cat "$runtime" "$work/image.squashfs" >"$image"
chmod 0755 "$image"

failures=0
fail() {
  echo "FAIL [$case]: $*" >&2
  failures=$((failures + 1))
}

# Runs the case's body (a function of this file) in a private mount namespace whose /tmp is a
# fresh tmpfs, with a private /run/talvo-test to point $XDG_RUNTIME_DIR or $TMPDIR at (both
# unset).
in_namespace() {
  unshare -m --propagation private env -u XDG_RUNTIME_DIR -u TMPDIR \
    CASE_WORK="$work/$case" bash -c '
      set -u
      mount -t tmpfs -o mode=1777 tmpfs /tmp
      mkdir -p /run/talvo-test
      mount -t tmpfs -o mode=0700 tmpfs /run/talvo-test
      source "$1"
      "$2"' in-namespace "$work/functions.sh" "$1"
}

# What a case body may use, written to a file the namespace reads.
cat >"$work/functions.sh" <<EOF
image='$image'
field_length=$field_length
runtime_out() { mkdir -p "\$CASE_WORK/out\$1"; echo "\$CASE_WORK/out\$1"; }
EOF
cat >>"$work/functions.sh" <<'EOF'
fail() { echo "FAIL: $*" >&2; echo x >>"$CASE_WORK/failed"; }
folders() { find /tmp /run/talvo-test -maxdepth 1 -name '.talvo-*' 2>/dev/null | sort; }
mounts() { grep -c ' /tmp/\.talvo-\| /run/talvo-test/\.talvo-' /proc/self/mountinfo; }
# Waits up to 5 s for a command to succeed.
eventually() {
  for _ in $(seq 50); do "$@" && return 0; sleep 0.1; done
  "$@"
}
no_folders() { [[ -z $(folders) ]]; }
no_mounts() { [[ $(mounts) == 0 ]]; }
# The runtime's children (the mount's server, a keeper) of the program `pid`.
children_of() { cat /proc/"$1"/task/*/children 2>/dev/null; }
# The field as the program saw it: the tree's path, then slashes.
expect_field() { # <out> <path>
  local want=$2
  while ((${#want} < field_length)); do want+=/; done
  [[ $(cat "$1/field") == "$want" ]] || fail "the field holds '$(cat "$1/field")', not '$want'"
}
start_and_wait_for() { # <out> <args...>: starts the image in its own process group
  local out=$1
  shift
  TALVO_TEST_OUT=$out setsid "$image" "$@" 2>"$out/stderr" &
  started=$!
  eventually test -f "$out/appdir" || fail "the program did not start: $(cat "$out/stderr")"
}

mounted() {
  local out
  out=$(runtime_out 1)
  TALVO_TEST_OUT=$out "$image" 2>"$out/stderr" || fail "exit status $?: $(cat "$out/stderr")"
  [[ $(cat "$out/appdir") == /tmp/.talvo-?????? ]] || fail "ran from $(cat "$out/appdir")"
  expect_field "$out" "$(cat "$out/appdir")"
  grep -q 'auto_unmount\|fuse' "$out/mount" || fail "not mounted: $(cat "$out/stderr")"
  eventually no_folders || fail "left $(folders)"
}

extract_long_path() {
  local short=/tmp/x long=/tmp/$(printf '%030d' 0)
  mkdir -p "$short" "$long"
  (cd "$long" && "$image" --appimage-extract >/dev/null 2>"$CASE_WORK.stderr") &&
    fail "unpacked into $long/squashfs-root, whose path is longer than the field"
  [[ -e $long/squashfs-root ]] && fail "wrote $long/squashfs-root although its path does not fit"
  grep -q 'too long a path' "$CASE_WORK.stderr" || fail "said: $(cat "$CASE_WORK.stderr")"
  (cd "$short" && "$image" --appimage-extract >/dev/null) || fail "--appimage-extract failed in $short"
  local out
  out=$(runtime_out 1)
  APPDIR=$short/squashfs-root TALVO_TEST_OUT=$out "$short/squashfs-root/AppRun"
  expect_field "$out" "$short/squashfs-root"
}

comma_in_name() {
  mkdir -p /tmp/d
  local named='/tmp/d/game,allow_other,x\y.AppImage'
  cp "$image" "$named"
  local out
  out=$(runtime_out 1)
  TALVO_TEST_OUT=$out "$named" 2>"$out/stderr" || fail "exit status $?: $(cat "$out/stderr")"
  grep -q 'FUSE cannot mount' "$out/stderr" && fail "unpacked instead of mounting: $(cat "$out/stderr")"
  [[ -s $out/mount ]] || fail "not mounted"
  grep -q 'allow_other' "$out/mount" && fail "the file name added an option: $(cat "$out/mount")"
}

server_killed() {
  local out server
  out=$(runtime_out 1)
  start_and_wait_for "$out" sleep 30
  server=$(children_of "$started")
  [[ -n $server ]] || fail "no server"
  kill -KILL $server
  eventually no_mounts || fail "the mount stayed after its server was killed"
  kill -KILL "$started"
  wait "$started" 2>/dev/null
  out=$(runtime_out 2)
  TALVO_TEST_OUT=$out "$image" 2>"$out/stderr" || fail "the next start failed: $(cat "$out/stderr")"
  eventually no_folders || fail "the next start left $(folders)"
}

group_killed() {
  local out
  out=$(runtime_out 1)
  start_and_wait_for "$out" sleep 30
  kill -KILL -- -"$started"
  wait "$started" 2>/dev/null
  sleep 0.2
  out=$(runtime_out 2)
  TALVO_TEST_OUT=$out "$image" 2>"$out/stderr" || fail "the next start failed: $(cat "$out/stderr")"
  eventually no_mounts || fail "a dead mount stayed: $(grep talvo /proc/self/mountinfo)"
  eventually no_folders || fail "the next start left $(folders)"
}

unpacked_group_killed() {
  local out
  out=$(runtime_out 1)
  start_and_wait_for "$out" --appimage-extract-and-run sleep 30
  kill -KILL -- -"$started"
  wait "$started" 2>/dev/null
  [[ -n $(folders) ]] || fail "nothing to sweep: the case shows nothing"
  out=$(runtime_out 2)
  TALVO_TEST_OUT=$out "$image" --appimage-extract-and-run 2>"$out/stderr" ||
    fail "the next start failed: $(cat "$out/stderr")"
  eventually no_folders || fail "the next start left $(folders)"
}

# SIGTERM at moments all through start-up, to the program and to its process group (as a session
# ends).
terminated() {
  local delay out target
  for delay in 0 0.001 0.002 0.003 0.004 0.005 0.006 0.008 0.01 0.015 0.02 0.04 0.08; do
    for target in program group; do
      out=$(runtime_out "$delay-$target")
      TALVO_TEST_OUT=$out setsid "$image" sleep 30 2>/dev/null &
      sleep "$delay"
      if [[ $target == group ]]; then kill -TERM -- -$! 2>/dev/null || kill -TERM $!; else kill -TERM $!; fi
      wait $! 2>/dev/null
      eventually no_mounts || fail "SIGTERM to the $target after ${delay}s left a mount"
      eventually no_folders || fail "SIGTERM to the $target after ${delay}s left $(folders)"
      rm -rf /tmp/.talvo-*
    done
  done
}

# Without FUSE: one tree per image, kept and reused; other images' trees go, and a folder of
# that name made by someone else is never used.
without_fuse() {
  mount --bind /dev/null /dev/fuse
  local out tree
  out=$(runtime_out 1)
  TALVO_TEST_OUT=$out "$image" 2>"$out/stderr" || fail "exit status $?: $(cat "$out/stderr")"
  tree=$(cat "$out/appdir")
  [[ $tree == /tmp/.talvo-0-???????????? ]] || fail "ran from $tree"
  expect_field "$out" "$tree"
  grep -q "unpacked the image into $tree ([0-9]* MiB)" "$out/stderr" ||
    fail "did not say where and how much: $(cat "$out/stderr")"
  [[ -d $tree && $(stat -c %a "$tree") == 700 ]] || fail "$tree is not kept private"
  mkdir -m 0700 /tmp/.talvo-0-000000000000
  out=$(runtime_out 2)
  TALVO_TEST_OUT=$out "$image" 2>"$out/stderr" || fail "exit status $?: $(cat "$out/stderr")"
  [[ $(cat "$out/appdir") == "$tree" ]] || fail "the second start ran from $(cat "$out/appdir")"
  grep -q 'unpacked the image' "$out/stderr" && fail "unpacked again: $(cat "$out/stderr")"
  [[ $(folders) == "$tree" ]] || fail "kept $(folders)"
  # Someone else's folder under the tree's name.
  rm -rf "$tree"
  mkdir -m 0777 "$tree"
  chown 4321 "$tree"
  out=$(runtime_out 3)
  TALVO_TEST_OUT=$out XDG_RUNTIME_DIR=/run/talvo-test "$image" 2>"$out/stderr" ||
    fail "exit status $?: $(cat "$out/stderr")"
  [[ $(cat "$out/appdir") == /run/talvo-test/.talvo-0-* ]] || fail "ran from $(cat "$out/appdir")"
  [[ -z $(ls -A "$tree") && $(stat -c %u "$tree") == 4321 ]] || fail "wrote into the planted $tree"
}

read_only_tmp() {
  mount -o remount,ro /tmp
  local out
  out=$(runtime_out 1)
  TALVO_TEST_OUT=$out XDG_RUNTIME_DIR=/run/talvo-test "$image" 2>"$out/stderr" ||
    fail "exit status $?: $(cat "$out/stderr")"
  [[ $(cat "$out/appdir") == /run/talvo-test/.talvo-?????? ]] || fail "ran from $(cat "$out/appdir")"
  expect_field "$out" "$(cat "$out/appdir")"
  out=$(runtime_out 2)
  TALVO_TEST_OUT=$out TMPDIR=/run/talvo-test "$image" 2>"$out/stderr" ||
    fail "with TMPDIR: exit status $?: $(cat "$out/stderr")"
  [[ $(cat "$out/appdir") == /run/talvo-test/.talvo-?????? ]] || fail "ran from $(cat "$out/appdir")"
  out=$(runtime_out 3)
  TALVO_TEST_OUT=$out "$image" 2>"$out/stderr" && fail "started with no place for its folder"
  grep -q '/tmp: Read-only file system; $XDG_RUNTIME_DIR: not set; $TMPDIR: not set' "$out/stderr" ||
    fail "did not name the cause: $(cat "$out/stderr")"
}

noexec_tmp_without_fuse() {
  mount --bind /dev/null /dev/fuse
  mount -o remount,noexec /tmp
  local out
  out=$(runtime_out 1)
  TALVO_TEST_OUT=$out XDG_RUNTIME_DIR=/run/talvo-test "$image" 2>"$out/stderr" ||
    fail "exit status $?: $(cat "$out/stderr")"
  [[ $(cat "$out/appdir") == /run/talvo-test/.talvo-0-* ]] || fail "ran from $(cat "$out/appdir")"
  out=$(runtime_out 2)
  TALVO_TEST_OUT=$out "$image" --appimage-extract-and-run 2>"$out/stderr" && fail "ran from a noexec /tmp"
  grep -q '/tmp: mounted noexec' "$out/stderr" || fail "did not name the cause: $(cat "$out/stderr")"
}

# AppRun remembers the values it replaces, and which were unset, for the shell to give back.
apprun_keeps_originals() {
  local tree=/tmp/apprun out
  out=$(runtime_out 1)
  mkdir -p "$tree/usr/games"
  sed 's|@TALVO_IDENTIFIER@|com.example.test|g' "$SOURCE_DIR/packaging/appimage/AppRun" >"$tree/AppRun"
  printf '#!/bin/sh\nenv > "%s/env"\n' "$out" >"$tree/usr/games/talvo-desktop"
  chmod 0755 "$tree/AppRun" "$tree/usr/games/talvo-desktop"
  env -u GIO_MODULE_DIR XDG_DATA_DIRS=/opt/share FONTCONFIG_FILE= APPDIR=$tree "$tree/AppRun"
  local env=$out/env
  grep -qx "GIO_MODULE_DIR=$tree/usr/lib/gio/modules" "$env" || fail "GIO_MODULE_DIR not set"
  grep -qx "TALVO_ORIGINAL_XDG_DATA_DIRS=/opt/share" "$env" || fail "XDG_DATA_DIRS not kept"
  grep -qx "TALVO_ORIGINAL_FONTCONFIG_FILE=" "$env" || fail "an empty FONTCONFIG_FILE not kept"
  grep -q "^TALVO_ORIGINAL_GIO_MODULE_DIR=" "$env" && fail "an unset GIO_MODULE_DIR kept as set"
  local replaced
  replaced=$(sed -n 's/^TALVO_REPLACED_VARIABLES=//p' "$env")
  for name in APPDIR APPIMAGE ARGV0 WEBKIT_INJECTED_BUNDLE_PATH GIO_MODULE_DIR GDK_PIXBUF_MODULE_FILE \
    GST_PLUGIN_SYSTEM_PATH_1_0 GST_PLUGIN_SCANNER_1_0 GST_REGISTRY_1_0 GSETTINGS_SCHEMA_DIR \
    FONTCONFIG_FILE XDG_DATA_DIRS; do
    [[ " $replaced " == *" $name "* ]] || fail "$name is not among the replaced variables ($replaced)"
  done
}

EOF

all_cases=(mounted extract_long_path comma_in_name server_killed group_killed unpacked_group_killed
  terminated without_fuse read_only_tmp noexec_tmp_without_fuse apprun_keeps_originals)
(($# > 0)) && all_cases=("$@")
export SOURCE_DIR=$source_dir
for case in "${all_cases[@]}"; do
  mkdir -p "$work/$case"
  in_namespace "$case"
  if [[ -f $work/$case/failed ]]; then
    failures=$((failures + 1))
    echo "FAIL: $case"
  else
    echo "ok: $case"
  fi
done
((failures == 0)) || { echo "$failures case(s) failed" >&2; exit 1; }
echo "all ${#all_cases[@]} cases passed"
