#!/usr/bin/env bash
# Sets everything up with the test tools, builds with the tests, and runs every test of the
# project (unit, page-script, end-to-end, the installed tree and the Debian package); ends with the
# test runner's summary.
set -euo pipefail
cd "$(dirname "$0")/.."

# The end-to-end tests serve their pages on 127.0.0.1:3001, the address the shell lets call its
# commands; a server already listening there (a page developer's, say) would answer instead.
stop_if_port_taken() {
  if (exec 3<>/dev/tcp/127.0.0.1/3001) 2>/dev/null; then
    echo "127.0.0.1:3001 is taken: the tests serve their pages there. Stop what listens on port 3001 and run again." >&2
    exit 1
  fi
}

stop_if_port_taken
bash scripts/setup.sh --test-tools -DTALVO_BUILD_TESTS=ON
# The TypeScript compiler of the type check, exactly as tests/types/package-lock.json has it. npm ci
# starts from an empty node_modules, so it runs only when the lock file changed since it last did.
types_dir=tests/types
if ! cmp -s "$types_dir/package-lock.json" "$types_dir/node_modules/.installed-lock.json"; then
  (cd "$types_dir" && npm ci --no-audit --no-fund)
  cp "$types_dir/package-lock.json" "$types_dir/node_modules/.installed-lock.json"
fi
stop_if_port_taken
jobs=$(nproc); ((jobs > 4)) && jobs=4
exec ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600
