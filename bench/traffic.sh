# shellcheck shell=bash
# shellcheck disable=SC2154 # build, work, root, deadline and per_sender are set by the script that sources this
# Mixed traffic against the real service, shared by bench/soak and bench/killloop: the stand-in
# cloud with one queue per batch, a private pcscd with the virtual ID card, the service with an HL7
# and an ASTM device listening and a watched result folder, and the loops that drive them.
# Source bench/lib.sh first; set build (the build folder) and work (a scratch folder) before use.
#
# Senders own a range of queues (sender s, batch k: queue s*100000+k, barcode "SK<queue>X01") so each
# batch has its own queue in the stand-in and its save is counted by queue id. A sender records in
# $work/sent.<kind>.<s> one line per attempt: "ok QUEUE" for an acknowledged batch, "fail KIND QUEUE"
# for an attempt that was not. Like an analyser it sends a batch that was not acknowledged again (at
# most traffic_attempts times, pausing a second between attempts) before it moves on.

traffic_attempts=1

# traffic_check_tools: the programs the traffic needs, built.
traffic_check_tools() {
  service=$build/src/service/orva-service
  standin=$build/tools/cloud/orva-cloud-standin
  vcard=$build/tools/vcard/orva-vcard
  astmsim=$build/tools/astm-sim/orva-astm-sim
  local f
  for f in "$service" "$standin" "$vcard" "$astmsim"; do
    [ -x "$f" ] || { echo "$f is missing; build it first (bench/run builds it)" >&2; return 1; }
  done
}

# traffic_setup PER_SENDER: the fixture (PER_SENDER queues for each of the 6 senders and an X-ray
# worklist), the stand-in, pcscd with the card, free ports and the service's settings. Leaves api,
# the ports, and PCSCLITE_CSOCK_NAME set.
traffic_setup() {
  python3 - "$work/fixture.json" "$1" <<'EOF'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
queues = []
def customer(i):
    return {"ctm_id": f"HN{i}", "ctm_prefix": "", "ctm_fname": f"Given{i}", "ctm_lname": f"Family{i}",
            "ctm_fname_en": f"Given{i}", "ctm_lname_en": f"Family{i}", "ctm_gender": "F",
            "ctm_birthdate": "1980-01-31"}
for s in range(1, 7):
    for k in range(1, n + 1):
        q = s * 100000 + k
        queues.append({"id": q, "que_code": f"SK{q}X", "status": "pending", "date": "today", "customer": customer(q),
                       "checks": [{"id": q * 10, "chk_type_id": 2, "chk_code": "GLU", "chk_name": "Glucose",
                                   "chk_unit": "mg/dL"}]})
for i in range(1, 51):  # the X-ray worklist
    q = 900000 + i
    queues.append({"id": q, "que_code": f"XQ{i:04d}", "status": "pending", "date": "today", "customer": customer(q),
                   "checks": [{"id": q * 10, "chk_type_id": 3, "chk_name": "Chest PA", "chk_datetime": "",
                               "checking_modality": "DX"}]})
json.dump({"keys": {"public_key": "soak-pub", "private_key": "soak-priv"}, "queues": queues}, open(path, "w"))
EOF

  "$standin" --port 0 --fixture "$work/fixture.json" >"$work/standin.out" 2>"$work/standin.log" &
  track_pid $!
  wait_for 20 grep -q '^http://' "$work/standin.out" || { echo "the stand-in did not start" >&2; return 1; }
  api=$(head -n1 "$work/standin.out")

  "$root/tools/pcscd-private" "$work/pcsc" >"$work/pcscd.log" 2>&1 &
  track_pid $!
  wait_for 10 test -S "$work/pcsc/run/pcscd.comm" || { echo "pcscd did not start" >&2; return 1; }
  # shellcheck disable=SC1091
  . "$work/pcsc/env"
  nsenter --net="$PCSCD_NETNS" "$vcard" --port "$VCARD_PORT_0" >"$work/card.log" 2>&1 &
  track_pid $!

  http_port=$(free_port)
  hl7_port=$(free_port)
  astm_port=$(free_port)
  dicom_port=$(free_port)
  url=http://127.0.0.1:$http_port
  mkdir -p "$work/data" "$work/drop"
  cat >"$work/data/bridge.json" <<EOF
{"enabled": true, "public_key": "soak-pub", "private_key": "soak-priv",
 "devices": [
  {"id": "hl7a", "enabled": true, "protocol": "hl7", "mode": "listen", "port": $hl7_port, "encoding": "utf-8"},
  {"id": "astma", "enabled": true, "protocol": "astm", "mode": "listen", "port": $astm_port, "encoding": "utf-8"},
  {"id": "drop", "enabled": true, "protocol": "hl7", "mode": "folder", "folder": "$work/drop", "encoding": "utf-8"}],
 "xray": {"enabled": true, "port": $dicom_port, "ae_title": "ORVA", "encoding": "utf-8", "modality": "DX"}}
EOF
}

# traffic_start_service LOG: the service on the data folder (again, after a kill), in the
# background; service_pid is its pid.
traffic_start_service() {
  start_service "$service" "$work/data" "$http_port" "$1" \
    RUDORUDU_API_URL="$api" ProgramData="$work/data" PCSCLITE_CSOCK_NAME="$PCSCLITE_CSOCK_NAME"
}

