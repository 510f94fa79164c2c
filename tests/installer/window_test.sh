#!/usr/bin/env bash
# The wizard window under Xvfb: its title for install and uninstall mode,
# 620 × 530 centred, the page shown, closing it ends the program with
# status 0. Without a display the default browser (a recorder in place of
# xdg-open) gets the page's URL and the program ends through the page's
# finish request.
# Usage: window_test.sh <tolvane-installer> <x11_window helper> <screenshot dir>
set -euo pipefail
inst="$1" xwin="$2" shots="$3"
dir="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$dir/inst.log" ] && cat "$dir/inst.log"; exit 1; }
mkdir -p "$dir/bin" "$dir/root/etc" "$dir/tmp"
cat >"$dir/bin/xdg-open" <<REC
#!/bin/sh
echo "\$@" >>"$dir/opened"
REC
chmod +x "$dir/bin/xdg-open"
run() { TMPDIR="$dir/tmp" TOLVANE_INSTALL_ROOT="$dir/root" PATH="$dir/bin:$PATH" "$inst" "$@" >"$dir/inst.log" 2>&1 & }
urlOf() {
  for _ in $(seq 100); do
    u=$(sed -n 's/^wizard on \(http:\/\/127\.0\.0\.1:[0-9]*\/\)$/\1/p' "$dir/inst.log")
    [ -n "$u" ] && { echo "$u"; return; }
    sleep 0.1
  done
}

if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 9 -screen 0 1280x800x24 9>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$dir/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$dir/display")"
  for mode in install uninstall; do
    if [ $mode = install ]; then title="Установка Tolvane Hub v1.3.4 (для всех пользователей)"; run
    else title="Удаление Tolvane Hub v1.3.4"; run --uninstall; fi
    pid=$!
    pids+=($pid)
    # The window may show before it is sized and centred: look until it
    # settles.
    want="620x530+330+135 min 620x530"
    geo=""
    for _ in $(seq 100); do
      geo=$("$xwin" find "$title" 2>/dev/null || true)
      [ "$geo" = "$want" ] && break
      sleep 0.2
    done
    [ -n "$geo" ] || fail "no window titled '$title'"
    [ "$geo" = "$want" ] || fail "window geometry $geo"
    [ ! -f "$dir/opened" ] || fail "browser opened although a window exists"
    url=$(urlOf)
    curl -s -f -o /dev/null "${url}api/status" || fail "wizard does not answer"
    sleep 3
    mkdir -p "$shots"
    import -window root "$shots/installer-window-$mode.png"
    colours=$(identify -format '%k' "$shots/installer-window-$mode.png")
    [ "$colours" -gt 8 ] || fail "window shows no page ($colours colours)"
    "$xwin" close "$title"
    status=0
    for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    wait $pid || status=$?
    [ $status -eq 0 ] || fail "installer ended with status $status after the window closed"
    echo "$mode window: $geo, closed with status 0"
  done
  [ -d "$dir/tmp/TolvaneHub-Setup-WebView2" ] || fail "browser data not in the temporary folder"
  unset DISPLAY
fi

# No display: the default browser gets the URL.
unset WAYLAND_DISPLAY || true
run
pid=$!
pids+=($pid)
url=$(urlOf)
[ -n "$url" ] || fail "no wizard URL"
for _ in $(seq 50); do [ -f "$dir/opened" ] && break; sleep 0.1; done
[ "$(cat "$dir/opened" 2>/dev/null)" = "$url" ] || fail "browser got '$(cat "$dir/opened" 2>/dev/null)', want $url"
curl -s -f -o /dev/null -H 'Content-Type: application/json' -d '{"launch":false}' "${url}api/finish" || fail "finish"
status=0
for _ in $(seq 50); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
wait $pid || status=$?
[ $status -eq 0 ] || fail "status $status after finish"
echo "browser fallback: URL opened, finish ended the program with status 0"
