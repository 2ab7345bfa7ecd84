#!/usr/bin/env bash
# Builds the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer (GCC) in a build tree
# of their own and runs them; any report fails the run. The end-to-end tests are not part of it:
# they run the shell with its web engine, which is not built for the sanitizers.
# Usage: bash scripts/sanitize.sh [BUILD_DIR]   (default: build-asan)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build-asan}

# The unit-test programs; a name this checkout does not define is passed over.
targets=(
  talvo_platform_tests talvo_settings_tests talvo_config_tests talvo_assets_tests
  bridge_unit_tests app_tests services_unit_tests
)

jobs=$(nproc)
((jobs > 6)) && jobs=6
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DTALVO_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="$flags" -DCMAKE_C_FLAGS_DEBUG="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null

known=$(cmake --build "$build_dir" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
present=()
for target in "${targets[@]}"; do
  if grep -qx "$target" <<<"$known"; then present+=("$target"); fi
done
cmake --build "$build_dir" -j"$jobs" --target "${present[@]}"

export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target in "${present[@]}"; do
  program=$(find "$build_dir/tests" -type f -name "$target" -perm -u+x | head -n 1)
  echo "== $target"
  if ! "$program" --gtest_brief=1; then failed+=("$target"); fi
done
if ((${#failed[@]})); then
  echo "sanitized unit tests failed: ${failed[*]}"
  exit 1
fi
echo "sanitized unit tests passed: ${present[*]}"
