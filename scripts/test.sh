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
stop_if_port_taken
jobs=$(nproc); ((jobs > 4)) && jobs=4
exec ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600
