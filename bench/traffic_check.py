"""What the mixed traffic of bench/traffic.sh achieved: which batches the senders saw acknowledged,
what the stand-in cloud received (its request log and, through its API, the value each queue holds)
and whether every spool file still parses. Used by bench/soak and bench/killloop."""

import collections
import glob
import json
import os
import urllib.request


def expected_value(queue):
    """The glucose value every sender puts in the batch for this queue."""
    return str(80 + queue % 50)


def sent(work):
    """(acknowledged queues, {kind: acknowledged count}, failed attempts as "kind queue" texts)."""
    acked, per_kind, fails = set(), collections.Counter(), []
    for path in glob.glob(os.path.join(work, "sent.*")):
        kind = path.split(".")[-2]
        for line in open(path):
            parts = line.split()
            if parts and parts[0] == "ok":
                acked.add(int(parts[1]))
                per_kind[kind] += 1
            elif parts and parts[0] == "fail":
                fails.append(" ".join(parts[1:]))
    return acked, per_kind, fails


def saves(work):
    """How many times the stand-in received a save (PUT /queue/checks/ID) for each queue."""
    count = collections.Counter()
    for line in open(os.path.join(work, "standin.log")):
        i = line.find("PUT /queue/checks/")
        if i >= 0:
            count[int(line[i + 18:].split()[0].split("?")[0])] += 1
    return count


def cloud_values(api, public_key, private_key, queues):
    """{queue: the glucose value its check holds in the stand-in ("" when none)}, read through the API."""
    def call(method, path, body=None, token=None):
        req = urllib.request.Request(api + path, method=method,
                                     data=None if body is None else json.dumps(body).encode())
        req.add_header("Content-Type", "application/json")
        req.add_header("Authorization", "Bearer " + (token or public_key))
        with urllib.request.urlopen(req, timeout=30) as r:
            answer = json.load(r)
        if not answer.get("status"):
            raise RuntimeError(f"{method} {path}: {answer.get('message')}")
        return answer["data"]
    token = call("POST", "/auth/oauth", {"public_key": public_key, "private_key": private_key})["access_token"]
    values = {}
    for q in sorted(queues):
        checks = call("GET", f"/queue/check/{q}", token=token)
        values[q] = next((str(c.get("chk_value", "")) for c in checks if c.get("chk_code") == "GLU"), "")
    return values


def delivery(work, api, keys=("soak-pub", "soak-priv")):
    """Every acknowledged batch must be saved in the stand-in exactly once and hold the value sent."""
    acked, per_kind, fails = sent(work)
    count = saves(work)
    values = cloud_values(api, keys[0], keys[1], acked)
    missing = sorted(q for q in acked if count[q] == 0)
    twice = sorted(q for q in acked if count[q] > 1)
    wrong = sorted(q for q in acked if count[q] > 0 and values[q] != expected_value(q))
    extra = sorted(q for q in count if q not in acked)
    return {"acked": acked, "per_kind": per_kind, "fails": fails, "missing": missing, "twice": twice,
            "wrong_value": wrong, "saved_not_acked": extra,
            "once": len(acked) - len(missing) - len(twice)}


def spool_files(spool):
    """Per sub-folder: item files, damaged ones (unreadable, not JSON, states or details not one per
    result) and leftover temporary files."""
    report = {}
    for sub in ("pending", "done", "failed"):
        folder = os.path.join(spool, sub)
        items, damaged, temps = 0, [], []
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            path = os.path.join(folder, name)
            if name.endswith(".tmp"):
                temps.append(name)
                continue
            if not name.endswith(".json"):
                continue
            items += 1
            try:
                item = json.load(open(path, encoding="utf-8"))
                n = len(item["batch"]["results"])
                if len(item["states"]) != n or len(item.get("details", [""] * n)) != n:
                    damaged.append(f"{sub}/{name}: states or details not one per result")
            except Exception as e:  # noqa: BLE001 - any failure to read it is the finding
                damaged.append(f"{sub}/{name}: {type(e).__name__}: {e}")
        report[sub] = {"items": items, "damaged": damaged, "temps": temps}
    return report
