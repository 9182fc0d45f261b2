#!/usr/bin/env bash
# service_memory.sh SERVICE_BINARY [REQUESTS]
#
# Resident memory of the service before and after a burst of requests: starts it in test mode
# (own data folder, free loopback port), prints VmRSS once /version answers, sends REQUESTS
# (default 1000) GET /version with one curl, prints VmRSS again, and stops it by its pid.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

if [ $# -lt 1 ] || [ ! -x "$1" ]; then
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
service=$1
requests=${2:-1000}

bench_tmp=$(mktemp -d "${TMPDIR:-/tmp}/orva-mem-XXXXXX")
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

port=$(free_port)
# No pcscd socket: /version never touches PC/SC, and the system's pcscd stays out of it.
start_service "$service" "$bench_tmp/data" "$port" "$bench_tmp/service.log" \
  PCSCLITE_CSOCK_NAME="$bench_tmp/no-pcscd.comm"
url=http://127.0.0.1:$port
if ! wait_for 10 curl -sf -o /dev/null "$url/version"; then
  echo "service_memory.sh: the service did not answer /version:" >&2
  cat "$bench_tmp/service.log" >&2
  exit 1
fi

rss() { awk '$1 == "VmRSS:" { print $2 " " $3 }' "/proc/$service_pid/status"; }
echo "VmRSS after start: $(rss)"
curl_config "$bench_tmp/version.curl" "$url/version" "$requests"
ok=$(curl -s --max-time 300 -K "$bench_tmp/version.curl" -w '%{http_code}\n' | grep -c '^200$' || true)
echo "requests answered 200: $ok of $requests"
echo "VmRSS after $requests /version requests: $(rss)"
