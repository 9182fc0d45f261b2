#!/usr/bin/env bash
# The installer under Wine, in a fresh prefix: a first install with the updater's switches, an update
# run the way the updater runs it (cmd.exe, the installer in the update folder, the log beside it,
# sc.exe start afterwards), then a silent uninstall. The stand-in service program records the command
# words the installer gives it. Usage: installer_wine_test.sh <wine64> <setup.exe>
set -euo pipefail
wine=$1
setup=$2
wineserver="$(dirname "$wine")/wineserver"

work=$(mktemp -d /tmp/installer-wine-test.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
calls=$work/calls.txt
# The stand-in is a Windows program: it reaches the file through Wine's drive Z:, which is /.
export ORVA_STAND_IN_CALLS="Z:$calls"
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
calls_are() { [ "$(tr -d '\r' <"$calls" 2>/dev/null | tr '\n' ' ')" = "$1" ]; }
log_has() { grep -qF -- "$2" "$1"; }

"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w

c=$WINEPREFIX/drive_c
app="$c/Program Files/RUDORudu Reader"
menu="$c/ProgramData/Microsoft/Windows/Start Menu/Programs/RUDORudu Reader"
data="$c/ProgramData/ORVA/RUDORuduReader"

echo "== first install"
"$wine" "$setup" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- '/LOG=C:\setup.log'
"$wineserver" -w
for f in orva-service.exe orva-settings.exe logo.png app.ico uninstall.exe; do
  check "$f in Program Files" test -f "$app/$f"
done
check "start menu entry for the settings window" test -f "$menu/ตั้งค่า RUDORudu Reader.lnk"
check "log written" test -s "$c/setup.log"
check "log names the switches" log_has "$c/setup.log" "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /LOG=C:\\setup.log"
check "log shows the service installed" log_has "$c/setup.log" "install service: exit code 0: Service installed successfully"
check "log shows the service started" log_has "$c/setup.log" "start service: exit code 0: Service started successfully"
check "log ends with the finish" log_has "$c/setup.log" "setup finished"
check "service installed, then started" calls_are "install start "
cat "$c/setup.log"

echo "== update, as the updater runs it"
mkdir -p "$data" "$app/update"
echo '{"port":9000}' >"$data/config.json"
cp "$setup" "$app/update/RUDORudu_update_1.7.5.exe"
rm -f "$calls"
# The updater's command line, run by cmd.exe from a batch file so that its quoting stays as it is.
dir='C:\Program Files\RUDORudu Reader\update'
printf '"%s\\RUDORudu_update_1.7.5.exe" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /LOG="%s\\install.log" & "C:\\windows\\system32\\sc.exe" start RUDORuduReader\r\n' \
  "$dir" "$dir" >"$c/update.bat"
"$wine" cmd /c 'C:\update.bat' >/dev/null 2>&1 || true
"$wineserver" -w
check "update log in the update folder (quoted path with spaces)" test -s "$app/update/install.log"
check "service stopped before the files were replaced, then installed and started" calls_are "stop install start "
check "update log shows the stop" log_has "$app/update/install.log" "stop service: exit code 0: Service stopped successfully"
check "settings folder untouched by the update" log_has "$data/config.json" '{"port":9000}'
cat "$app/update/install.log"

echo "== uninstall"
rm -f "$calls"
"$wine" "$app/uninstall.exe" /VERYSILENT /SUPPRESSMSGBOXES '/LOG=C:\uninstall.log'
"$wineserver" -w
check "service stopped, then removed" calls_are "stop uninstall "
check "program folder removed (update folder included)" test ! -e "$app"
check "start menu entry removed" test ! -e "$menu"
check "settings folder in ProgramData kept" log_has "$data/config.json" '{"port":9000}'
check "uninstall log written" log_has "$c/uninstall.log" "uninstall finished"
cat "$c/uninstall.log"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
