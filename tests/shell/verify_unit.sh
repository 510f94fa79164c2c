#!/usr/bin/env bash
# Fills the unit template the way the installer does and lets systemd check it.
set -euo pipefail
template="$1" program="$2"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
sed -e "s|@HUB_PROGRAM@|$program|" -e "s|@DATA_DIR@|$dir/data|" -e "s|@LISTEN@|0.0.0.0:8787|" \
  -e "s|@USER@|tolvane-hub|" -e "s|@GROUP@|tolvane|" \
  "$template" >"$dir/tolvane-hub.service"
if grep -q '@' "$dir/tolvane-hub.service"; then echo "unfilled placeholder"; exit 1; fi
out="$(systemd-analyze verify "$dir/tolvane-hub.service" 2>&1 || true)"
# verify complains about units of the host it cannot see; only lines about
# this unit count.
if echo "$out" | grep -i "tolvane-hub.service"; then exit 1; fi
echo "unit ok"
