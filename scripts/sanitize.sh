#!/usr/bin/env bash
# Builds the unit tests with sanitizers (GCC) in a build tree of their own and runs them; any report
# fails the run. By default AddressSanitizer and UndefinedBehaviorSanitizer over every unit-test
# program; with --thread, ThreadSanitizer over the programs whose tests cross threads (the worker
# pool, the way back to the main thread, channels, dispatch, events, the event service, and the
# bridge's evaluation queue in a real web view under a private X server, serving its pages on
# 127.0.0.1:3001), so that it stays cheap. The end-to-end tests are not part of it: they run the
# whole shell, whose web engine is not built for the sanitizers. A listed program that the build
# does not define fails the run.
# Usage: bash scripts/sanitize.sh [--thread] [BUILD_DIR]   (default: build-asan, or build-tsan)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mode=address
if [[ ${1:-} == --thread ]]; then
  mode=thread
  shift
fi

if [[ $mode == address ]]; then
  build_dir=${1:-$source_dir/build-asan}
  # The unit-test programs; each must be defined, or the run fails.
  targets=(
    talvo_platform_tests talvo_settings_tests talvo_config_tests talvo_assets_tests
    bridge_unit_tests app_tests services_unit_tests
  )
  sanitizers="address,undefined"
  flags="-O1 -g -fno-omit-frame-pointer -fsanitize=$sanitizers -fno-sanitize-recover=undefined"
  export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  build_dir=${1:-$source_dir/build-tsan}
  targets=(talvo_platform_tests bridge_unit_tests services_unit_tests bridge_webview_tests)
  sanitizers="thread"
  flags="-O1 -g -fno-omit-frame-pointer -fsanitize=$sanitizers"
  # GLib is not built for the sanitizer; tests/sanitize/tsan.supp names what of its own insides
  # is passed over, never a function of this program.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$source_dir/tests/sanitize/tsan.supp"
fi

jobs=$(nproc)
((jobs > 6)) && jobs=6
cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DTALVO_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="$flags" -DCMAKE_C_FLAGS_DEBUG="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitizers" >/dev/null

known=$(cmake --build "$build_dir" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
present=()
missing=()
for target in "${targets[@]}"; do
  if grep -qx "$target" <<<"$known"; then present+=("$target"); else missing+=("$target"); fi
done
# A renamed or removed program would otherwise leave its tests unsanitised without a word.
if ((${#missing[@]})); then
  echo "sanitized unit tests ($mode): no such target: ${missing[*]}" >&2
  exit 1
fi
cmake --build "$build_dir" -j"$jobs" --target "${present[@]}"

# ThreadSanitizer needs a memory layout that some kernels' address randomisation breaks; without
# randomisation it always has one.
run=()
if [[ $mode == thread ]] && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
failed=()
for target in "${present[@]}"; do
  program=$(find "$build_dir/tests" -type f -name "$target" -perm -u+x | head -n 1)
  echo "== $target"
  if ! "${run[@]}" "$program" --gtest_brief=1; then failed+=("$target"); fi
done
if ((${#failed[@]})); then
  echo "sanitized unit tests ($mode) failed: ${failed[*]}"
  exit 1
fi
echo "sanitized unit tests ($mode) passed: ${present[*]}"
