#!/usr/bin/env bash
# Gate benchmark: `qel run` relaying to an upstream service (@upstream) against
# HAProxy and nginx relaying to the same service, under the same client load.
#
#   bench/gate_bench.sh [options]
#     -p LIST       proxies, comma-separated, from haproxy,nginx,qel,qelclassic,floor
#                   (default all five; qel and qelclassic bring their banner rows;
#                   floor runs in the short test only)
#     -t LIST       tests, from bulk,short,idle (default all three)
#     -r R          rounds; medians over the rounds are reported (default 3)
#     --bytes B     bulk: bytes moved each way over the one connection
#                   (default 2147483648, 2 GiB)
#     --rate R      short: connections started per second (default 5000)
#     -n M          short: connections per proxy and round (default 25000)
#     -c N          short: connections in flight at most (default 64)
#     --idle K      idle: connections held open at once (default 10000)
#     --syscalls    also count each proxy's system calls (strace -c -f) on a
#                   short run apart (2,000 connections; 256 MiB each way for bulk)
#     -b DIR        build directory (default build-bench, configured Release if new)
#     --qel PATH    measure this qel binary (default: DIR/cmd/qel/qel, built)
#     --no-build    use the binaries already in the build directory
#     --no-pin      do not pin the proxies and the peers to separate CPUs
#     --max-busy P  a run during which other processes kept more than P% of a
#                   CPU busy is run again (default 15)
#     --retries K   at most K times (default 3); then it is kept, marked disturbed
#     --keep        keep the temporary directory (configurations, logs, outputs)
#
# Run from anywhere in a checkout; it installs what is missing (scripts/setup
# bench: nginx, its stream module, HAProxy, strace) and builds gate_peer,
# loadgen and qel into the build directory.
#
# One upstream service (bench/gate_peer upstream) and every proxy in front of it
# are started for each test, each proxy on a free loopback port, and warmed up.
# Then come R rounds; in each, every proxy in turn (the order rotates from
# round to round) gets the test's load (bench/gate_peer client) while the
# others sit idle. Around each run the script reads the proxy's CPU time
# (user + system of its whole process tree, from /proc/PID/stat) and the
# machine's busy time; a run starts once the machine has been quiet for a
# second, and one that other processes disturbed is run again, as in
# bench/serve_bench.sh.
#
# The tests:
#   bulk   one connection moving B bytes each way at once (the client sends B
#          while the upstream sends B back); both ends check the byte counts
#          and each other's sums. The figure: CPU seconds of the proxy per GiB
#          relayed, counting both directions (2 B a run).
#   short  paced connections: connect, send 64 bytes, read the upstream's
#          64-byte answer (an echo), close. The figure: CPU µs of the proxy per
#          connection. The rows qelbanner and qelclassicbanner serve the same
#          policy without @upstream, read by bench/loadgen (the 23-byte banner):
#          qel/qelbanner is what relaying costs against answering.
#   idle   K relayed connections open and idle at once (each has had one byte
#          echoed end to end). The figures: the proxy's resident memory (VmRSS
#          of its process tree, held against the same after its warm-up) per
#          connection, and the kernel's (Slab in /proc/meminfo, held against
#          just before) per connection, less what the same K connections cost
#          the kernel without a proxy (the row `direct`, client to upstream):
#          the kernel memory the proxy's own two sockets a connection take.
#          Slab is the whole machine's, so other work blurs it: quiet machine.
#
# The proxies, each on one CPU with the other processes on another:
#   haproxy     HAProxy (2.6 on Debian 12) in `mode tcp` with `option
#               splice-request` and `option splice-response` (splice forced
#               both ways; `splice-auto` does not splice on loopback), nbthread 1
#   nginx       nginx's stream module, `proxy_pass`, worker_processes 1
#   qel         `qel run` with @upstream, through io_uring where the kernel has it
#   qelclassic  the same with QEL_IO=classic
#   floor       bench/gate_peer floor: the least a relay can do per short
#               connection (one epoll thread, the fewest calls, no timeouts or
#               limits; short exchanges only), so the short test's floor
# Each writes one line per connection ("[ACCEPT] Connection from ADDR:PORT":
# qel's console line; HAProxy's log to its standard output and nginx's
# buffered stream access log in the same words), and each log is checked to
# hold one line per connection at the end.
#
# Descriptors: the idle test needs 2 K + a few in a proxy. The script raises
# its open-file limit (inherited by everything it starts) as far as it may; if
# the hard limit is lower, K is lowered to fit and the script says so.
#
# Exit status: 0 when every run was clean (right bytes, no failed connection,
# one log line per connection), 1 otherwise.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# shellcheck source=bench/lib.sh
source bench/lib.sh
bench_tag=gate_bench

proxies=haproxy,nginx,qel,qelclassic,floor
tests=bulk,short,idle
repeat=3
bulk_bytes=2147483648
rate=5000
short_n=25000
concurrency=64
idle_n=10000
syscalls=0
build_dir=build-bench
qel_bin=""
do_build=1
pin=1
keep=0
max_busy=15
retries=3

