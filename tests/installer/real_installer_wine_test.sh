#!/usr/bin/env bash
# The real installer with the real service program under Wine's service manager, in a fresh prefix:
# a first install with the updater's switches (the service installed and answering on loopback), an
# update run the way the updater runs it (the service stopped, the files replaced, the service started
# again), then a silent uninstall (service gone, program files gone, ProgramData kept).
# Usage: real_installer_wine_test.sh <wine64> <setup.exe> <logo.png the installer packs>
set -euo pipefail
wine=$1
setup=$2
logo=$3
wineserver="$(dirname "$wine")/wineserver"
service=RUDORuduReader

work=$(mktemp -d /tmp/real-installer-wine-test.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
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
log_has() { grep -qF -- "$2" "$1" 2>/dev/null; }
# waitfor <seconds> <command...>: true once the command succeeds, false when the time is up.
waitfor() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w
# Wine ends a prefix's services when its last ordinary program ends; a persistent server keeps the
# service manager (and the service it started) running between the steps below.
"$wineserver" -p

c=$WINEPREFIX/drive_c
app="$c/Program Files/RUDORudu Reader"
data="$c/ProgramData/ORVA/RUDORuduReader"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$data"
# Wine's service manager gives its services ProgramData=C:\users\Public (Windows gives
# C:\ProgramData); the link lets the service find the settings folder where Windows would have it.
ln -s "$c/ProgramData/ORVA" "$c/users/Public/ORVA"
printf '{"port":%s}\n' "$port" >"$data/config.json"

version_answer() { curl -s --max-time 2 "http://127.0.0.1:$port/version"; }
answers_version() { version_answer | grep -q '"version"'; }
not_listening() { ! curl -s --max-time 2 -o /dev/null "http://127.0.0.1:$port/version"; }
registered() { "$wine" reg query "HKLM\\System\\CurrentControlSet\\Services\\$service" >/dev/null 2>&1; }
state() { "$wine" sc query "$service" 2>/dev/null | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
# The Unix process id of the running service program ("" when none runs).
service_pid() { pgrep -f 'Program Files.RUDORudu Reader.orva-service\.exe' | head -1 || true; }

echo "== first install"
"$wine" "$setup" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- '/LOG=C:\setup.log'
cat "$c/setup.log"
check "service registered with the service manager" registered
check "log shows the service installed" log_has "$c/setup.log" "install service: exit code 0: Service installed successfully"
check "log shows the service started" log_has "$c/setup.log" "start service: exit code 0: Service started successfully"
check "service answers /version on its configured port" waitfor 30 answers_version
version_answer || true
echo
echo "sc query: $(state)"
check "service manager reports it running" [ "$(state)" = RUNNING ]
first_pid=$(service_pid)
check "service program runs" [ -n "$first_pid" ]

echo "== update, as the updater runs it"
mkdir -p "$app/update"
cp "$setup" "$app/update/RUDORudu_update_1.7.5.exe"
echo stale >"$app/logo.png"  # a file the update must replace
dir='C:\Program Files\RUDORudu Reader\update'
printf '"%s\\RUDORudu_update_1.7.5.exe" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /LOG="%s\\install.log" & "C:\\windows\\system32\\sc.exe" start %s\r\n' \
  "$dir" "$dir" "$service" >"$c/update.bat"
"$wine" cmd /c 'C:\update.bat' >/dev/null 2>&1 || true
cat "$app/update/install.log"
check "update log shows the service stopped before the copy" \
  grep -qzP 'stop service: exit code 0: Service stopped successfully\r\n[^\n]*program files copied' "$app/update/install.log"
check "update log shows the service started" log_has "$app/update/install.log" "start service: exit code 0: Service started successfully"
check "files replaced" cmp -s "$app/logo.png" "$logo"
check "service answers /version after the update" waitfor 30 answers_version
second_pid=$(service_pid)
check "a new service process runs" [ -n "$second_pid" -a "$second_pid" != "$first_pid" ]
check "settings folder untouched by the update" log_has "$data/config.json" "{\"port\":$port}"

echo "== uninstall"
"$wine" "$app/uninstall.exe" /VERYSILENT /SUPPRESSMSGBOXES '/LOG=C:\uninstall.log'
# The uninstaller runs from a copy in the temporary folder; wait for its last line.
check "uninstall finished" waitfor 60 log_has "$c/uninstall.log" "uninstall finished"
cat "$c/uninstall.log"
check "uninstall log shows the service stopped" log_has "$c/uninstall.log" "stop service: exit code 0: Service stopped successfully"
check "uninstall log shows the service removed" log_has "$c/uninstall.log" "remove service: exit code 0: Service uninstalled successfully"
check "service no longer registered" waitfor 10 eval '! registered'
no_service_process() { [ -z "$(service_pid)" ]; }
check "nothing answers on the port" waitfor 10 not_listening
check "no service program runs" waitfor 10 no_service_process
check "program folder removed" waitfor 10 test ! -e "$app"
check "settings folder in ProgramData kept" log_has "$data/config.json" "{\"port\":$port}"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
