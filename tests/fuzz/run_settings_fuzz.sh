#!/bin/sh
# Builds the settings reader fuzzer with clang and libFuzzer and runs it for a few seconds.
# Usage: run_settings_fuzz.sh SOURCE_DIR WORK_DIR SECONDS
# Exits 77 (skipped) when clang or libFuzzer is not available.
set -u
source_dir=$1
work_dir=$2
seconds=$3

compiler=${CLANG_CXX:-clang++}
if ! command -v "$compiler" >/dev/null 2>&1; then
  echo "skipped: $compiler not found; the fuzzer needs clang with libFuzzer"
  exit 77
fi

mkdir -p "$work_dir/corpus" || exit 1
fuzzer="$work_dir/settings_reader_fuzz"
probe="$work_dir/probe.cpp"
printf '%s\n' '#include <cstdint>' '#include <cstddef>' \
  'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' >"$probe"
if ! "$compiler" -fsanitize=fuzzer "$probe" -o "$work_dir/probe" >/dev/null 2>&1; then
  echo "skipped: $compiler cannot link with -fsanitize=fuzzer (libFuzzer missing)"
  exit 77
fi

"$compiler" -std=c++2b -g -O1 -Wall -Wextra -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I"$source_dir" \
  "$source_dir/tests/fuzz/settings_reader_fuzz.cpp" "$source_dir/settings/settings_record.cpp" \
  "$source_dir/platform/utf8.cpp" \
  -o "$fuzzer" || exit 1

# New inputs go to the work folder; the corpus kept with the sources is only read.
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$work_dir/corpus" "$source_dir/tests/fuzz/corpus"