usage() {
  sed -n '4,25p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    -p) proxies=$2; shift 2 ;;
    -t) tests=$2; shift 2 ;;
    -r) repeat=$2; shift 2 ;;
    --bytes) bulk_bytes=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    -n) short_n=$2; shift 2 ;;
    -c) concurrency=$2; shift 2 ;;
    --idle) idle_n=$2; shift 2 ;;
    --syscalls) syscalls=1; shift ;;
    -b) build_dir=$2; shift 2 ;;
    --qel) qel_bin=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --no-pin) pin=0; shift ;;
    --max-busy) max_busy=$2; shift 2 ;;
    --retries) retries=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage ;;
    *) echo "gate_bench: unknown argument: $1" >&2; usage ;;
  esac
done
for v in "$repeat" "$bulk_bytes" "$rate" "$short_n" "$concurrency" "$idle_n" "$max_busy" "$retries"; do
  [[ $v =~ ^[0-9]+$ ]] || { echo "gate_bench: not a number: $v" >&2; exit 2; }
done
for v in "$repeat" "$bulk_bytes" "$rate" "$short_n" "$concurrency" "$idle_n"; do
  [ "$v" -gt 0 ] || { echo "gate_bench: -r, --bytes, --rate, -n, -c and --idle must be positive" >&2; exit 2; }
done
IFS=, read -r -a proxy_list <<<"$proxies"
for p in "${proxy_list[@]}"; do
  case "$p" in haproxy|nginx|qel|qelclassic|floor) ;; *) echo "gate_bench: unknown proxy: $p" >&2; exit 2 ;; esac
done
IFS=, read -r -a test_list <<<"$tests"
for t in "${test_list[@]}"; do
  case "$t" in bulk|short|idle) ;; *) echo "gate_bench: unknown test: $t" >&2; exit 2 ;; esac
done
wants() { [[ ",$proxies," == *",$1,"* ]]; }
has_test() { [[ ",$tests," == *",$1,"* ]]; }
wants_qel() { [[ ",$proxies," == *",qel"* ]]; }

# ---- set-up and build ------------------------------------------------------

if [ "$do_build" = 1 ]; then
  scripts/setup bench
  if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build_dir" --target gate_peer loadgen >/dev/null
  if wants_qel && [ -z "$qel_bin" ] && ! cmake --build "$build_dir" --target qel >"$build_dir/gate_bench_qel_build.log" 2>&1; then
    log "qel did not build (see $build_dir/gate_bench_qel_build.log); it is skipped"
    proxies=$(echo ",$proxies," | sed 's/,qel[a-z]*//g; s/^,//; s/,$//')
    IFS=, read -r -a proxy_list <<<"$proxies"
  fi
fi

peer=$build_dir/bench/gate_peer
loadgen=$build_dir/bench/loadgen
[ -n "$qel_bin" ] || qel_bin=$build_dir/cmd/qel/qel
for f in "$peer" "$loadgen"; do
  [ -x "$f" ] || { log "missing $f (build it, or drop --no-build)"; exit 1; }
done
if wants_qel && [ ! -x "$qel_bin" ]; then log "missing $qel_bin"; exit 1; fi

find_sbin() { command -v "$1" 2>/dev/null || { [ -x "/usr/sbin/$1" ] && echo "/usr/sbin/$1"; } || true; }
haproxy_bin="" nginx_bin="" stream_module=""
if wants haproxy; then
  haproxy_bin=$(find_sbin haproxy)
  [ -n "$haproxy_bin" ] || { log "haproxy is not installed (scripts/setup bench)"; exit 1; }
fi
if wants nginx; then
  nginx_bin=$(find_sbin nginx)
  [ -n "$nginx_bin" ] || { log "nginx is not installed (scripts/setup bench)"; exit 1; }
  for m in /usr/lib/nginx/modules/ngx_stream_module.so /usr/share/nginx/modules/ngx_stream_module.so; do
    [ -f "$m" ] && { stream_module=$m; break; }
  done
  if [ -z "$stream_module" ] && [[ " $("$nginx_bin" -V 2>&1) " != *" --with-stream "* ]]; then
    log "nginx has no stream module (install libnginx-mod-stream)"
    exit 1
  fi
fi
if [ "$syscalls" = 1 ] && ! command -v strace >/dev/null; then
  log "--syscalls needs strace (scripts/setup bench)"
  exit 1
fi

# Descriptors: 2 K + some in a proxy, K in the client and in the upstream.
want_files=$((2 * idle_n + 1000))
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want_files" ]; then
  nr_open=$(cat /proc/sys/fs/nr_open)
  ulimit -Hn "$(( want_files < nr_open ? want_files : nr_open ))" 2>/dev/null || true
  hard=$(ulimit -Hn)
fi
# Lowered whatever the tests: the proxies' connection bounds are sized by it,
# and HAProxy refuses to start with a maxconn its limit cannot hold.
[ "$hard" = unlimited ] || [ "$hard" -ge "$want_files" ] || {
  fitted=$(( (hard - 1000) / 2 ))
  ! has_test idle ||
    log "the open-file limit is $hard (not raised: no CAP_SYS_RESOURCE?); --idle lowered from $idle_n to $fitted"
  idle_n=$fitted
}
ulimit -n "$hard"

