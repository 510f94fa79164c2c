#!/usr/bin/env bash
# The desktop window under Xvfb: it opens with its title, size and minimum
# size, centred, showing the hub's page; closing it ends the hub with status
# 0. With -web, and without a display, the default browser (a recorder in
# place of xdg-open) gets the URL instead and the hub keeps serving.
# Usage: window_test.sh <tolvane-hub> <x11_window helper> <screenshot dir>
set -euo pipefail
hub="$1" xwin="$2" shots="$3"
dir="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$dir/hub.log" ] && cat "$dir/hub.log"; exit 1; }
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
answers() { curl -s -o /dev/null -m 1 "http://127.0.0.1:$1/api/auth/status"; }

title="$("$hub" -version | sed -E 's/^(Tolvane Hub v[0-9.]+).*/\1/') — Общая очередь сканирования"

# A recorder standing in for xdg-open.
mkdir -p "$dir/bin"
cat >"$dir/bin/xdg-open" <<REC
#!/bin/sh
echo "\$@" >>"$dir/opened"
REC
chmod +x "$dir/bin/xdg-open"

if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 9 -screen 0 1280x800x24 9>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$dir/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$dir/display")"
  port=$(freeport)
  XDG_DATA_HOME="$dir/xdg" PATH="$dir/bin:$PATH" "$hub" -demo -listen "127.0.0.1:$port" -data "$dir/data" \
    >"$dir/hub.log" 2>&1 &
  hubpid=$!
  pids+=($hubpid)
  geo=""
  for _ in $(seq 100); do geo=$("$xwin" find "$title" 2>/dev/null || true); [ -n "$geo" ] && break; sleep 0.2; done
  [ -n "$geo" ] || fail "no window titled '$title'"
  # The window appears first and is placed and given its hints a moment later.
  want="760x540+260+130 min 640x460"
  for _ in $(seq 50); do [ "$geo" = "$want" ] && break; sleep 0.1; geo=$("$xwin" find "$title" 2>/dev/null || true); done
  echo "window: $geo"
  [ "$geo" = "$want" ] || fail "window geometry $geo"
  [ ! -f "$dir/opened" ] || fail "browser opened although a window exists"
  answers "$port" || fail "hub does not answer"
  # The page is the hub's: wait for it to render, then look.
  sleep 4
  mkdir -p "$shots"
  import -window root "$shots/window.png"
  colours=$(identify -format '%k' "$shots/window.png")
  [ "$colours" -gt 8 ] || fail "window shows no page ($colours colours)"
  [ -d "$dir/xdg/TolvaneHub/WebKit" ] || fail "browser data not under XDG_DATA_HOME/TolvaneHub/WebKit"
  "$xwin" close "$title"
  status=0
  for _ in $(seq 100); do kill -0 $hubpid 2>/dev/null || break; sleep 0.1; done
  wait $hubpid || status=$?
  [ $status -eq 0 ] || fail "hub ended with status $status after the window closed"
  ! answers "$port" || fail "hub still serving after the window closed"
  echo "window closed, hub ended with status 0"

  # -web: the browser instead of the window, even with a display.
  port=$(freeport)
  rm -f "$dir/opened"
  PATH="$dir/bin:$PATH" USERNAME=tester "$hub" -demo -web -listen "127.0.0.1:$port" -data "$dir/data" \
    >"$dir/hub.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$dir/opened" ] && break; sleep 0.2; done
  grep -qx "http://127.0.0.1:$port?user=tester" "$dir/opened" || fail "-web opened: $(cat "$dir/opened" 2>/dev/null)"
  "$xwin" find "$title" >/dev/null 2>&1 && fail "-web made a window"
  answers "$port" || fail "-web hub does not keep serving"
  echo "-web opened the default browser"
fi

# No display: the browser again.
port=$(freeport)
rm -f "$dir/opened"
env -u DISPLAY -u WAYLAND_DISPLAY PATH="$dir/bin:$PATH" "$hub" -demo -listen "127.0.0.1:$port" -data "$dir/data" \
  >"$dir/hub.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$dir/opened" ] && break; sleep 0.2; done
grep -q "^http://127.0.0.1:$port" "$dir/opened" || fail "no display: opened $(cat "$dir/opened" 2>/dev/null)"
answers "$port" || fail "no-display hub does not keep serving"
echo "no display: opened the default browser"
echo "window test ok"
