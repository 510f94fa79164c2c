#!/usr/bin/env bash
# Configures and builds one preset (default: release). Usage: build.sh [preset] [extra cmake -D...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
preset="${1:-release}"
shift || true
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tolvane-hub/ccache}"
mkdir -p "$CCACHE_DIR"
cd "$root"
cmake --preset "$preset" "$@" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