# ---- helpers ---------------------------------------------------------------

tmp=$(mktemp -d "${TMPDIR:-/tmp}/gate_bench.XXXXXX")
running=()
used_ports=" "
clk_tck=$(getconf CLK_TCK)

cleanup() {
  local pid
  for pid in "${running[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${running[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$keep" = 1 ]; then log "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ncpu=$(nproc)
proxy_pin=()
peer_pin=()
if [ "$pin" = 1 ] && [ "$ncpu" -ge 2 ] && command -v taskset >/dev/null; then
  proxy_pin=(taskset -c "$((ncpu - 1))")
  peer_pin=(taskset -c 0)
  pin_note="proxies on CPU $((ncpu - 1)), client and upstream on CPU 0"
else
  pin_note="not pinned"
fi

# The line every proxy writes per connection, in its log.
connection_lines() { grep -c '^\[ACCEPT\] Connection from 127\.0\.0\.1:[0-9]\{1,5\}$' "$1" || true; }

# VmRSS (KiB) of the given processes, added up.
rss_of() {
  local pid total=0 v
  for pid in "$@"; do
    v=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
slab_kib() { awk '/^Slab:/ { print $2 }' /proc/meminfo; }

# start_upstream MODE: gate_peer's upstream service, echo or bulk; sets
# upstream_port, upstream_pid and upstream_out.
start_upstream() {
  upstream_port=$(free_port)
  upstream_out=$tmp/upstream-$1.txt
  "${peer_pin[@]}" "$peer" upstream "$1" "$upstream_port" >"$upstream_out" 2>"$tmp/upstream-$1.err" &
  upstream_pid=$!
  running+=("$upstream_pid")
  wait_listening "$upstream_pid" "$upstream_port" || { log "the upstream did not start: $(cat "$tmp/upstream-$1.err")"; exit 1; }
}

# start_proxy NAME PORT DIR: sets proxy_pid and console (the file that gets
# one line per connection). NAME qelbanner / qelclassicbanner: qel without
# @upstream.
start_proxy() {
  local name=$1 port=$2 dir=$3
  mkdir -p "$dir"
  console=$dir/console.txt
  case "$name" in
    haproxy)
      cat >"$dir/haproxy.cfg" <<EOF
global
  nbthread 1
  maxconn $((idle_n + 100))
  # Two descriptors a pipe, counted against the open-file limit with two a
  # connection: a pipe is only held while bytes are in flight, and without
  # one HAProxy copies instead, so a few dozen are plenty here.
  maxpipes 64
  log stdout format raw local0 info
defaults
  mode tcp
  log global
  log-format "[ACCEPT] Connection from %ci:%cp"
  timeout connect 5s
  timeout client 1h
  timeout server 1h
  option splice-request
  option splice-response
frontend gate
  bind 127.0.0.1:$port backlog 4096
  default_backend upstream
backend upstream
  server upstream 127.0.0.1:$upstream_port
EOF
      "${proxy_pin[@]}" "$haproxy_bin" -db -f "$dir/haproxy.cfg" >"$console" 2>"$dir/stderr.txt" &
      ;;
    nginx)
      local load=""
      [ -z "$stream_module" ] || load="load_module $stream_module;"
      cat >"$dir/nginx.conf" <<EOF
$load
daemon off;
master_process on;
worker_processes 1;
worker_rlimit_nofile $hard;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events {
    worker_connections $((2 * idle_n + 200));
    multi_accept on;
}
stream {
    log_format gate '[ACCEPT] Connection from \$remote_addr:\$remote_port';
    access_log $console gate buffer=64k flush=1s;
    server {
        listen 127.0.0.1:$port backlog=4096;
        proxy_pass 127.0.0.1:$upstream_port;
        proxy_timeout 1h;
        # Each side's end of sending passed on alone, the other way still
        # flowing (by default nginx ends the session at the first end).
        proxy_half_close on;
    }
}
EOF
      : >"$console"
      "${proxy_pin[@]}" "$nginx_bin" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" \
        >"$dir/stdout.txt" 2>"$dir/stderr.txt" &
      ;;
    floor)
      "${proxy_pin[@]}" "$peer" floor "$port" "$upstream_port" >"$console" 2>"$dir/stderr.txt" &
      ;;
    qel*)
      {
        echo "@listen $port"
        if [[ $name != *banner ]]; then
          echo "@upstream '127.0.0.1:$upstream_port'"
          # Sized for the idle test, as HAProxy's maxconn and nginx's
          # worker_connections are: by default qel keeps room for a pipe a
          # connection, a quarter of its descriptors.
          echo "@max_connections $((idle_n + 100))"
        fi
        echo "listener office(conn) { if conn.ip in '127.0.0.0/8' then accept else drop end }"
      } >"$dir/policy.qel"
      local io=""
      [[ $name != qelclassic* ]] || io=classic
      QEL_IO=$io "${proxy_pin[@]}" "$qel_bin" run "$dir/policy.qel" >"$console" 2>"$dir/stderr.txt" &
      ;;
  esac
  proxy_pid=$!
  running+=("$proxy_pid")
}

