#!/usr/bin/env bash
# Serving benchmark: `qel run` against nginx and against our own minimal server.
#
#   bench/serve_bench.sh [options]
#     -c N          connections in flight (default 64)
#     -n M          connections per server and round (default 200000)
#     -w W          warm-up connections per server (default 2000)
#     -r R          rounds; medians over the rounds are reported (default 3)
#     -s LIST       servers, comma-separated, from floor,floordrop,ringfloor,ringfloordrop,
#                   ringfloorbare,nginx,qel,qelclassic,qeldrop,qelclassicdrop,qelproxy,
#                   qelclassicproxy,qelmetrics, and with --qel-base qelbase,qelbaseclassic
#                   (default floor,nginx,qel,qelclassic,qelproxy)
#     -b DIR        build directory (default build-bench, configured Release if new)
#     --rate R      after the closed-loop rounds, run them again paced: R
#                   connections started per second (default 25000; 0: skip)
#     --no-closed   skip the closed-loop rounds (each slot reconnecting at once)
#     --max-busy P  a run during which other processes kept more than P% of a
#                   CPU busy is run again (default 15)
#     --retries K   at most K times (default 3); then it is kept, marked disturbed
#     --qel PATH    measure this qel binary (default: DIR/cmd/qel/qel, built)
#     --qel-base PATH  a second qel binary (an earlier build, say) for the servers
#                   qelbase and qelbaseclassic: the same policy and load, so that
#                   qel/qelbase and qelclassic/qelbaseclassic compare two builds
#                   side by side in one run
#     --no-build    use the binaries already in the build directory
#     --no-pin      do not pin the servers and the load generator to separate CPUs
#     --keep        keep the temporary directory (policies, configs, console files)
#
# Run from anywhere in a checkout; it installs what is missing (Debian packages:
# the build's, plus nginx and its stream module) and builds loadgen, floor_server
# and qel into the build directory itself.
#
# All servers are started at once, each on a free loopback port, and warmed up
# with W connections. Then come R rounds; in each, every server in turn (the
# order rotates from round to round) gets M connections through bench/loadgen
# (N in flight; every peer must get exactly the banner) while the others sit
# idle. Around each of those runs the script reads the server's CPU time (user +
# system of its whole process tree, from /proc/PID/stat) and the machine's busy
# time (/proc/stat). A run starts once the machine has been quiet for a second
# (half a minute's wait at most); one during which other processes kept more than
# --max-busy of a CPU busy is run again (--retries), else kept and marked. At
# the end it waits for each console file to hold one line per connection
# (W plus every measured connection, checked exactly), stops the servers by
# PID and counts again.
#
# That is done twice: first closed loop (each of the N slots reconnects as
# soon as it is done: the most the load generator can drive, which on two CPUs
# is its own limit, not the server's), then paced (--rate: the same fixed
# number of connections per second for every server). Under the closed loop a
# faster server gets more connections per wake-up, which lowers its CPU per
# connection, and run-to-run swings of 20% are common on a small virtual
# machine; under the same pace every server sees the same arrivals, and runs
# agree within a few per cent. So the paced CPU per connection is the figure
# to compare; the closed loop gives throughput and latency under full load.
#
# The figures that matter: server CPU per connection, the median over the
# rounds, and the ratios qel/nginx and qel/floor, both as the ratio of the
# medians and as the median of the per-round ratios (each taken between runs
# seconds apart, so slow drifts of the machine cancel out).
#
# The servers:
#   floor   build-bench/bench/floor_server, stdout to a file
#   nginx   bench/nginx/nginx.conf.in, one worker, stream access log to a file
#   qel     qel run on a generated policy of ten listeners, each dropping one
#           10.0.0.N address: none matches 127.0.0.1, so all ten run for every
#           connection and the peer is accepted; stdout to a file
#   qelproxy  the same policy with `@proxy '127.0.0.1'`, and loadgen --proxy v2:
#           every connection begins with a PROXY v2 header naming the client
#           (loadgen's own address and port), as behind a load balancer. The
#           ratio qelproxy/qel is what reading the header costs.
#   qelclassic, qelclassicproxy  the same with QEL_IO=classic: one system call
#           at a time instead of the io_uring the others use where the kernel
#           has it
#   floordrop  floor_server --drop: accept, console line, close, no banner
#   ringfloor, ringfloordrop  floor_server --ring (and --drop): the same work
#           through io_uring, with the discard before the close that a close
#           in order needs, as qel's rings do it: the least a server can spend
#           on that path. qel/ringfloor is what qel itself adds there.
#   ringfloorbare  floor_server --ring --no-discard: ringfloor without the
#           discard; ringfloor/ringfloorbare is what the discard costs
#   qeldrop, qelclassicdrop  the ten rules with the tenth matching 127.0.0.1:
#           all ten run and every peer is dropped (loadgen expects nothing)
#   qelmetrics  the qel policy with `@metrics` on a free loopback port, scraped
#           once a second (curl) for as long as it runs. The ratio
#           qelmetrics/qel is what counting, and serving the counts, costs.
#
# On a machine with two CPUs or more the servers are pinned to the last CPU and
# the load generator to CPU 0. Loopback packets are processed on the sending
# CPU, in the sender's time on kernels without IRQ time accounting, so a
# server's CPU time also holds the kernel's delivery of what it sends (the
# banner and the FIN reaching the client); that part is the same for every
# server, and floor_server shows how large it is.
#
# Exit status: 0 when every run was clean (no wrong outcome, no failed
# connection, one console line per connection), 1 otherwise.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

