#!/usr/bin/env bash
# Installs what is needed, builds the library and runs the demo; arguments go
# to the demo (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target bc_demo
exec build/examples/bc_demo "$@"