# The rows a test measures: the proxies asked for (qel's only if it relays),
# with the banner rows in the short test and `direct` in the idle one.
rows_for() {
  local t=$1 p
  [ "$t" != idle ] || echo direct
  for p in "${proxy_list[@]}"; do
    [ "$p" != floor ] || [ "$t" = short ] || continue
    if [[ $p != qel* ]] || [ "$qel_relays" = 1 ]; then echo "$p"; fi
    [ "$t" != short ] || [[ $p != qel* ]] || echo "${p}banner"
  done
}

# Whether this qel relays: one that does not know @upstream ignores it with a
# warning, and one that knows it but has no relay yet, or refuses it, answers
# otherwise; either way its relay rows are skipped and its banner rows run.
qel_relays=0
if wants_qel; then
  start_upstream echo
  port=$(free_port)
  start_proxy qel "$port" "$tmp/probe"
  if wait_listening "$proxy_pid" "$port" &&
     "$peer" client short -n 20 -c 4 "127.0.0.1:$port" >"$tmp/probe/client.txt" 2>&1; then
    qel_relays=1
  else
    log "this qel does not relay (the probe's connections were not echoed back: $(cat "$tmp/probe/client.txt" "$tmp/probe/stderr.txt" 2>/dev/null | head -2 | tr '\n' ' ')); its relay rows are skipped, its banner rows run"
  fi
  stop_server "$proxy_pid"
  stop_server "$upstream_pid"
fi

# ---- one run of each test against one row -------------------------------------

# The client's result line and how it went: r_line, r_ok (0 when something
# was wrong), r_peer_s (CPU seconds of the client and the upstream).
run_client() {
  local name=$1 test=$2 out=$3 rc=0 up0 up1 bulk_lines
  up0=$(ticks_of "$upstream_pid")
  bulk_lines=$(grep -c '^bulk ' "$upstream_out" || true)
  case "$test" in
    bulk)
      "${peer_pin[@]}" "$peer" client bulk "$bulk_bytes" "127.0.0.1:${port_of[$name]}" >"$out.txt" 2>"$out.err" || rc=$?
      ;;
    short)
      if [[ $name == *banner ]]; then
        "${peer_pin[@]}" "$loadgen" -c "$concurrency" -n "$short_n" --rate "$rate" -e accept \
          "127.0.0.1:${port_of[$name]}" >"$out.txt" 2>"$out.err" || rc=$?
      else
        "${peer_pin[@]}" "$peer" client short -n "$short_n" -c "$concurrency" --rate "$rate" \
          "127.0.0.1:${port_of[$name]}" >"$out.txt" 2>"$out.err" || rc=$?
      fi
      ;;
  esac
  up1=$(ticks_of "$upstream_pid")
  r_line=$(grep -E '^(result|target=)' "$out.txt" || true)
  r_ok=1 r_wrong=0
  if [ "$rc" -ne 0 ] || [ -z "$r_line" ]; then
    log "$name: the client exited with $rc: $(head -3 "$out.err" | tr '\n' ' ')"
    r_ok=0
  fi
  local client_s
  if [[ $name == *banner ]]; then
    client_s=$(awk -v u="$(kv loadgen_cpu_us_per_conn "$r_line")" -v n="$short_n" 'BEGIN { printf "%.3f", u * n / 1e6 }')
  else
    client_s=$(kv cpu_s "$r_line")
  fi
  r_conns=$short_n
  [ "$test" != bulk ] || r_conns=1
  r_peer_s=$(awk -v c="${client_s:-0}" -v t=$((up1 - up0)) -v hz="$clk_tck" 'BEGIN { printf "%.3f", c + t / hz }')
  if [ "$test" = bulk ] && [ "$r_ok" = 1 ]; then check_bulk "$name" "$bulk_lines"; fi
}

# check_bulk NAME LINES: both ends of a bulk run agree, each side having
# received what the other sent; the upstream's line is the one after LINES.
check_bulk() {
  local up="" i
  for i in $(seq 1 50); do
    up=$(grep '^bulk ' "$upstream_out" | sed -n "$(($2 + 1))p")
    [ -z "$up" ] || break
    sleep 0.1
  done
  if [ -z "$up" ] ||
     [ "$(kv sent "$r_line")" != "$bulk_bytes" ] || [ "$(kv received "$r_line")" != "$bulk_bytes" ] ||
     [ "$(kv sent "$up")" != "$bulk_bytes" ] || [ "$(kv received "$up")" != "$bulk_bytes" ] ||
     [ "$(kv sent_sum "$r_line")" != "$(kv received_sum "$up")" ] ||
     [ "$(kv received_sum "$r_line")" != "$(kv sent_sum "$up")" ]; then
    log "$1: the bytes relayed were wrong: client: $r_line; upstream: ${up:-nothing}"
    r_ok=0 r_wrong=1
    wrong_runs[$1]=$(( ${wrong_runs[$1]:-0} + 1 ))
  fi
}

