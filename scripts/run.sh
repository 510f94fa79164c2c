#!/usr/bin/env bash
# Sets up, builds and starts a demo hub (simulated scanners) on port 8787.
# Extra arguments go to tolvane-hub, e.g. scripts/run.sh -listen 127.0.0.1:9000
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
TOLVANE_SETUP_MINIMAL=1 bash scripts/setup.sh
bash scripts/build.sh release -DTOLVANE_TESTS=OFF
hub="$root/build/release/src/app/tolvane-hub"
if [ $# -eq 0 ]; then set -- -headless -demo; fi
exec "$hub" "$@"
