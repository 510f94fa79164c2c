#!/usr/bin/env bash
# The Windows build: cross-compiles the hub and its portable tests with
# mingw-w64, runs the tests under Wine, then runs tolvane-hub.exe as a demo
# hub under Wine and scans a page on it over HTTP from this side.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cache="${TOLVANE_WIN_CACHE:-$HOME/.cache/tolvane-hub/win64}"
bash scripts/windows/build-deps.sh "$cache"
export TOLVANE_WIN_PREFIX="$cache/prefix"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tolvane-hub/ccache}"
# Paths relative to the checkout, so that every clone shares the cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
build="$root/build/win64"
mkdir -p "$build"
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DTOLVANE_WIN_PREFIX="$TOLVANE_WIN_PREFIX" -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=ON \
  >"$build/configure.log" 2>&1; then
  echo "windows: cmake configure FAILED"; tail -n 40 "$build/configure.log"; exit 1
fi
# The test binaries that run on Windows (one name a line); the others need
# Linux facilities (SANE, systemd, POSIX fake devices).
targets=$(grep -v '^#' tests/windows_targets.txt | xargs)
cmake --build "$build" -j "$(nproc)" --target tolvane-hub tolvane-installer service_control $targets

# Only DLLs that every Windows has: Wine brings builtin copies of some
# others (zlib1.dll) and would hide that a real machine lacks them.
system_dlls='^(api-ms-win-.*|advapi32|bcrypt|comctl32|comdlg32|crypt32|dbghelp|dnsapi|dwmapi|gdi32|imm32|iphlpapi|kernel32|msvcrt|mswsock|ncrypt|netapi32|normaliz|ntdll|ole32|oleaut32|psapi|rpcrt4|secur32|setupapi|shell32|shlwapi|user32|userenv|uxtheme|version|winhttp|wininet|winmm|wldap32|ws2_32|wtsapi32)\.dll$'
failed=0
for exe in "$build/src/app/tolvane-hub.exe" "$build/src/installer/tolvane-installer.exe" \
  "$build/tests/windows/service_control.exe" \
  $(for name in $targets; do find "$build/tests" -name "$name.exe" -type f | head -n1; done); do
  [ -f "$exe" ] || continue
  extra=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' |
    grep -Ev "$system_dlls" | xargs || true)
  if [ -n "$extra" ]; then echo "windows: $(basename "$exe") needs DLLs Windows lacks: $extra"; failed=1; fi
done

export WINEPREFIX="$cache/wineprefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
logs="$build/wine-logs"
mkdir -p "$logs"
# Wine's output goes to files: pipes to it can hang.
wineboot -i >"$logs/wineboot.log" 2>&1 || true
for name in $targets; do
  exe=$(find "$build/tests" -name "$name.exe" -type f | head -n1)
  if [ -z "$exe" ]; then
    echo "wine: $name FAILED (no $name.exe was built)"; failed=1; continue
  fi
  if timeout 600 wine "$exe" --gtest_brief=1 >"$logs/$name.log" 2>&1; then
    ran=$(grep -o '[0-9]* tests\? from' "$logs/$name.log" | head -n1 | cut -d' ' -f1)
    skipped=$(grep -o 'SKIPPED \] [0-9]*' "$logs/$name.log" | head -n1 | grep -o '[0-9]*$' || true)
    echo "wine: $name passed ($ran tests${skipped:+, $skipped skipped})"
  else
    echo "wine: $name FAILED"; tail -n 30 "$logs/$name.log"; failed=1
  fi
done

hub="$build/src/app/tolvane-hub.exe"
if [ -f "$hub" ]; then
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  data="$(mktemp -d)"
  wine "$hub" -headless -demo -listen "127.0.0.1:$port" -data "$(winepath -w "$data" 2>/dev/null || echo "$data")" \
    >"$logs/hub.log" 2>&1 &
  hubpid=$!
  if python3 tests/smoke/demo_scan.py "http://127.0.0.1:$port"; then
    echo "wine: demo scan on tolvane-hub.exe passed ($(stat -c %s "$hub") bytes)"
  else
    echo "wine: demo scan FAILED"; cat "$logs/hub.log"; failed=1
  fi
  kill "$hubpid" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$data"