# measure NAME TEST OUT: one CPU run; sets m_value (CPU s per GiB, or µs per
# connection), m_ok, m_bg (other processes' busy %) and m_line.
measure() {
  local name=$1 test=$2 out=$3 before after b0 b1 s0 s1 t0 t1 tree
  tree=${tree_of[$name]}
  # shellcheck disable=SC2086
  before=$(ticks_of $tree)
  read -r b0 s0 < <(machine_ticks)
  t0=$(date +%s%N)
  run_client "$name" "$test" "$out"
  t1=$(date +%s%N)
  read -r b1 s1 < <(machine_ticks)
  # shellcheck disable=SC2086
  after=$(ticks_of $tree)
  m_ok=$r_ok
  m_line=$r_line
  local per=$short_n
  [ "$test" != bulk ] || per=$(awk -v b="$bulk_bytes" 'BEGIN { printf "%.6f", 2 * b / 1073741824 }')
  served_of[$name]=$(( ${served_of[$name]} + ${r_conns} ))
  read -r m_value m_bg <<<"$(awk -v t=$((after - before)) -v hz="$clk_tck" -v per="$per" -v test="$test" \
    -v busy=$((b1 - b0)) -v peer="$r_peer_s" -v wall=$((t1 - t0)) 'BEGIN {
      other = busy / hz - t / hz - peer
      if (test == "bulk") printf "%.4f", t / hz / per
      else printf "%.2f", t / hz / per * 1e6
      printf " %.1f", 100 * other / (wall / 1e9)
    }')"
}

# measure_idle NAME OUT: holds K connections through NAME; sets m_rss and
# m_slab (KiB per connection) and m_ok.
measure_idle() {
  local name=$1 out=$2 slab0 slab1 rss i ready="" target=${port_of[$1]} cpid tree
  tree=${tree_of[$name]:-}
  slab0=$(slab_kib)
  "${peer_pin[@]}" "$peer" client idle -n "$idle_n" -c 100 "127.0.0.1:$target" >"$out.txt" 2>"$out.err" &
  cpid=$!
  running+=("$cpid")
  for i in $(seq 1 1200); do
    ready=$(grep '^ready ' "$out.txt" || true)
    [ -z "$ready" ] || break
    kill -0 "$cpid" 2>/dev/null || break
    sleep 0.1
  done
  m_ok=1 m_rss="" m_slab=""
  if [ -z "$ready" ]; then
    log "$name: $idle_n idle connections were not all relayed: $(head -3 "$out.err" | tr '\n' ' ')$(cat "$out.txt")"
    m_ok=0
  else
    sleep 1  # what the proxy does lazily (a buffer freed, a log flushed) settles
    slab1=$(slab_kib)
    # shellcheck disable=SC2086
    [ -z "$tree" ] || rss=$(rss_of $tree)
    [ -z "$tree" ] || m_rss=$(awk -v r="$rss" -v b="${rss_base[$name]}" -v n="$idle_n" 'BEGIN { printf "%.2f", (r - b) / n }')
    m_slab=$(awk -v a="$slab1" -v b="$slab0" -v n="$idle_n" 'BEGIN { printf "%.2f", (a - b) / n }')
    served_of[$name]=$(( ${served_of[$name]} + idle_n ))
  fi
  stop_server "$cpid"
  # Until the proxy has let every one of them go (the client reset them all).
  for i in $(seq 1 300); do
    [ "$(ss -Htn state established "( sport = :$target )" 2>/dev/null | wc -l)" -eq 0 ] && break
    sleep 0.1
  done
}

# ---- the tests ---------------------------------------------------------------

failed=0
disturbed_runs=0
declare -A wrong_runs port_of pid_of tree_of console_of served_of rss_base value_of rss_of_row slab_of_row rate_of
declare -A med_bulk med_short med_rss med_slab
log "$repeat round(s); $pin_note; $ncpu CPUs"

warm_up() {
  local name=$1 test=$2 dir=$3 rc=0
  case "$test" in
    bulk) "${peer_pin[@]}" "$peer" client bulk $((64 << 20)) "127.0.0.1:${port_of[$name]}" >"$dir/warmup.txt" 2>&1 || rc=$?
          served_of[$name]=$(( ${served_of[$name]} + 1 )) ;;
    *) if [[ $name == *banner ]]; then
         "${peer_pin[@]}" "$loadgen" -c 16 -n 500 -e accept "127.0.0.1:${port_of[$name]}" >"$dir/warmup.txt" 2>&1 || rc=$?
       else
         "${peer_pin[@]}" "$peer" client short -n 500 -c 16 "127.0.0.1:${port_of[$name]}" >"$dir/warmup.txt" 2>&1 || rc=$?
       fi
       [ "$name" = direct ] || served_of[$name]=$(( ${served_of[$name]} + 500 )) ;;
  esac
  if [ "$rc" -ne 0 ]; then
    log "$name: the warm-up failed: $(tail -3 "$dir/warmup.txt" | tr '\n' ' ')"
    failed=1
  fi
}