concurrency=64
connections=200000
warmup=2000
repeat=3
servers=floor,nginx,qel,qelclassic,qelproxy
build_dir=build-bench
do_build=1
pin=1
keep=0
rate=25000
closed=1
qel_build_failed=0
qel_bin=""
qel_base_bin=""
max_busy=15
retries=3

usage() {
  sed -n '4,26p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    -c) concurrency=$2; shift 2 ;;
    -n) connections=$2; shift 2 ;;
    -w) warmup=$2; shift 2 ;;
    -r) repeat=$2; shift 2 ;;
    -s) servers=$2; shift 2 ;;
    -b) build_dir=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --no-pin) pin=0; shift ;;
    --keep) keep=1; shift ;;
    --rate) rate=$2; shift 2 ;;
    --no-closed) closed=0; shift ;;
    --qel) qel_bin=$2; shift 2 ;;
    --qel-base) qel_base_bin=$2; shift 2 ;;
    --max-busy) max_busy=$2; shift 2 ;;
    --retries) retries=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "serve_bench: unknown argument: $1" >&2; usage ;;
  esac
done
for v in "$concurrency" "$connections" "$warmup" "$repeat" "$rate" "$max_busy" "$retries"; do
  [[ $v =~ ^[0-9]+$ ]] || { echo "serve_bench: not a number: $v" >&2; exit 2; }
done
if [ "$connections" -eq 0 ] || [ "$repeat" -eq 0 ] || [ "$concurrency" -eq 0 ]; then
  echo "serve_bench: -c, -n and -r must be positive" >&2
  exit 2
fi
IFS=, read -r -a server_list <<<"$servers"
for s in "${server_list[@]}"; do
  case "$s" in
    floor|floordrop|ringfloor|ringfloordrop|ringfloorbare|nginx|qel|qelclassic|qeldrop|qelclassicdrop|qelproxy|qelclassicproxy|qelmetrics) ;;
    qelbase|qelbaseclassic)
      [ -n "$qel_base_bin" ] || { echo "serve_bench: $s needs --qel-base PATH" >&2; exit 2; } ;;
    *) echo "serve_bench: unknown server: $s" >&2; exit 2 ;;
  esac
done
wants() { [[ ",$servers," == *",$1,"* ]]; }
wants_qel() { [[ ",$servers," == *",qel"* ]]; }

