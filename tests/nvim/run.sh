#!/usr/bin/env bash
# Opens a copy of broken.qel in a headless Neovim that has editors/nvim on its
# runtimepath, no user configuration and `qel lsp` from QEL, runs session.lua
# in it, then checks that the server Neovim started ends once Neovim quits.
# Usage: run.sh NVIM QEL SOURCE_DIR
set -euo pipefail
nvim=$1
qel=$(realpath "$2")
src=$(realpath "$3")

tmp=$(mktemp -d)
# Whether PID is the server, still running (a zombie has ended).
running() {
  [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$qel" ] &&
    [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" != Z ]
}
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    if running "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

cp "$src/tests/nvim/broken.qel" "$tmp/broken.qel"
mkdir "$tmp/home"
cd "$tmp"
status=0
env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" XDG_DATA_HOME="$tmp/home/data" \
  XDG_STATE_HOME="$tmp/home/state" XDG_CACHE_HOME="$tmp/home/cache" NVIM_LOG_FILE="$tmp/nvim.log" \
  QEL="$qel" QEL_NVIM_RUNTIME="$src/editors/nvim" QEL_NVIM_PIDFILE="$tmp/pids" \
  timeout -k 5 45 "$nvim" --headless -u NORC -i NONE -n \
  --cmd 'lua vim.opt.runtimepath:prepend(os.getenv("QEL_NVIM_RUNTIME"))' \
  --cmd 'lua vim.g.qel_command = os.getenv("QEL")' \
  broken.qel -c "luafile $src/tests/nvim/session.lua" </dev/null || status=$?
[ -f pids ] && mapfile -t pids <pids

# Neovim stops its servers as it quits; give one a few seconds to go.
for pid in "${pids[@]}"; do
  for _ in $(seq 50); do running "$pid" || break; sleep 0.1; done
  if running "$pid"; then
    echo "nvim session: qel lsp (PID $pid) still running after Neovim quit" >&2
    status=1
  fi
done
if [ "$status" -ne 0 ] && [ -s nvim.log ]; then cat nvim.log >&2; fi
exit "$status"