# strace_run NAME TEST: the proxy's system calls on a short separate run
# (2,000 connections, or 256 MiB each way), printed per connection (short) or
# per GiB relayed, both directions counted (bulk). strace slows the proxy
# down many times over: the counts are right, the times are not.
strace_run() {
  local name=$1 test=$2 dir=$tmp/$1-$2-strace spid args=() p i n unit saved_n=$short_n saved_b=$bulk_bytes
  mkdir -p "$dir"
  for p in ${tree_of[$name]}; do args+=(-p "$p"); done
  strace -c -f -o "$dir/strace.txt" "${args[@]}" 2>"$dir/strace.err" &
  spid=$!
  running+=("$spid")
  for i in $(seq 1 50); do
    grep -q attached "$dir/strace.err" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.5  # strace has attached to every thread
  short_n=2000 bulk_bytes=$((256 << 20))
  run_client "$name" "$test" "$dir/client"
  served_of[$name]=$(( ${served_of[$name]} + r_conns ))
  if [ "$test" = bulk ]; then
    n=$(awk -v b="$bulk_bytes" 'BEGIN { print 2 * b / 1073741824 }') unit="per GiB relayed"
  else
    n=$short_n unit="per connection"
  fi
  short_n=$saved_n bulk_bytes=$saved_b
  stop_server "$spid"  # SIGTERM: strace detaches and writes its table
  [ "$r_ok" = 1 ] || return 1
  # strace -c's rows: % time, seconds, usecs/call, calls, [errors,] syscall.
  local rows='$1 ~ /^[0-9.]+$/ && $NF != "total"' total top
  total=$(awk "$rows"' { t += $4 } END { print t + 0 }' "$dir/strace.txt")
  top=$(awk -v n="$n" "$rows"' && $4 / n >= 0.05 { printf "%.2f %s\n", $4 / n, $NF }' "$dir/strace.txt" |
    sort -rg | head -12 | awk '{ printf " %s %s", $2, $1 }')
  printf 'syscalls %-5s %-17s %8.1f %s:%s\n' "$test" "$name" "$(awk -v t="$total" -v n="$n" 'BEGIN { print t / n }')" "$unit" "$top"
}

for test in "${test_list[@]}"; do
  mapfile -t rows < <(rows_for "$test")
  if [ "$test" = bulk ]; then start_upstream bulk; else start_upstream echo; fi
  active=()
  for name in "${rows[@]}"; do
    dir=$tmp/$test-$name
    mkdir -p "$dir"
    served_of[$name]=0
    if [ "$name" = direct ]; then
      port_of[$name]=$upstream_port tree_of[$name]="" active+=("$name")
      continue
    fi
    port=$(free_port)
    start_proxy "$name" "$port" "$dir"
    if ! wait_listening "$proxy_pid" "$port"; then
      log "$name: not serving on port $port; it said: $(cat "$dir/stderr.txt" "$dir/error.log" 2>/dev/null | head -3 | tr '\n' ' ')"
      stop_server "$proxy_pid"
      failed=1
      continue
    fi
    port_of[$name]=$port pid_of[$name]=$proxy_pid console_of[$name]=$console
    warm_up "$name" "$test" "$dir"
    tree_of[$name]=$(process_tree "$proxy_pid" | tr '\n' ' ')
    # shellcheck disable=SC2086
    rss_base[$name]=$(rss_of ${tree_of[$name]})
    active+=("$name")
  done
  [ "$test" != idle ] || warm_up direct idle "$tmp/idle-direct"

  for rep in $(seq 1 "$repeat"); do
    count=${#active[@]}
    for k in $(seq 0 $((count - 1))); do
      name=${active[$(( (k + rep - 1) % count ))]}
      out=$tmp/$test-$name/round$rep
      if [ "$test" = idle ]; then
        wait_quiet
        measure_idle "$name" "$out"
        [ "$m_ok" = 1 ] || { failed=1; continue; }
        rss_of_row[$name,$rep]=$m_rss slab_of_row[$name,$rep]=$m_slab
        printf 'idle  round %d %-17s %s idle connections: RSS %s KiB/conn, Slab %s KiB/conn\n' \
          "$rep" "$name" "$idle_n" "${m_rss:--}" "$m_slab"
        continue
      fi
      for attempt in $(seq 0 "$retries"); do
        wait_quiet
        measure "$name" "$test" "$out.$attempt"
        if [ "$r_wrong" = 1 ] && [ "$attempt" -lt "$retries" ]; then
          log "round $rep $name: running it again"
          continue
        fi
        [ "$m_ok" = 1 ] || { failed=1; break; }
        disturbed=$(awk -v bg="$m_bg" -v max="$max_busy" 'BEGIN { print (bg > max) ? 1 : 0 }')
        if [ "$disturbed" = 0 ] || [ "$attempt" -ge "$retries" ]; then break; fi
        log "round $rep $name: other processes kept ${m_bg}% of a CPU busy; running it again"
      done
      [ "$m_ok" = 1 ] || continue
      value_of[$test,$name,$rep]=$m_value
      mark=""
      if [ "$disturbed" = 1 ]; then mark="  (disturbed)"; disturbed_runs=$((disturbed_runs + 1)); fi
      if [ "$test" = bulk ]; then
        rate_of[$test,$name,$rep]=$(kv mib_per_s_each_way "$m_line")
        printf 'bulk  round %d %-17s %8.1f MiB/s each way  proxy CPU %.4f s/GiB  other busy %5.1f%%%s\n' \
          "$rep" "$name" "${rate_of[$test,$name,$rep]}" "$m_value" "$m_bg" "$mark"
      else
        rate_of[$test,$name,$rep]=$(kv conn_per_s "$m_line")
        printf 'short round %d %-17s %8.0f conn/s  p50 %6.0f us  p99 %6.0f us  proxy CPU %7.2f us/conn  other busy %5.1f%%%s\n' \
          "$rep" "$name" "${rate_of[$test,$name,$rep]}" "$(kv p50_us "$m_line")" "$(kv p99_us "$m_line")" "$m_value" "$m_bg" "$mark"
      fi
    done
  done

  if [ "$syscalls" = 1 ] && [ "$test" != idle ]; then
    for name in "${active[@]}"; do
      [ "$test" = short ] || [[ $name != *banner ]] || continue
      strace_run "$name" "$test" || { log "$name: the run under strace failed"; failed=1; }
    done
  fi

  # Medians; then each proxy stopped and its log counted.
  for name in "${active[@]}"; do
    vals="" rss="" slab=""
    for rep in $(seq 1 "$repeat"); do
      vals+=" ${value_of[$test,$name,$rep]:-}"
      rss+=" ${rss_of_row[$name,$rep]:-}"
      slab+=" ${slab_of_row[$name,$rep]:-}"
    done
    case "$test" in
      bulk) med_bulk[$name]=$(echo "$vals" | median) ;;
      short) med_short[$name]=$(echo "$vals" | median) ;;
      idle) med_rss[$name]=$(echo "$rss" | median); med_slab[$name]=$(echo "$slab" | median) ;;
    esac
    [ "$name" != direct ] || continue
    console=${console_of[$name]}
    stop_server "${pid_of[$name]}"
    lines=$(connection_lines "$console")
    if [ "$lines" -ne "${served_of[$name]}" ]; then
      log "$test $name: its log has $lines connection lines, expected ${served_of[$name]}"
      failed=1
    fi
  done
  stop_server "$upstream_pid"