# shellcheck source=bench/lib.sh
source bench/lib.sh
bench_tag=serve_bench

# ---- set-up and build ------------------------------------------------------

if [ "$do_build" = 1 ]; then
  scripts/setup bench
  if wants nginx; then
    missing=()
    for p in nginx libnginx-mod-stream; do
      status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
      [ "$status" = "install ok installed" ] || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
      log "installing ${missing[*]}"
      sudo=()
      [ "$(id -u)" -ne 0 ] && sudo=(sudo)
      export DEBIAN_FRONTEND=noninteractive
      "${sudo[@]}" apt-get update -qq
      "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
  fi
  if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build_dir" --target loadgen floor_server >/dev/null
  if wants_qel && [ -z "$qel_bin" ] && ! cmake --build "$build_dir" --target qel >"$build_dir/serve_bench_qel_build.log" 2>&1; then
    log "qel did not build (see $build_dir/serve_bench_qel_build.log); it is skipped"
    servers=$(echo ",$servers," | sed 's/,qel[a-z]*//g; s/^,//; s/,$//')
    IFS=, read -r -a server_list <<<"$servers"
    qel_build_failed=1
  fi
fi

loadgen=$build_dir/bench/loadgen
floor_bin=$build_dir/bench/floor_server
[ -n "$qel_bin" ] || qel_bin=$build_dir/cmd/qel/qel
for f in "$loadgen" "$floor_bin"; do
  [ -x "$f" ] || { log "missing $f (build it, or drop --no-build)"; exit 1; }
done
if wants_qel && [ ! -x "$qel_bin" ]; then log "missing $qel_bin"; exit 1; fi
if wants qelmetrics && ! command -v curl >/dev/null; then log "qelmetrics needs curl"; exit 1; fi

nginx_bin=""
stream_module=""
if wants nginx; then
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx_bin" ] || { log "nginx is not installed"; exit 1; }
  for m in /usr/lib/nginx/modules/ngx_stream_module.so /usr/share/nginx/modules/ngx_stream_module.so; do
    [ -f "$m" ] && { stream_module=$m; break; }
  done
  if [ -z "$stream_module" ] && [[ " $("$nginx_bin" -V 2>&1) " != *" --with-stream "* ]]; then
    log "nginx has no stream module (install libnginx-mod-stream)"
    exit 1
  fi
fi

# ---- helpers ---------------------------------------------------------------

tmp=$(mktemp -d "${TMPDIR:-/tmp}/serve_bench.XXXXXX")
running=()  # PIDs of servers this script started and has not stopped yet
used_ports=" "  # ports free_port has handed out

