#!/usr/bin/env bash
# card_read.sh [-n READS] [-r ROUNDS] [-b BUILD_DIR] [SERVICE_BINARY]
#
# How much a /reader request costs over the bare PC/SC dialogue it performs. Starts a private pcscd
# (tools/pcscd-private) with the virtual ID card, times READS full card reads through libpcsclite
# alone (bench_pcsc_raw), then, when SERVICE_BINARY is given, starts it in test mode against the
# same pcscd and times READS `/reader` requests with curl; with ROUNDS > 1 the two halves alternate
# that many times and the medians of the rounds are compared. Prints both figures and their ratio.
# Everything it starts is ended by pid when it exits. Needs root (private namespaces).
#   -n READS      reads to time in each half of a round (default 50)
#   -r ROUNDS     raw/service rounds, alternating (default 1)
#   -b BUILD_DIR  where bench_pcsc_raw and orva-vcard were built (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

reads=50
rounds=1
build=$root/build
while getopts "n:r:b:h" opt; do
  case $opt in
    n) reads=$OPTARG ;;
    r) rounds=$OPTARG ;;
    b) build=$OPTARG ;;
    *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
service=${1:-}

raw=$build/bench/bench_pcsc_raw
vcard=$build/tools/vcard/orva-vcard
for f in "$raw" "$vcard" ${service:+"$service"}; do
  [ -x "$f" ] || { echo "card_read.sh: $f is missing; build it first" >&2; exit 2; }
done

bench_tmp=$(mktemp -d "${TMPDIR:-/tmp}/orva-bench-XXXXXX")
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

"$root/tools/pcscd-private" "$bench_tmp/pcsc" >"$bench_tmp/pcscd.log" 2>&1 &
track_pid $!
# The socket appears once pcscd runs inside its namespaces, so the card can join them.
if ! wait_for 10 test -S "$bench_tmp/pcsc/run/pcscd.comm"; then
  echo "card_read.sh: pcscd did not start:" >&2
  cat "$bench_tmp/pcscd.log" >&2
  exit 1
fi
# shellcheck disable=SC1091
. "$bench_tmp/pcsc/env"
export PCSCLITE_CSOCK_NAME

nsenter --net="$PCSCD_NETNS" "$vcard" --port "$VCARD_PORT_0" >"$bench_tmp/card.log" 2>&1 &
track_pid $!

raw_round() {
  "$raw" -n "$reads" --wait 10 --reader "$READER_0" | tee "$bench_tmp/raw.txt"
  awk '$1 == "mean_ms:" { print $2 }' "$bench_tmp/raw.txt" >>"$bench_tmp/raw.means"
  awk '$1 == "median_ms:" { print $2 }' "$bench_tmp/raw.txt" >>"$bench_tmp/raw.medians"
}

if [ -z "$service" ]; then
  echo "== raw PC/SC: $reads full reads through libpcsclite"
  raw_round
  echo "(no service binary given: the /reader half was skipped)"
  exit 0
fi

port=$(free_port)
start_service "$service" "$bench_tmp/data" "$port" "$bench_tmp/service.log" PCSCLITE_CSOCK_NAME="$PCSCLITE_CSOCK_NAME"
url=http://127.0.0.1:$port
if ! wait_for 10 curl -sf -o /dev/null "$url/version"; then
  echo "card_read.sh: the service did not answer /version:" >&2
  cat "$bench_tmp/service.log" >&2
  exit 1
fi
# One checked read first: timing failed reads would measure nothing useful.
answer=$(curl -s --max-time 30 "$url/reader")
case $answer in
  *'"status":"success"'*) ;;
  *) echo "card_read.sh: /reader did not succeed: ${answer:0:300}" >&2; exit 1 ;;
esac

curl_config "$bench_tmp/reader.curl" "$url/reader" "$reads"
for ((round = 1; round <= rounds; round++)); do
  echo "== round $round: raw PC/SC, $reads full reads through libpcsclite"
  raw_round
  echo "== round $round: service, $reads GET /reader"
  curl -s --max-time 600 -K "$bench_tmp/reader.curl" -w '%{time_total}\n' >"$bench_tmp/service.times"
  read -r svc_mean svc_median < <(awk '{ printf "%.6f\n", $1 * 1000 }' "$bench_tmp/service.times" | mean_median)
  echo "requests: $(wc -l <"$bench_tmp/service.times")"
  echo "mean_ms: $svc_mean"
  echo "median_ms: $svc_median"
  echo "$svc_mean" >>"$bench_tmp/service.means"
  echo "$svc_median" >>"$bench_tmp/service.medians"
done

# Over the rounds: the median of each half's per-round figures.
read -r _ raw_mean < <(mean_median <"$bench_tmp/raw.means")
read -r _ raw_median < <(mean_median <"$bench_tmp/raw.medians")
read -r _ svc_mean < <(mean_median <"$bench_tmp/service.means")
read -r _ svc_median < <(mean_median <"$bench_tmp/service.medians")
echo "== over $rounds round(s): raw median_ms $raw_median, service median_ms $svc_median"
echo "== ratio (service / raw)"
awk -v sm="$svc_mean" -v rm="$raw_mean" -v sd="$svc_median" -v rd="$raw_median" \
  'BEGIN { printf "mean: %.2f\nmedian: %.2f\n", sm / rm, sd / rd }'