done

# ---- the table ---------------------------------------------------------------

# The lower (better) of the two baselines' figures in ARRAY: "name value".
best_baseline() {
  local -n arr=$1
  local best="" b
  for b in haproxy nginx; do
    local v=${arr[$b]:-}
    [ -n "$v" ] && [ "$v" != - ] || continue
    if [ -z "$best" ] || awk -v a="$v" -v b="${best#* }" 'BEGIN { exit !(a < b) }'; then best="$b $v"; fi
  done
  echo "$best"
}
# ratio A B: A / B to two decimals, or -.
ratio() { awk -v a="${1:--}" -v b="${2:--}" 'BEGIN { if (a == "-" || b == "-" || b + 0 <= 0) print "-"; else printf "%.2f", a / b }'; }

less_direct() {  # the kernel memory a proxy adds: its Slab per connection less direct's
  awk -v a="${med_slab[$1]:--}" -v d="${med_slab[direct]:--}" 'BEGIN { if (a == "-" || d == "-") print "-"; else printf "%.2f", a - d }'
}
declare -A med_kernel
for name in "${!med_slab[@]}"; do [ "$name" = direct ] || med_kernel[$name]=$(less_direct "$name"); done

echo
echo "Medians of $repeat round(s); $pin_note."
! has_test bulk || echo "bulk: $bulk_bytes bytes each way over one connection; CPU s of the proxy per GiB relayed, both directions counted ($(awk -v b="$bulk_bytes" 'BEGIN { printf "%g", 2 * b / 1073741824 }') GiB a run)."
! has_test short || echo "short: $short_n connections a round at $rate/s, at most $concurrency in flight, 64 bytes each way (banner rows: the 23-byte banner); CPU us of the proxy per connection."
! has_test idle || echo "idle: $idle_n relayed connections held open; KiB per connection: the proxy's RSS, and the kernel's Slab less the same connections' without a proxy (direct)."
printf '%-18s %12s %14s %14s %16s\n' proxy cpu_s/GiB cpu_us/conn rss_KiB/conn kernel_KiB/conn
all_rows=()
for name in direct haproxy nginx floor qel qelclassic qelbanner qelclassicbanner; do
  [ -n "${med_bulk[$name]:-}${med_short[$name]:-}${med_rss[$name]:-}${med_slab[$name]:-}" ] || continue
  all_rows+=("$name")
  kernel=${med_kernel[$name]:--}
  [ "$name" != direct ] || kernel="(${med_slab[direct]} total)"
  printf '%-18s %12s %14s %14s %16s\n' "$name" "${med_bulk[$name]:--}" "${med_short[$name]:--}" "${med_rss[$name]:--}" "$kernel"
