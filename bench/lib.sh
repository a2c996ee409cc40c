# Helpers shared by the serving benchmarks (bench/serve_bench.sh,
# bench/gate_bench.sh), sourced by them. They use these globals of the
# sourcing script: bench_tag (the prefix of its messages), running (PIDs it
# started and has not stopped yet), used_ports (ports it has handed out, " "
# at first), clk_tck (getconf CLK_TCK) and max_busy (see wait_quiet).

log() { echo "$bench_tag: $*" >&2; }

# Ports that something listens on (TCP, IPv4 and IPv6).
listening_ports() {
  local local_addr state
  for f in /proc/net/tcp /proc/net/tcp6; do
    [ -r "$f" ] || continue
    while read -r _ local_addr _ state _; do
      [ "$state" = 0A ] && echo $((16#${local_addr##*:}))
    done < <(awk 'NR > 1 { print $1, $2, $3, $4 }' "$f")
  done
}

is_listening() {
  local ports
  ports=$(listening_ports)  # not a pipe into grep -q: with pipefail, SIGPIPE would fail it
  grep -qx "$1" <<<"$ports"
}

# A loopback port that nothing listens on, below the ephemeral range so the
# load generator's own ports never collide with it.
free_port() {
  local low range_low busy p
  read -r range_low _ </proc/sys/net/ipv4/ip_local_port_range
  low=10000
  [ "$range_low" -gt $((low + 2000)) ] || range_low=$((low + 2000))
  busy=" $(listening_ports | tr '\n' ' ') "
  for _ in $(seq 1 200); do
    p=$((low + RANDOM % (range_low - low)))
    if [[ $busy != *" $p "* && $used_ports != *" $p "* ]]; then
      used_ports+="$p "
      echo "$p"
      return
    fi
  done
  log "no free port found"
  exit 1
}

# A process and all its descendants (nginx: the master and its worker).
process_tree() {
  local pid=$1 f s
  echo "$pid"
  for f in /proc/[0-9]*/stat; do
    { s=$(<"$f"); } 2>/dev/null || continue
    s=${s##*) }
    # shellcheck disable=SC2086
    set -- $s
    if [ "$2" = "$pid" ]; then
      f=${f#/proc/}
      process_tree "${f%/stat}"
    fi
  done
}

# utime + stime, in clock ticks, of the given processes (each with all its
# threads, those that have ended included).
ticks_of() {
  local pid s total=0
  for pid in "$@"; do
    { s=$(<"/proc/$pid/stat"); } 2>/dev/null || continue
    s=${s##*) }
    # shellcheck disable=SC2086
    set -- $s
    total=$(( total + ${12} + ${13} ))
  done
  echo "$total"
}

# Busy and steal clock ticks of the whole machine, from /proc/stat.
machine_ticks() {
  local user nice system irq softirq steal
  read -r _ user nice system _ _ irq softirq steal _ </proc/stat
  echo "$((user + nice + system + irq + softirq)) $steal"
}

# Waits, up to half a minute, for a second during which the machine is quiet:
# other processes keep at most max_busy% of one CPU busy.
wait_quiet() {
  local b0 b1 s waited=0
  while :; do
    read -r b0 s < <(machine_ticks)
    sleep 1
    read -r b1 s < <(machine_ticks)
    [ $(( (b1 - b0) * 100 / clk_tck )) -le "$max_busy" ] && return 0
    if [ "$waited" -ge 30 ]; then
      log "the machine stayed busy for half a minute; measuring anyway"
      return 0
    fi
    [ "$waited" -gt 0 ] || log "the machine is busy (other processes); waiting for it to calm down"
    waited=$((waited + 3))
    sleep 2
  done
}

# stop_server PID: SIGTERM, then SIGKILL after five seconds; reaps it.
stop_server() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    log "PID $pid ignored SIGTERM; sending SIGKILL"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  local keep_pids=() p
  for p in "${running[@]}"; do [ "$p" = "$pid" ] || keep_pids+=("$p"); done
  running=("${keep_pids[@]}")
}

# Waits up to ten seconds for PORT to listen; fails if PID exits first.
wait_listening() {
  local pid=$1 port=$2 i
  for i in $(seq 1 100); do
    is_listening "$port" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

kv() {  # kv KEY LINE: the value of KEY=... in a result line of key=value pairs
  local k=$1 line=$2
  line=" $line "
  line=${line#* "$k"=}
  echo "${line%% *}"
}

# The median of the numbers on standard input (blank-separated); - when none.
median() { tr ' ' '\n' | { grep -v '^$' || true; } | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