fi
# The service under Wine's service control manager: it reaches running and
# serves, a stop ends it with exit code 0, a data folder that cannot be
# made ends it with exit code 1, and a start from a command prompt fails.
sc="$build/tests/windows/service_control.exe"
if [ -f "$hub" ] && [ -f "$sc" ]; then
  svc_dir="$(mktemp -d)"
  touch "$svc_dir/file"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  hubw=$(winepath -w "$hub")
  svc_ok=1
  wine "$sc" delete TolvaneHubTest >/dev/null 2>&1 || true
  wine "$sc" delete TolvaneHubBad >/dev/null 2>&1 || true
  wine "$sc" install TolvaneHubTest "$hubw" -service -data "$(winepath -w "$svc_dir/data")" \
    -listen "127.0.0.1:$port" >"$logs/sc.log" 2>&1 || svc_ok=0
  wine "$sc" start TolvaneHubTest >>"$logs/sc.log" 2>&1 || svc_ok=0
  wine "$sc" wait TolvaneHubTest running 30 >"$logs/sc-running.log" 2>&1 || svc_ok=0
  for _ in $(seq 50); do curl -s -o /dev/null -m 1 "http://127.0.0.1:$port/api/auth/status" && break; sleep 0.2; done
  curl -s -f -o /dev/null -m 2 "http://127.0.0.1:$port/api/auth/status" || svc_ok=0
  wine "$sc" stop TolvaneHubTest >>"$logs/sc.log" 2>&1 || svc_ok=0
  wine "$sc" wait TolvaneHubTest stopped 30 >"$logs/sc-stopped.log" 2>&1 || svc_ok=0
  tr -d '\r' <"$logs/sc-stopped.log" | grep -qx "1 0" || svc_ok=0
  wine "$sc" delete TolvaneHubTest >>"$logs/sc.log" 2>&1 || true
  wine "$sc" install TolvaneHubBad "$hubw" -service -data "$(winepath -w "$svc_dir/file/data")" \
    -listen "127.0.0.1:0" >>"$logs/sc.log" 2>&1 || svc_ok=0
  wine "$sc" start TolvaneHubBad >>"$logs/sc.log" 2>&1 || svc_ok=0
  wine "$sc" wait TolvaneHubBad stopped 30 >"$logs/sc-bad.log" 2>&1 || svc_ok=0
  tr -d '\r' <"$logs/sc-bad.log" | grep -qx "1 1" || svc_ok=0
  wine "$sc" delete TolvaneHubBad >>"$logs/sc.log" 2>&1 || true
  rc=0
  wine "$hub" -service -data "$(winepath -w "$svc_dir/direct")" >"$logs/direct.log" 2>&1 || rc=$?
  { [ $rc -eq 1 ] && grep -q "service error: windows service run: " "$logs/direct.log"; } || svc_ok=0
  rm -rf "$svc_dir"
  if [ $svc_ok -eq 1 ]; then
    echo "wine: service start, serve, stop (exit 0), bad data folder (exit 1), command-prompt start refused: passed"
  else
    echo "wine: service test FAILED"; tail -n +1 "$logs"/sc*.log "$logs/direct.log"; failed=1
  fi
fi

# The installer end to end: silent install with the service answering,
# reinstall, silent uninstall from the uninstaller copy, purge.
installer="$build/src/installer/tolvane-installer.exe"
if [ -f "$installer" ]; then
  bash tests/installer/wine_install_test.sh "$installer" "$logs" || failed=1
else
  echo "wine: tolvane-installer.exe was not built"; failed=1
fi

wineserver -k >/dev/null 2>&1 || true
exit $failed