done
for name in "${all_rows[@]}"; do
  echo "result row=$name cpu_s_per_gib=${med_bulk[$name]:--} cpu_us_per_conn=${med_short[$name]:--} rss_kib_per_conn=${med_rss[$name]:--} kernel_kib_per_conn=${med_kernel[$name]:-${med_slab[$name]:--}}"
done

summary=""
read -r bb bv <<<"$(best_baseline med_bulk)" || true
read -r sb sv <<<"$(best_baseline med_short)" || true
read -r rb rv <<<"$(best_baseline med_rss)" || true
read -r kb kv_ <<<"$(best_baseline med_kernel)" || true
for q in qel qelclassic; do
  parts=()
  [ -z "${med_bulk[$q]:-}" ] || [ -z "${bb:-}" ] || parts+=("bulk $(ratio "${med_bulk[$q]}" "$bv")x $bb")
  [ -z "${med_short[$q]:-}" ] || [ -z "${sb:-}" ] || parts+=("short $(ratio "${med_short[$q]}" "$sv")x $sb")
  [ -z "${med_short[$q]:-}" ] || [ -z "${med_short[floor]:-}" ] ||
    parts+=("short $(ratio "${med_short[$q]}" "${med_short[floor]}")x floor")
  [ -z "${med_short[$q]:-}" ] || [ -z "${med_short[${q}banner]:-}" ] ||
    parts+=("relayed/banner $(ratio "${med_short[$q]}" "${med_short[${q}banner]}")")
  [ -z "${med_rss[$q]:-}" ] || [ -z "${rb:-}" ] || parts+=("idle RSS $(ratio "${med_rss[$q]}" "$rv")x $rb")
  [ -z "${med_kernel[$q]:-}" ] || [ -z "${kb:-}" ] || parts+=("kernel $(ratio "${med_kernel[$q]}" "$kv_")x $kb")
  [ ${#parts[@]} -eq 0 ] || summary+="; $q: $(printf '%s, ' "${parts[@]}" | sed 's/, $//')"
done
if [ -z "$summary" ]; then
  summary="; no qel relay row ran"
  [ "$qel_relays" = 1 ] || ! wants_qel || summary+=" (this qel does not relay)"
  best=()
  [ -z "${bb:-}" ] || best+=("bulk $bb")
  [ -z "${sb:-}" ] || best+=("short $sb")
  [ -z "${rb:-}" ] || best+=("idle RSS $rb")
  [ ${#best[@]} -eq 0 ] || summary+="; the better baseline: $(IFS=,; echo "${best[*]}" | sed 's/,/, /g')"
fi
echo "summary: against the better baseline (lower is better)${summary}"
# The same ratios taken round by round (each round runs every row once, a
# minute or so apart), then their median: steadier than the ratio of the
# medians when the machine's speed drifts from round to round.
round_ratio() {
  local test=$1 a=$2 b=$3 rep vals=""
  for rep in $(seq 1 "$repeat"); do
    local x=${value_of[$test,$a,$rep]:-} y=${value_of[$test,$b,$rep]:-}
    [ -n "$x" ] && [ -n "$y" ] || continue
    vals+=" $(awk -v x="$x" -v y="$y" 'BEGIN { if (y > 0) printf "%.3f", x / y }')"
  done
  echo "$vals" | median
}
per_round=()
for q in qel qelclassic; do
  [ -z "${bb:-}" ] || [ -z "${med_bulk[$q]:-}" ] || per_round+=("$q bulk $(round_ratio bulk "$q" "$bb")x $bb")
  [ -z "${sb:-}" ] || [ -z "${med_short[$q]:-}" ] || per_round+=("$q short $(round_ratio short "$q" "$sb")x $sb")
  [ -z "${med_short[floor]:-}" ] || [ -z "${med_short[$q]:-}" ] || per_round+=("$q short $(round_ratio short "$q" floor)x floor")
done
[ ${#per_round[@]} -eq 0 ] || echo "per-round: medians of the rounds' ratios: $(printf '%s, ' "${per_round[@]}" | sed 's/, $//')"
if [ -n "${med_short[floor]:-}" ]; then
  parts=()
  for b in haproxy nginx qel qelclassic; do
    [ -z "${med_short[$b]:-}" ] || parts+=("$b $(ratio "${med_short[$b]}" "${med_short[floor]}")x")
  done
  echo "floor: short connections against the floor: $(printf '%s, ' "${parts[@]}" | sed 's/, $//')"
fi

for name in "${!wrong_runs[@]}"; do
  log "$name relayed wrong bytes (a direction cut short, or other bytes) in ${wrong_runs[$name]} bulk run(s)"
  failed=1
done
if [ "$disturbed_runs" -gt 0 ]; then
  log "$disturbed_runs run(s) stayed disturbed by other processes; their figures are less reliable"
fi
if [ "$failed" -ne 0 ]; then
  log "some runs were not clean (see above)"
  exit 1
fi
