#!/usr/bin/env bash
# worklist_bench.sh SERVICE_BINARY STANDIN_BINARY [RUNS] [REPEAT]
#
# The X-ray worklist's C-FIND answer time for 300 items against DCMTK's wlmscpfs serving the same
# 300 items from files, both asked by the same findscu command (RUNS runs each, default 10,
# alternating service and wlmscpfs, after a warm-up that fills the service's 30 s cloud cache); then
# REPEAT (default 100) such queries over one association (findscu -q --repeat: the client neither
# starts per query nor prints the answers, so the servers' own cost shows), RUNS alternating runs
# each; medians. Then the service's VmRSS idle and with 16 open associations (the most it accepts at
# once). Needs dcmtk and python3.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

if [ $# -lt 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
service=$1
standin=$2
runs=${3:-10}
repeat=${4:-100}
items=300

bench_tmp=$(mktemp -d "${TMPDIR:-/tmp}/orva-worklist-XXXXXX")
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# 300 of today's queues, one X-ray check each (ASCII names, so the dumps round-trip as they are).
python3 - "$bench_tmp/fixture.json" "$items" <<'EOF'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
queues = []
for i in range(1, n + 1):
    queues.append({
        "id": i, "que_code": f"XQ{i:04d}", "status": "pending", "date": "today",
        "customer": {"ctm_id": f"HN{i:06d}", "ctm_prefix": "", "ctm_fname": f"Given{i}",
                     "ctm_lname": f"Family{i}", "ctm_fname_en": f"Given{i}", "ctm_lname_en": f"Family{i}",
                     "ctm_gender": "F" if i % 2 else "M", "ctm_birthdate": "1980-01-31"},
        "checks": [{"id": 100000 + i, "chk_type_id": 3, "chk_name": "Chest PA",
                    "chk_datetime": "", "checking_modality": "DX"}],
    })
json.dump({"keys": {"public_key": "bench-pub", "private_key": "bench-priv"}, "queues": queues}, open(path, "w"))
EOF

"$standin" --port 0 --fixture "$bench_tmp/fixture.json" >"$bench_tmp/standin.out" 2>"$bench_tmp/standin.log" &
track_pid $!
wait_for 10 grep -q '^http://' "$bench_tmp/standin.out"
api=$(head -n1 "$bench_tmp/standin.out")

http_port=$(free_port)
ours=$(free_port)
mkdir -p "$bench_tmp/data"
cat >"$bench_tmp/data/bridge.json" <<EOF
{"enabled": true, "public_key": "bench-pub", "private_key": "bench-priv", "devices": [],
 "xray": {"enabled": true, "port": $ours, "ae_title": "ORVA", "encoding": "utf-8", "modality": "DX"}}
EOF
start_service "$service" "$bench_tmp/data" "$http_port" "$bench_tmp/service.log" \
  RUDORUDU_API_URL="$api" ProgramData="$bench_tmp/data" PCSCLITE_CSOCK_NAME="$bench_tmp/no-pcscd.comm"
if ! wait_for 15 grep -q "worklist listening on :$ours" "$bench_tmp/service.log"; then
  echo "worklist_bench.sh: the worklist did not start:" >&2
  cat "$bench_tmp/service.log" >&2
  exit 1
fi

query() { # PORT [OUTDIR]
  local extra=()
  if [ $# -gt 1 ]; then extra=(-X -od "$2"); fi
  findscu -W -aet BENCH -aec ORVA -k "(0008,0005)=ISO_IR 192" -k PatientName -k PatientID \
    -k "ScheduledProcedureStepSequence[0].Modality=DX" "${extra[@]}" 127.0.0.1 "$1"
}

# Our answers, stored: they are also the peer's worklist files (dump2dcm of their dumps).
mkdir -p "$bench_tmp/ours" "$bench_tmp/db/ORVA"
query "$ours" "$bench_tmp/ours" 2>/dev/null
got=$(find "$bench_tmp/ours" -name '*.dcm' | wc -l)
if [ "$got" -ne "$items" ]; then
  echo "worklist_bench.sh: the service answered $got items, not $items" >&2
  exit 1
fi
for f in "$bench_tmp"/ours/*.dcm; do
  dcmdump +L "$f" | sed -n '/^# Dicom-Data-Set/,$p' >"$f.dump"
  dump2dcm -q --write-xfer-little "$f.dump" "$bench_tmp/db/ORVA/$(basename "$f" .dcm).wl"
done
: >"$bench_tmp/db/ORVA/lockfile"

peer=$(free_port)
wlmscpfs -dfp "$bench_tmp/db" "$peer" >"$bench_tmp/wlmscpfs.log" 2>&1 &
track_pid $!
wait_for 10 echoscu -aec ORVA 127.0.0.1 "$peer"
mkdir -p "$bench_tmp/peer"
query "$peer" "$bench_tmp/peer" 2>/dev/null
got=$(find "$bench_tmp/peer" -name '*.dcm' | wc -l)
if [ "$got" -ne "$items" ]; then
  echo "worklist_bench.sh: wlmscpfs answered $got items, not $items" >&2
  exit 1
fi

# One query command for PORT, with any further findscu options.
cmd() {
  local port=$1
  shift
  findscu -W "$@" -aet BENCH -aec ORVA -k "(0008,0005)=ISO_IR 192" -k PatientName -k PatientID \
    -k "ScheduledProcedureStepSequence[0].Modality=DX" 127.0.0.1 "$port"
}
# alternate LABEL [OPTIONS...]: RUNS runs of the query with OPTIONS against each server, the two in
# turn (which goes first swaps every run, so neither always meets a warmer machine); prints the
# medians and the ratio, and keeps each run's milliseconds in $bench_tmp/LABEL.times.
alternate() {
  local label=$1 i side port t0 t1
  shift
  : >"$bench_tmp/$label.times"
  for ((i = 1; i <= runs; i++)); do
    for side in $( ((i % 2)) && echo service wlmscpfs || echo wlmscpfs service); do
      port=$ours
      [ "$side" = wlmscpfs ] && port=$peer
      t0=$EPOCHREALTIME
      if ! cmd "$port" "$@" >/dev/null 2>&1; then
        echo "worklist_bench.sh: findscu $* against $side failed" >&2
        return 1
      fi
      t1=$EPOCHREALTIME
      echo "$side $(python3 -c "print(f'{($t1 - $t0) * 1000:.1f}')")" >>"$bench_tmp/$label.times"
    done
  done
  python3 - "$bench_tmp/$label.times" "$label" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    side, ms = line.split()
    runs.setdefault(side, []).append(float(ms))
s, w = statistics.median(runs["service"]), statistics.median(runs["wlmscpfs"])
label = sys.argv[2]
for side in ("service", "wlmscpfs"):
    print(f"{label}: {side:8} runs ms: {' '.join(f'{v:.1f}' for v in runs[side])}")
print(f"{label}: service  mean {statistics.mean(runs['service']):.1f} ms  median {s:.1f} ms")
print(f"{label}: wlmscpfs mean {statistics.mean(runs['wlmscpfs']):.1f} ms  median {w:.1f} ms")
print(f"{label}: ratio service/wlmscpfs (median): {s / w:.3f}")
PY
}

# One more query refreshes the service's list if the conversion above took longer than its 30 s
# cache, so the timed runs below are answered from the cache.
query "$ours" >/dev/null 2>&1
query "$peer" >/dev/null 2>&1
searches() { grep -c '/lab/search' "$bench_tmp/standin.log" || true; }
before=$(searches)
echo "C-FIND of $items items, $runs alternating runs each (the service's cloud list is cached for 30 s):"
alternate one
echo "$repeat C-FIND of $items items over one association, $runs alternating runs each:"
alternate repeat -q --repeat "$repeat"
echo "cloud searches during the timed runs: $(($(searches) - before)) (3 per refresh)"

rss() { awk '$1 == "VmRSS:" { print $2 " " $3 }' "/proc/$service_pid/status"; }
echo "VmRSS idle after the queries: $(rss)"
# 16 associations, the most the service accepts at once, held open (A-ASSOCIATE-RQ for the worklist, AC received) while RSS is read.
python3 - "$ours" "$service_pid" <<'EOF'
import socket, struct, sys
port, pid = int(sys.argv[1]), sys.argv[2]
def item(t, body): return struct.pack(">BBH", t, 0, len(body)) + body
def uid(t, u): return item(t, u.encode())
pc = item(0x20, bytes([1, 0, 0, 0]) + uid(0x30, "1.2.840.10008.5.1.4.31") + uid(0x40, "1.2.840.10008.1.2"))
user = item(0x50, item(0x51, struct.pack(">I", 16384)))
body = struct.pack(">HH", 1, 0) + b"ORVA".ljust(16) + b"BENCH".ljust(16) + bytes(32)
body += uid(0x10, "1.2.840.10008.3.1.1.1") + pc + user
pdu = struct.pack(">BBI", 1, 0, len(body)) + body
conns = []
for _ in range(16):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(pdu)
    if s.recv(1)[:1] != b"\x02":
        sys.exit("association not accepted")
    conns.append(s)
rss = [l.split()[1:] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:")][0]
print(f"VmRSS with {len(conns)} open associations: {' '.join(rss)}")
threads = [l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("Threads:")][0]
print(f"threads with {len(conns)} open associations: {threads}")
for s in conns:
    s.close()
EOF
