#!/usr/bin/env bash
# Soak: drives many connections through `qel run` with each example policy,
# plus one that makes self-referencing local Lists, and reports resident
# memory at the start, the middle and the end, and every connection whose
# outcome or console line was wrong or missing.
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

status=0
printf '%-18s %10s %10s %10s %10s %8s %8s\n' policy connections rss_start rss_mid rss_end wrong missing
for policy in examples/*.qel "$work/local-lists.qel"; do
  name=$(basename "$policy" .qel)
  port=$(free_port)
  sed -e '/^@listen/d' "$policy" > "$work/$name.run.qel"
  sed -i "1i @listen $port" "$work/$name.run.qel"
  # Which outcome a loopback client gets from this policy.
  case $name in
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
  lines=$(grep -c -E '^\[(ACCEPT|DROP)\] ' "$work/$name.out" || true)
  badload=$(cat "$work/$name.load1" "$work/$name.load2" | grep -o 'wrong=[0-9]*' | cut -d= -f2 | awk '{s += $1} END {print s + 0}')
  missing=$((2 * half - lines))
  printf '%-18s %10d %10s %10s %10s %8d %8d\n' "$name" "$((2 * half))" "${start}kB" "${mid}kB" "${end}kB" "$badload" "$missing"
  if [ "$wrong" -ne 0 ] || [ "$badload" -ne 0 ] || [ "$missing" -ne 0 ]; then status=1; fi
done
exit $status
