#!/bin/sh
# Builds one fuzz target with clang, libFuzzer, ASan and UBSan, and runs it for a few seconds
# from its seed corpus.
# Usage: run_fuzz.sh SOURCE_DIR WORK_DIR TARGET SECONDS CFLAGS_MODULES LIBS_MODULES SOURCE...
#   TARGET names tests/fuzz/TARGET.cpp and the seeds in tests/fuzz/corpus/TARGET; the modules are
#   pkg-config names ("-" for none); SOURCE... are the program's files the target needs, relative
#   to SOURCE_DIR.
# With TALVO_URL_SEEDS naming the public URL test data, its inputs are added as seeds (input,
# NUL, base).
# Exits 77 (skipped) when clang or libFuzzer is not available.
set -u
source_dir=$1
work_dir=$2
target=$3
seconds=$4
cflags_modules=$5
libs_modules=$6
shift 6

compiler=${CLANG_CXX:-clang++-16}
if ! command -v "$compiler" >/dev/null 2>&1; then
  echo "skipped: $compiler not found; the fuzz targets need clang 16 with libFuzzer"
  exit 77
fi

mkdir -p "$work_dir/corpus" || exit 1
fuzzer="$work_dir/$target"
probe="$work_dir/probe.cpp"
if [ ! -x "$work_dir/probe" ]; then
  printf '%s\n' '#include <cstdint>' '#include <cstddef>' \
    'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' \
    >"$probe"
  if ! "$compiler" -fsanitize=fuzzer "$probe" -o "$work_dir/probe" >/dev/null 2>&1; then
    echo "skipped: $compiler cannot link with -fsanitize=fuzzer (libFuzzer missing)"
    exit 77
  fi
fi

flags=""
if [ "$cflags_modules" != "-" ]; then flags=$(pkg-config --cflags $cflags_modules) || exit 1; fi
libs=""
if [ "$libs_modules" != "-" ]; then libs=$(pkg-config --libs $libs_modules) || exit 1; fi

# Rebuilt when any source of the program or of the targets changed since the last build.
stale=yes
if [ -x "$fuzzer" ]; then
  stale=$(find "$source_dir/platform" "$source_dir/settings" "$source_dir/bridge" \
    "$source_dir/config" "$source_dir/tests/fuzz" -newer "$fuzzer" -name '*.[ch]*' -print 2>/dev/null |
    head -n 1)
fi
if [ -n "$stale" ]; then
  sources=""
  for file in "$@"; do sources="$sources $source_dir/$file"; done
  # clang 16 has what the standard library's std::expected needs (conditionally trivial special
  # members) but still announces the older concepts level, which hides std::expected.
  # shellcheck disable=SC2086
  "$compiler" -std=c++2b -g -O1 -Wall -Wextra -Wno-macro-redefined -D__cpp_concepts=202002L \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$source_dir" $flags \
    "$source_dir/tests/fuzz/$target.cpp" $sources $libs -o "$fuzzer.new" || exit 1
  mv "$fuzzer.new" "$fuzzer" || exit 1
fi

seeds="$source_dir/tests/fuzz/corpus/$target"
extra=""
if [ -n "${TALVO_URL_SEEDS:-}" ]; then
  if [ ! -f "$TALVO_URL_SEEDS" ]; then
    echo "no extra seeds: $TALVO_URL_SEEDS is absent"
  elif ! command -v node >/dev/null 2>&1; then
    echo "no extra seeds: node is not installed to read $TALVO_URL_SEEDS"
  else
    extra="$work_dir/url-seeds"
    mkdir -p "$extra" || exit 1
    node -e '
      const fs = require("fs");
      const [file, out] = process.argv.slice(1);
      let n = 0;
      for (const row of JSON.parse(fs.readFileSync(file, "utf8"))) {
        if (typeof row !== "object" || typeof row.input !== "string") continue;
        const text = row.base == null ? row.input : row.input + "\0" + row.base;
        fs.writeFileSync(out + "/seed" + n++, text);
      }' "$TALVO_URL_SEEDS" "$extra" || exit 1
  fi
fi

# New inputs go to the work folder; the seeds kept with the sources are only read.
# shellcheck disable=SC2086
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$work_dir/corpus" "$seeds" $extra
