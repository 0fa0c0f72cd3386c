#!/usr/bin/env bash
# The whole test suite: installs, builds, and runs every test. Unit tests run
# in-process; system tests run inside the sandbox runner (root required).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cd build
ctest --output-on-failure -j "$(nproc)" "$@"
