#!/usr/bin/env bash
# tolvane-installer on Linux as a program: silent install and uninstall into
# a scratch root with the system tools replaced by recorders, the uninstall
# mode from the program's own file name, exit statuses and the failure line.
set -uo pipefail
inst="$1"
base="$(mktemp -d)"
trap 'rm -rf "$base"' EXIT
root="$base/root" bin="$base/bin" log="$base/calls.log"
mkdir -p "$root/etc" "$bin"
printf 'root:x:0:0::/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
for t in systemctl useradd groupadd usermod chown; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$t" "$log" >"$bin/$t"
  chmod +x "$bin/$t"
done
run() { env -u SUDO_USER PATH="$bin" TOLVANE_INSTALL_ROOT="$root" "$@"; }
ok=1
fail() { echo "FAIL: $*"; ok=0; }

out="$(run "$inst" --silent --install-dir "$root/srv/hub" --port 0 --pin 2468 2>"$base/err")"
rc=$?
[ $rc -eq 0 ] || fail "install exited with $rc: $(cat "$base/err")"
[ "$(printf '%s\n' "$out" | head -n1)" = "1/7 Проверка и остановка предыдущей службы TolvaneHub..." ] || fail "first line: $out"
[ "$(printf '%s\n' "$out" | tail -n1)" = "Установка Tolvane Hub v1.3.4 успешно завершена!" ] || fail "last line: $out"
printf '%s\n' "$out" | grep -qx "    Инструмент брандмауэра (ufw или firewall-cmd) не найден — правила не добавлены." ||
  fail "no firewall tool line"
[ -x "$root/srv/hub/tolvane-hub" ] || fail "hub not installed"
cmp -s "$inst" "$root/srv/hub/tolvane-hub-uninstall" || fail "uninstaller is not a copy of the installer"
"$root/srv/hub/tolvane-hub" -version | grep -q "^Tolvane Hub v1.3.4 " || fail "installed hub does not run"
grep -q '"listenAddr": "0.0.0.0:8787"' "$root/var/lib/tolvane-hub/config.json" || fail "port 0 did not become 8787"
grep -q 2468 "$root/var/lib/tolvane-hub/config.json" && fail "PIN in clear"
grep -qx "systemctl start tolvane-hub.service" "$log" || fail "service not started"

# The uninstaller copy is in uninstall mode by its name alone and finds the
# custom folder through the manifest.
out="$(run "$root/srv/hub/tolvane-hub-uninstall" --silent)"
rc=$?
[ $rc -eq 0 ] || fail "uninstall exited with $rc"
[ "$(printf '%s\n' "$out" | tail -n1)" = "Tolvane Hub успешно удалён из системы." ] || fail "uninstall last line: $out"
[ -e "$root/srv/hub" ] && fail "custom install folder kept"
[ -f "$root/var/lib/tolvane-hub/config.json" ] || fail "data removed without --purge-data"
[ -e "$root/etc/systemd/system/tolvane-hub.service" ] && fail "unit kept"

# --purge-data without silent mode has no effect on the command line; with
# it the data folder goes.
run "$inst" --silent >/dev/null 2>&1 || fail "reinstall"
run "$inst" --silent --uninstall --purge-data >/dev/null 2>&1 || fail "purging uninstall"
[ -e "$root/var/lib/tolvane-hub" ] && fail "data kept despite --purge-data"

# A failure: one line on standard error, exit status 1.
: >"$base/file"
run "$inst" -s --install-dir "$base/file/sub" >/dev/null 2>"$base/err"
rc=$?
[ $rc -eq 1 ] || fail "failed install exited with $rc"
grep -q "^Install failed: не удалось создать $base/file/sub (запустите от имени Администратора): " "$base/err" ||
  fail "failure line: $(cat "$base/err")"

[ $ok -eq 1 ] && echo "installer program ok"
[ $ok -eq 1 ]
