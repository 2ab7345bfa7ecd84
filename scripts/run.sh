#!/usr/bin/env bash
# Sets everything up, builds, and starts the shell on its default start page.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh -DTALVO_BUILD_TESTS=OFF
exec ./build/app/talvo-desktop
