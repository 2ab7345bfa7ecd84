#!/usr/bin/env bash
# Sets everything up, builds with the tests, and runs every test of the project (unit, page-script
# and end-to-end); ends with the test runner's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh -DTALVO_BUILD_TESTS=ON
jobs=$(nproc); ((jobs > 4)) && jobs=4
exec ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600
