#!/usr/bin/env bash
# Soak: drives many connections through `qel run` with each example policy,
# plus one that makes self-referencing local Lists, and once more the first
# example with `@log json` (named NAME+json), and reports resident memory at
# the start, the middle and the end, and every connection whose outcome or
# console line was wrong or missing (a JSON line that does not parse, or
# lacks a field, counts as wrong).
#   bench/soak.sh [CONNECTIONS]      default 1,000,000 per policy
# Builds into build-bench (Release) first. Exits non-zero on any lost or wrong
# outcome.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
total=${1:-1000000}
half=$((total / 2))

scripts/setup bench
if [ ! -f build-bench/build.ninja ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF >/dev/null
fi
cmake --build build-bench --target qel loadgen >/dev/null
qel=build-bench/cmd/qel/qel
loadgen=build-bench/bench/loadgen

work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# The set files the examples name, beside the copies the servers read.
cp examples/*.txt "$work/"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

cat > "$work/local-lists.qel" <<'QEL'
// Every connection makes Lists that refer to themselves and to each other;
// none outlives its run.
listener Churn(conn) {
  a = new List()
  b = new List()
  a append a
  a append b
  b append a
  b append conn
  accept
}
QEL

# The decisions in a `@log json` output: after the listening line, every
# line one whole JSON object with the fields in their order. Prints
# "LINES BAD": the objects read, and the lines that are not such objects.
count_json() {
  python3 - "$1" <<'PY'
import json, sys
keys = ["time", "peer", "ip", "port", "decision", "listener"]
lines = bad = 0
with open(sys.argv[1], "rb") as out:
    first = out.readline()
    if not first.startswith(b"QE Backend listening on :"):
        bad += 1
    for raw in out:
        try:
            if not raw.endswith(b"\n"):
                raise ValueError("torn")
            got = json.loads(raw)
            if list(got)[:6] != keys or got["decision"] not in ("accept", "drop"):
                raise ValueError("fields")
            if got["peer"] != got["ip"] + ":" + str(got["port"]):
                raise ValueError("peer")
            lines += 1
        except ValueError:
            bad += 1
print(lines, bad)
PY
}

status=0
printf '%-18s %10s %10s %10s %10s %8s %8s\n' policy connections rss_start rss_mid rss_end wrong missing
examples=(examples/*.qel)
for policy in "${examples[@]}" "$work/local-lists.qel" "${examples[0]}+json"; do
  form=console
  if [[ $policy == *+json ]]; then form=json; policy=${policy%+json}; fi
  name=$(basename "$policy" .qel)
  [ "$form" = json ] && name=$name+json
  port=$(free_port)
  sed -e '/^@listen/d' -e '/^@log/d' "$policy" > "$work/$name.run.qel"
  sed -i "1i @listen $port" "$work/$name.run.qel"
  [ "$form" = json ] && sed -i "1i @log json" "$work/$name.run.qel"
  # Which outcome a loopback client gets from this policy.
  case ${name%+json} in
    allow-list|deny-list|record-peers|local-lists|port-rule) expect=accept ;;
    *) expect=either ;;
  esac
  "$qel" run "$work/$name.run.qel" > "$work/$name.out" 2> "$work/$name.err" &
  server=$!
  for _ in $(seq 50); do grep -q "listening" "$work/$name.out" 2>/dev/null && break; sleep 0.1; done
  start=$(rss "$server")
  wrong=0
  "$loadgen" -c 64 -n "$half" --expect "$expect" "127.0.0.1:$port" > "$work/$name.load1" || wrong=1
  mid=$(rss "$server")
  "$loadgen" -c 64 -n "$half" --expect "$expect" "127.0.0.1:$port" > "$work/$name.load2" || wrong=1
  end=$(rss "$server")
  kill -TERM "$server"
  wait "$server" || true
  server=""
  badlines=0
  if [ "$form" = json ]; then
    read -r lines badlines < <(count_json "$work/$name.out")
  else
    lines=$(grep -c -E '^\[(ACCEPT|DROP)\] ' "$work/$name.out" || true)
  fi
  badload=$(cat "$work/$name.load1" "$work/$name.load2" | grep -o 'wrong=[0-9]*' | cut -d= -f2 | awk '{s += $1} END {print s + badlines}' badlines="$badlines")
  missing=$((2 * half - lines))
  printf '%-18s %10d %10s %10s %10s %8d %8d\n' "$name" "$((2 * half))" "${start}kB" "${mid}kB" "${end}kB" "$badload" "$missing"
  if [ "$wrong" -ne 0 ] || [ "$badload" -ne 0 ] || [ "$missing" -ne 0 ]; then status=1; fi
done
exit $status