cleanup() {
  local pid
  for pid in "${running[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${running[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ "$keep" = 1 ]; then log "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ncpu=$(nproc)
server_pin=()
loadgen_pin=()
if [ "$pin" = 1 ] && [ "$ncpu" -ge 2 ] && command -v taskset >/dev/null; then
  server_pin=(taskset -c "$((ncpu - 1))")
  loadgen_pin=(taskset -c 0)
fi

clk_tck=$(getconf CLK_TCK)

# Voluntary context switches (times a thread went to sleep, so about as many
# wake-ups) of the given processes' live threads.
sleeps_of() {
  local pid f key value total=0
  for pid in "$@"; do
    for f in /proc/"$pid"/task/*/status; do
      while read -r key value; do
        [ "$key" = voluntary_ctxt_switches: ] && total=$((total + value))
      done 2>/dev/null <"$f" || true
    done
  done
  echo "$total"
}

# start_server NAME PORT DIR: starts it in the background; sets server_pid and
# console (the file that gets one line per connection).
start_server() {
  local name=$1 port=$2 dir=$3
  mkdir -p "$dir"
  case "$name" in
    floor|floordrop|ringfloor|ringfloordrop|ringfloorbare)
      console=$dir/console.txt
      local flags=()
      [[ $name != ring* ]] || flags+=(--ring)
      [[ $name != *drop ]] || flags+=(--drop)
      [[ $name != *bare ]] || flags+=(--no-discard)
      "${server_pin[@]}" "$floor_bin" "${flags[@]}" "$port" 127.0.0.1 >"$console" 2>"$dir/stderr.txt" &
      ;;
    nginx)
      console=$dir/access.log
      local load=""
      [ -n "$stream_module" ] && load="load_module $stream_module;"
      sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@LOAD_STREAM_MODULE@|$load|" \
        bench/nginx/nginx.conf.in >"$dir/nginx.conf"
      : >"$console"
      "${server_pin[@]}" "$nginx_bin" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" \
        >"$dir/stdout.txt" 2>"$dir/stderr.txt" &
      ;;
    qel*)
      console=$dir/console.txt
      local metrics_port=""
      [ "$name" != qelmetrics ] || metrics_port=$(free_port)
      {
        echo "// Ten rules, none of which matches 127.0.0.1 (but the tenth in a drop"
        echo "// variant): all ten run for every connection."
        echo "@listen $port"
        echo "@type gate"
        [[ $name != *proxy ]] || echo "@proxy '127.0.0.1'"
        [ -z "$metrics_port" ] || echo "@metrics '127.0.0.1:$metrics_port'"
        for i in $(seq 1 10); do
          local ip=10.0.0.$i
          [[ $name != *drop || $i != 10 ]] || ip=127.0.0.1
          echo
          echo "listener Rule$i(conn) {"
          echo "  if conn.ip == '$ip' then"
          echo "    drop"
          echo "  end"
          echo "}"
        done
      } >"$dir/policy.qel"
      local io="" bin=$qel_bin
      [[ $name != qelclassic* && $name != qelbaseclassic ]] || io=classic
      [[ $name != qelbase* ]] || bin=$qel_base_bin
      QEL_IO=$io "${server_pin[@]}" "$bin" run "$dir/policy.qel" >"$console" 2>"$dir/stderr.txt" &
      ;;
  esac
  server_pid=$!
  running+=("$server_pid")
  if [ -n "${metrics_port:-}" ]; then
    # Scraped once a second, as by a Prometheus server, for as long as it runs.
    local pid=$server_pid
    while kill -0 "$pid" 2>/dev/null; do
      curl -s -o "$dir/metrics.txt" "http://127.0.0.1:$metrics_port/metrics" || true
      sleep 1
    done &
    running+=("$!")
  fi
}

# The load generator's flag for a server behind @proxy.
proxy_flag() { [[ $1 != *proxy ]] || echo "--proxy v2"; }
# What every peer of the server must get: the banner, or nothing.
outcome_of() { if [[ $1 == *drop ]]; then echo drop; else echo accept; fi; }

# connection_lines NAME FILE: the console lines of the outcome NAME gives.
connection_lines() {
  local word=ACCEPT
  [[ $1 != *drop ]] || word=DROP
  grep -c "^\[$word\] Connection from 127\.0\.0\.1:[0-9]\{1,5\}\$" "$2" || true
}
all_lines() { wc -l <"$1"; }

# ---- the runs --------------------------------------------------------------

failed=0
disturbed_runs=0
declare -A port_of pid_of tree_of console_of cpu_of rate_of p50_of p99_of lg_of
if [ ${#server_pin[@]} -gt 0 ]; then
  pin_note="servers on CPU $((ncpu - 1)), loadgen on CPU 0"
else
  pin_note="not pinned"
fi
phases=()
[ "$closed" = 1 ] && phases+=(0)
[ "$rate" -gt 0 ] && phases+=("$rate")
if [ ${#phases[@]} -eq 0 ]; then
  log "nothing to measure: --no-closed and --rate 0"
  exit 2
fi
log "$repeat round(s) of $connections connections per server and load, $concurrency in flight, $warmup warm-up; $pin_note; $ncpu CPUs"

active=()
for name in "${server_list[@]}"; do
  port=$(free_port)
  dir=$tmp/$name
  start_server "$name" "$port" "$dir"
  pid=$server_pid
  if ! wait_listening "$pid" "$port"; then
    if kill -0 "$pid" 2>/dev/null; then
      log "$name: not listening on port $port after 10 s; it said: $(head -3 "$dir/stderr.txt" | tr '\n' ' ')"
      failed=1
    else
      out=$(cat "$console" "$dir/stderr.txt" "$dir/error.log" 2>/dev/null | head -3 | tr '\n' ' ' || true)
      log "$name: exited without serving; skipped. It said: $out"
      [[ $name == qel* ]] || failed=1
    fi
    stop_server "$pid"
    continue
  fi
  port_of[$name]=$port
  pid_of[$name]=$pid
  console_of[$name]=$console
  if [ "$warmup" -gt 0 ]; then
    # shellcheck disable=SC2046
    "${loadgen_pin[@]}" "$loadgen" -c "$concurrency" -n "$warmup" -e "$(outcome_of "$name")" $(proxy_flag "$name") "127.0.0.1:$port" \
      >"$dir/warmup.txt" 2>&1 ||
      { log "$name: warm-up failed: $(tail -3 "$dir/warmup.txt" | tr '\n' ' ')"; failed=1; }
  fi
  tree_of[$name]=$(process_tree "$pid" | tr '\n' ' ')
  active+=("$name")
done

# measure NAME OUT: one measured run against NAME; sets the m_* results and
# m_ok (0 when loadgen found something wrong).
measure() {
  local name=$1 out=$2 port=${port_of[$1]} before after busy_before busy_after
  local steal_before steal_after sleeps_before sleeps_after t0 t1 rc=0 result
  # shellcheck disable=SC2086
  before=$(ticks_of ${tree_of[$name]})
  # shellcheck disable=SC2086
  sleeps_before=$(sleeps_of ${tree_of[$name]})
  read -r busy_before steal_before < <(machine_ticks)
  t0=$(date +%s%N)
  # shellcheck disable=SC2046
  "${loadgen_pin[@]}" "$loadgen" -c "$concurrency" -n "$connections" -e "$(outcome_of "$name")" "${pace[@]}" $(proxy_flag "$name") \
    "127.0.0.1:$port" >"$out.txt" 2>"$out.err" || rc=$?
  t1=$(date +%s%N)
  read -r busy_after steal_after < <(machine_ticks)
  # shellcheck disable=SC2086
  after=$(ticks_of ${tree_of[$name]})
  # shellcheck disable=SC2086
  sleeps_after=$(sleeps_of ${tree_of[$name]})
  result=$(grep '^target=' "$out.txt" || true)
  m_ok=1
  if [ "$rc" -ne 0 ] || [ -z "$result" ]; then
    log "$name: loadgen exited with $rc: $(head -5 "$out.err" | tr '\n' ' ')"
    m_ok=0
  fi
  m_served=0 m_cpu="" m_ticks=$((after - before))
  [ -n "$result" ] || return 0
  m_served=$(( $(kv accepted "$result") + $(kv dropped "$result") ))
  m_rate=$(kv conn_per_s "$result")
  m_p50=$(kv p50_us "$result")
  m_p99=$(kv p99_us "$result")
  m_lg=$(kv loadgen_cpu_us_per_conn "$result")
  # Busy time of the machine spent neither in the server nor in the load
  # generator, and steal, as percentages of one CPU over the run.
  read -r m_cpu m_bg m_steal m_sleeps <<<"$(awk -v t="$m_ticks" -v hz="$clk_tck" -v n="$m_served" \
    -v sleeps=$((sleeps_after - sleeps_before)) \
    -v busy=$((busy_after - busy_before)) -v st=$((steal_after - steal_before)) -v lg="$m_lg" \
    -v wall=$((t1 - t0)) 'BEGIN {
      cpu = n ? t / hz * 1e6 / n : 0
      other = busy / hz - t / hz - lg * n / 1e6
      printf "%.2f %.1f %.1f %.3f", cpu, 100 * other / (wall / 1e9), 100 * st / hz / (wall / 1e9), n ? sleeps / n : 0
    }')"
}

# run_phase RATE: R rounds over every server, closed loop (RATE 0) or paced
# at RATE connections per second, then the medians and the ratios.
run_phase() {
  phase_rate=$1
  pace=()
  if [ "$phase_rate" -gt 0 ]; then
    pace=(--rate "$phase_rate")
    phase_tag=paced$phase_rate
    phase_label="Paced at $phase_rate conn/s"
  else
    phase_tag=closed
    phase_label="Closed loop"
  fi
  cpu_of=() rate_of=() p50_of=() p99_of=() lg_of=() cpu_median=()
  echo "$phase_label:"
  # shellcheck disable=SC2034  # the *_of arrays are read through name references
  for rep in $(seq 1 "$repeat"); do
    count=${#active[@]}
    for k in $(seq 0 $((count - 1))); do
      name=${active[$(( (k + rep - 1) % count ))]}
      # A run during which something else kept the machine busy is run again,
      # a few times at most.
      for attempt in $(seq 0 "$retries"); do
        wait_quiet
        measure "$name" "$tmp/$name/$phase_tag.round$rep.$attempt"
        served_of[$name]=$(( ${served_of[$name]} + m_served ))
        [ "$m_ok" = 1 ] || failed=1
        [ -n "$m_cpu" ] || break
        disturbed=$(awk -v bg="$m_bg" -v max="$max_busy" 'BEGIN { print (bg > max) ? 1 : 0 }')
        if [ "$disturbed" = 0 ] || [ "$attempt" -ge "$retries" ]; then break; fi
        log "round $rep $name: other processes kept ${m_bg}% of a CPU busy; running it again"
      done
      [ -n "$m_cpu" ] || continue
      cpu_of[$name,$rep]=$m_cpu
      rate_of[$name,$rep]=$m_rate
      p50_of[$name,$rep]=$m_p50
      p99_of[$name,$rep]=$m_p99
      lg_of[$name,$rep]=$m_lg
      mark=""
      if [ "$disturbed" = 1 ]; then mark="  (disturbed)"; disturbed_runs=$((disturbed_runs + 1)); fi
      printf '%s round %d %-15s %7.0f conn/s  p50 %6.0f us  p99 %6.0f us  server CPU %6.2f us/conn (%d ticks, %.2f sleeps/conn)  loadgen CPU %6.2f us/conn  other busy %5.1f%%  steal %4.1f%%%s\n' \
        "$phase_tag" "$rep" "$name" "$m_rate" "$m_p50" "$m_p99" "$m_cpu" "$m_ticks" "$m_sleeps" "$m_lg" "$m_bg" "$m_steal" "$mark"
    done
  done

  echo
  echo "$phase_label: medians over $repeat round(s) of $connections connections, $concurrency in flight; $pin_note"
  printf '%-15s %9s %9s %9s %16s %16s\n' server conn/s p50_us p99_us server_us/conn loadgen_us/conn
  for name in "${server_list[@]}"; do
    if [ -z "$(series cpu_of "$name")" ]; then
      printf '%-15s %9s\n' "$name" "(no result)"
      continue
    fi
    cpu_median[$name]=$(series cpu_of "$name" | median)
    r=$(series rate_of "$name" | median)
    p50=$(series p50_of "$name" | median)
    p99=$(series p99_of "$name" | median)
    lg=$(series lg_of "$name" | median)
    printf '%-15s %9.0f %9.1f %9.1f %16.2f %16.2f\n' "$name" "$r" "$p50" "$p99" "${cpu_median[$name]}" "$lg"
    if [ "$phase_rate" -gt 0 ] && awk -v r="$r" -v want="$phase_rate" 'BEGIN { exit !(r < 0.97 * want) }'; then
      log "$name kept only $r conn/s of the $phase_rate asked for: lower --rate"
    fi
    echo "result load=$phase_tag server=$name conn_per_s=$r p50_us=$p50 p99_us=$p99 cpu_us_per_conn=${cpu_median[$name]} rounds_cpu_us_per_conn=$(series cpu_of "$name" | paste -sd,)"
  done

  echo
  ratio qel nginx
  ratio qel floor
  ratio qelclassic floor
  ratio qel qelclassic
  ratio nginx floor
  ratio qeldrop floordrop
  ratio qelclassicdrop floordrop
  ratio ringfloor floor
  ratio ringfloorbare floor
  ratio ringfloordrop floordrop
  ratio qel ringfloor
  ratio qeldrop ringfloordrop
  ratio qelproxy qel
  ratio qelclassicproxy qelclassic
  ratio qelmetrics qel
  ratio qel qelbase
  ratio qelclassic qelbaseclassic
}

# ratio A B: CPU per connection of A over B, as the ratio of the medians and as
# the median of the per-round ratios.
ratio() {
  local a=${cpu_median[$1]:-} b=${cpu_median[$2]:-} r per=""
  [ -n "$a" ] && [ -n "$b" ] || return 0
  for r in $(seq 1 "$repeat"); do
    if [ -z "${cpu_of[$1,$r]:-}" ] || [ -z "${cpu_of[$2,$r]:-}" ]; then continue; fi
    per+=" $(awk -v a="${cpu_of[$1,$r]}" -v b="${cpu_of[$2,$r]}" 'BEGIN { if (b > 0) printf "%.3f", a / b }')"
  done
  awk -v tag="$phase_tag" -v a="$a" -v b="$b" -v na="$1" -v nb="$2" -v pm="$(echo "$per" | median)" -v per="$per" 'BEGIN {
    if (b > 0) printf "%s: CPU per connection %s/%s: %.2f (median of per-round ratios %.2f; rounds:%s; difference %+.2f us/conn)\n", tag, na, nb, a / b, pm, per, a - b
  }'
}

series() {  # series ARRAY NAME: the per-round values of one server
  local -n arr=$1
  local r
  for r in $(seq 1 "$repeat"); do
    if [ -n "${arr[$2,$r]:-}" ]; then echo "${arr[$2,$r]}"; fi
  done
}

declare -A served_of cpu_median
for name in "${active[@]}"; do served_of[$name]=0; done
for phase in "${phases[@]}"; do
  run_phase "$phase"
  echo
done

# One console line per connection: give a buffered log a moment to reach the
# file while the server is idle, then stop the server and count again.
for name in "${active[@]}"; do
  expected=$((warmup + ${served_of[$name]}))
  console=${console_of[$name]}
  for i in $(seq 1 30); do
    [ "$(connection_lines "$name" "$console")" -ge "$expected" ] && break
    sleep 0.1
  done
  lines_idle=$(connection_lines "$name" "$console")
  stop_server "${pid_of[$name]}"
  lines=$(connection_lines "$name" "$console")
  other=$(( $(all_lines "$console") - lines ))
  note="$lines/$expected connection lines"
  [ "$lines_idle" -eq "$lines" ] || note+=" ($lines_idle while idle, before the stop)"
  [ "$other" -eq 0 ] || note+=", $other other line(s)"
  echo "console $name: $note"
  if [ "$lines" -ne "$expected" ]; then
    log "$name: console has $lines connection lines, expected $expected"
    failed=1
  fi
done

if [ "$disturbed_runs" -gt 0 ]; then
  log "$disturbed_runs run(s) stayed disturbed by other processes; their figures are less reliable"
fi
if [ "$qel_build_failed" = 1 ]; then
  log "qel was not measured: it did not build"
fi
if [ "$failed" -ne 0 ]; then
  log "some runs were not clean (see above)"
  exit 1
fi