# traffic_wait_ready SECONDS: the service answers HTTP and its three listening ports are open.
traffic_wait_ready() {
  wait_for "$1" curl -sf -o /dev/null "$url/version" || return 1
  local p
  for p in "$hl7_port" "$astm_port" "$dicom_port"; do
    wait_for "$1" bash -c "exec 3<>/dev/tcp/127.0.0.1/$p" || return 1
  done
}

# The loops run until $deadline (in SECONDS) or until $work/stop exists; each sends at most one new
# batch a second. The senders of batches stop earlier when senders_deadline is set (the soak's quiet
# end, where stored data no longer grows but the polls go on).
traffic_running() { ((SECONDS < deadline)) && [ ! -e "$work/stop" ]; }
traffic_sending() { traffic_running && ((SECONDS < ${senders_deadline:-deadline})); }
traffic_oru() { # QUEUE
  printf 'MSH|^~\\&|SOAK|LAB|ORVA|CLINIC|20261215140307||ORU^R01|M%s|P|2.5\rPID|1||HN%s\rOBR|1|ORD%s|SK%sX01\rOBX|1|NM|GLU^Glucose||%s|mg/dL|70-110|N|||F' \
    "$1" "$1" "$1" "$1" "$((80 + $1 % 50))"
}
# traffic_sender KIND SENDER SEND_FUNCTION: each batch k sent by "SEND_FUNCTION QUEUE" until it is
# acknowledged or traffic_attempts attempts were made.
traffic_sender() {
  local kind=$1 s=$2 send=$3 k q a
  for ((k = 1; k <= per_sender; k++)); do
    traffic_sending || break
    q=$((s * 100000 + k))
    for ((a = 1; a <= traffic_attempts; a++)); do
      if "$send" "$q"; then
        echo "ok $q"
        break
      fi
      echo "fail $kind $q"
      if ((a < traffic_attempts)); then sleep 1; fi
    done
    sleep 1
  done >"$work/sent.$kind.$s"
}
traffic_send_hl7() { # QUEUE
  local ack
  traffic_oru "$1" >"$work/hl7.$1.msg"
  ack=$(timeout 60 mllp_send --loose -p "$hl7_port" -f "$work/hl7.$1.msg" 127.0.0.1 2>>"$work/hl7.err") || true
  rm -f "$work/hl7.$1.msg"
  [[ $ack == *'MSA|AA'* ]]
}
traffic_send_astm() { # QUEUE
  timeout 60 "$astmsim" send --connect "127.0.0.1:$astm_port" --patient "HN$1" --barcode "SK${1}X01" \
    --test "GLU=$((80 + $1 % 50))" --wait 30 >>"$work/astm.log" 2>&1
}
# A folder file is acknowledged once the service has taken it from the folder; one not taken is
# left there for the service to find (an analyser does not write a file twice).
traffic_send_folder() { # QUEUE
  local f=$work/drop/r$1.hl7
  [ -e "$f" ] || { traffic_oru "$1" >"$work/drop/.r$1.tmp" && mv "$work/drop/.r$1.tmp" "$f"; }
  wait_for 30 test ! -e "$f"
}
# Card reads, C-FIND queries and console polls until the deadline, each failure noted in $work/polls.
traffic_polls() {
  local n=0
  while traffic_running; do
    n=$((n + 1))
    curl -sf --max-time 30 -o /dev/null "$url/bridge/api/overview" || echo "fail overview"
    curl -sf --max-time 30 -o /dev/null "$url/bridge/api/results?range=today" || echo "fail results"
    if ((n % 3 == 0)); then
      curl -s --max-time 30 "$url/reader" | grep -q '"status":"success"' || echo "fail reader"
    fi
    if ((n % 5 == 0)); then
      timeout 60 findscu -W -aet SOAK -aec ORVA -k "ScheduledProcedureStepSequence[0].Modality=DX" \
        -k PatientName 127.0.0.1 "$dicom_port" >"$work/findscu.log" 2>&1 || echo "fail cfind"
    fi
    echo "ok-poll"
    sleep 1
  done >"$work/polls"
}

# traffic_start_loops: 3 HL7 senders (a new connection per batch), 2 ASTM senders, 1 folder sender
# and the poll loop, in the background; their pids in traffic_loops.
traffic_loops=()
traffic_start_loops() {
  local s pid
  for s in 1 2 3; do traffic_sender hl7 "$s" traffic_send_hl7 & traffic_loops+=($!); done
  for s in 4 5; do traffic_sender astm "$s" traffic_send_astm & traffic_loops+=($!); done
  traffic_sender folder 6 traffic_send_folder & traffic_loops+=($!)
  traffic_polls & traffic_loops+=($!)
  for pid in "${traffic_loops[@]}"; do track_pid "$pid"; done
}
traffic_wait_loops() {
  local pid
  for pid in "${traffic_loops[@]}"; do wait "$pid" || true; done
}

# traffic_drain SECONDS: waits (bounded) until every acknowledged batch has a save in the stand-in.
traffic_drain() {
  local need got n
  need=$(cat "$work"/sent.* | awk '$1 == "ok" { print $2 }' | sort -u | grep -c . || true)
  for ((n = 0; n < $1; n++)); do
    got=$(grep -o 'PUT /queue/checks/[0-9]*' "$work/standin.log" | awk -F/ '{ print $4 }' | sort -u | grep -c . || true)
    if ((got >= need)); then return 0; fi
    sleep 1
  done
  return 1
}
