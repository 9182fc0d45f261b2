# shellcheck shell=bash
# Shared by the benchmark scripts: process bookkeeping, bounded waits, a free port, statistics.
# Every process a script starts is recorded with track_pid and ended by that pid on exit.

bench_pids=()
bench_tmp=

track_pid() { bench_pids+=("$1"); }
# untrack_pid PID: a process that was ended and waited for; its pid may be reused by others.
untrack_pid() {
  local i
  for i in "${!bench_pids[@]}"; do
    if [ "${bench_pids[i]}" = "$1" ]; then unset 'bench_pids[i]'; fi
  done
  bench_pids=("${bench_pids[@]}")
}

# Ends the recorded processes, newest first: SIGTERM, then SIGKILL after 5 s.
bench_cleanup() {
  local i pid n
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do
    pid=${bench_pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for ((n = 0; n < 100; n++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$bench_tmp" ]; then rm -rf "$bench_tmp"; fi
}

# wait_for SECONDS COMMAND...: polls COMMAND every 50 ms until it succeeds; fails after SECONDS.
wait_for() {
  local limit=$(($1 * 20)) n
  shift
  for ((n = 0; n < limit; n++)); do
    if "$@" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# A TCP port that was free on 127.0.0.1 a moment ago.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Reads one number a line (milliseconds) and prints "mean median".
mean_median() {
  sort -g | awk '{ v[NR] = $1; s += $1 }
    END { if (NR == 0) { print "nan nan"; exit }
          m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.3f %.3f\n", s / NR, m }'
}

# curl_config FILE URL COUNT: a curl config that fetches URL COUNT times, bodies discarded.
curl_config() {
  local file=$1 url=$2 count=$3 i
  : >"$file"
  for ((i = 0; i < count; i++)); do
    printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >>"$file"
  done
}

# start_service BINARY DATA_DIR PORT LOG [VAR=VALUE...]: the service in test mode, in the
# background; its pid is left in service_pid.
# shellcheck disable=SC2034 # read by the scripts that source this file
service_pid=
start_service() {
  local binary=$1 data=$2 port=$3 log=$4
  shift 4
  mkdir -p "$data"
  env RUDORUDU_DATA_DIR="$data" RUDORUDU_PORT="$port" "$@" "$binary" </dev/null >"$log" 2>&1 &
  service_pid=$!
  track_pid "$service_pid"
}
