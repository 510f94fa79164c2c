#!/usr/bin/env bash
# tolvane-installer.exe under Wine, end to end: a silent install registers
# and starts the service (Wine's service control manager) so that the hub
# answers on its port, seeds config.json with a PIN verifier and writes the
# uninstall entry; a second install replaces the service; a silent
# uninstall from the uninstaller copy removes service, entry and files,
# keeps the data folder, and the install folder is gone a few seconds
# later; an uninstall with --purge-data removes the data folder too.
# Wine has no PowerShell and no firewall: shortcuts and rules are reported,
# not checked. Usage: wine_install_test.sh tolvane-installer.exe logdir
set -uo pipefail
inst="$1" logs="$2"
mkdir -p "$logs"
: "${WINEPREFIX:?}"
top="$WINEPREFIX/drive_c/TolvaneInstallTest"
dirw='C:\TolvaneInstallTest\Tolvane Hub'
dataw='C:\TolvaneInstallTest\Data'
dir="$top/Tolvane Hub" data="$top/Data"
key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\TolvaneHub'
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ok=1
fail() { echo "wine installer: $*"; ok=0; }
answers() {
  for _ in $(seq 75); do
    curl -s -f -o /dev/null -m 1 "http://127.0.0.1:$port/api/auth/status" && return 0
    sleep 0.2
  done
  return 1
}
install() {
  timeout 180 wine "$inst" --silent --install-dir "$dirw" --data-dir "$dataw" --port "$port" --admin-pin 1357 \
    --no-desktop >"$logs/$1.log" 2>&1
}

# Left-overs of an earlier run go first (the product's own uninstall).
timeout 180 wine "$inst" --silent --uninstall --install-dir "$dirw" --data-dir "$dataw" --purge-data \
  >"$logs/installer-preclean.log" 2>&1 || true
sleep 4
rm -rf "$top"

install installer-1 || fail "first install exited with $? ($(tail -n 3 "$logs/installer-1.log"))"
grep -q "Установка Tolvane Hub v1.3.4 успешно завершена!" "$logs/installer-1.log" || fail "no success line"
[ -f "$dir/tolvane-hub.exe" ] || fail "tolvane-hub.exe missing"
[ -f "$dir/tolvane-hub-uninstall.exe" ] || fail "uninstaller copy missing"
grep -q "\"listenAddr\": \"0.0.0.0:$port\"" "$data/config.json" || fail "listenAddr not seeded"
grep -q '"adminPin": "\$argon2id\$' "$data/config.json" || fail "admin PIN not a verifier"
grep -q 1357 "$data/config.json" && fail "PIN stored in clear"
answers || fail "service hub does not answer on port $port"
curl -s -m 2 "http://127.0.0.1:$port/api/auth/status" | grep -q '"adminPinEnabled":true' || fail "admin PIN not active"
wine reg query "$key" >"$logs/installer-reg.log" 2>&1 || fail "uninstall entry missing"
size=$(stat -c %s "$dir/tolvane-hub.exe")
est=$(printf '0x%x' $((size / 1024 + 512)))
tr -d '\r' <"$logs/installer-reg.log" >"$logs/installer-reg.txt"
grep -Eq "DisplayVersion +REG_SZ +1\.3\.4$" "$logs/installer-reg.txt" || fail "DisplayVersion"
grep -Eq "EstimatedSize +REG_DWORD +$est$" "$logs/installer-reg.txt" || fail "EstimatedSize (want $est)"
grep -Fq "InstallLocation    REG_SZ    $dirw" "$logs/installer-reg.txt" || fail "InstallLocation"
grep -Fq "TolvaneDataDir    REG_SZ    $dataw" "$logs/installer-reg.txt" || fail "TolvaneDataDir"
grep -Fq "QuietUninstallString    REG_SZ    \"$dirw\\tolvane-hub-uninstall.exe\" --uninstall --silent" \
  "$logs/installer-reg.txt" || fail "QuietUninstallString"

install installer-2 || fail "second install exited with $?"
grep -q "    Предыдущая служба TolvaneHub остановлена и удалена." "$logs/installer-2.log" || fail "old service not replaced"
answers || fail "hub does not answer after the second install"

# The uninstaller copy, silent, without folder options: the registered
# folders are taken.
timeout 180 wine "$dirw\\tolvane-hub-uninstall.exe" --silent >"$logs/installer-uninstall.log" 2>&1 ||
  fail "uninstall exited with $?"
grep -q "Tolvane Hub успешно удалён из системы." "$logs/installer-uninstall.log" || fail "no uninstall success line"
curl -s -o /dev/null -m 1 "http://127.0.0.1:$port/api/auth/status" && fail "hub still answers after uninstall"
wine reg query "$key" >/dev/null 2>&1 && fail "uninstall entry still there"
[ -f "$dir/tolvane-hub.exe" ] && fail "tolvane-hub.exe still there"
[ -f "$data/config.json" ] || fail "data folder not kept"
for _ in $(seq 30); do [ -d "$dir" ] || break; sleep 0.5; done
[ -d "$dir" ] && fail "install folder still there 15 s after the uninstall"

install installer-3 || fail "third install exited with $?"
grep -q '"adminPin": "\$argon2id\$' "$data/config.json" || fail "kept config lost its verifier"
timeout 180 wine "$dirw\\tolvane-hub-uninstall.exe" --silent --purge-data >"$logs/installer-purge.log" 2>&1 ||
  fail "purging uninstall exited with $?"
[ -d "$data" ] && fail "data folder kept despite --purge-data"
for _ in $(seq 30); do [ -d "$dir" ] || break; sleep 0.5; done
rm -rf "$top"

if [ $ok -eq 1 ]; then
  note=""
  grep -q "Предупреждение при создании ярлыков" "$logs/installer-1.log" && note=" (shortcuts: no PowerShell under Wine, reported as a warning)"
  echo "wine installer: silent install, service answering, uninstall entry, reinstall, uninstall, purge: passed$note"
  echo "wine installer: not shown under Wine: firewall rules (netsh), data-folder ACLs (icacls), .lnk shortcuts"
  exit 0
fi
tail -n +1 "$logs"/installer-*.log
exit 1
