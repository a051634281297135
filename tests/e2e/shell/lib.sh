# Shared steps of the end-to-end tests: each test runs the built programs the way a user does
# (corvan-devserver, corvandrive-headless --configure, CorvanDrive -s or the headless runner)
# in its own temporary folders, and everything it starts is stopped by the EXIT trap.
set -euo pipefail

BIN=${1:?usage: $0 <bin folder>}
WORK=$(mktemp -d /tmp/corvan-e2e.XXXXXX)
SERVER_DIR=$WORK/server
export APPDATA=$WORK/appdata
export CORVANDRIVE_MOUNT_ROOT=$WORK/mnt
export CORVANDRIVE_CHECK_INTERVAL_MS=${CORVANDRIVE_CHECK_INTERVAL_MS:-500}
export CORVANDRIVE_EXIT_WAIT_S=${CORVANDRIVE_EXIT_WAIT_S:-60}
mkdir -p "$SERVER_DIR" "$APPDATA" "$CORVANDRIVE_MOUNT_ROOT"
SERVER_PID=""
PROG_PID=""
URL=""
MNT=""
FAILED=0
PASSED=0

log() { printf '[e2e] %s\n' "$*"; }
fail() {
  printf '[e2e] FAIL: %s\n' "$*"
  FAILED=$((FAILED + 1))
}
check() { # check "what" command...
  local what=$1
  shift
  if "$@"; then
    PASSED=$((PASSED + 1))
    log "ok: $what"
  else
    fail "$what"
  fi
}

mounted_here() {
  awk -v root="$CORVANDRIVE_MOUNT_ROOT/" 'index($5, root) == 1 && $0 ~ / - fuse/ {print $5}' \
    /proc/self/mountinfo | head -n 1
}

cleanup() {
  local rc=$?
  if [ -n "$PROG_PID" ] && kill -0 "$PROG_PID" 2>/dev/null; then
    kill -TERM "$PROG_PID" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$PROG_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$PROG_PID" 2>/dev/null || true
  fi
  local m
  m=$(mounted_here)
  while [ -n "$m" ]; do
    log "left-over mount $m: lazily unmounting it"
    fusermount3 -uz "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    m=$(mounted_here)
  done
  if [ -n "$SERVER_PID" ]; then kill -TERM "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  if [ "$FAILED" -ne 0 ] || [ "$rc" -ne 0 ]; then
    log "log of the program:"
    tail -n 40 "$APPDATA/CorvanDrive/data/corvandrive.log" 2>/dev/null || true
  fi
  rm -rf "$WORK"
  echo "$PASSED passed, $FAILED failed"
  # The status of an exit trap is not the script's: only an exit here makes a failed check fail
  # the test.
  if [ "$FAILED" -ne 0 ] || [ "$rc" -ne 0 ]; then exit 1; fi
}
trap cleanup EXIT

start_server() { # start_server [scenario file]
  local args=(--root "$SERVER_DIR" --port 0 --quiet)
  [ -n "${1:-}" ] && args+=(--scenario "$1")
  "$BIN/corvan-devserver" "${args[@]}" >"$WORK/server.out" 2>"$WORK/server.err" &
  SERVER_PID=$!
  for _ in $(seq 100); do
    URL=$(grep -o 'https\?://[^ ]*' "$WORK/server.out" 2>/dev/null | head -n 1 || true)
    [ -n "$URL" ] && return 0
    sleep 0.1
  done
  cat "$WORK/server.err"
  return 1
}

configure() { # configure account password
  printf '%s\n' "$2" | "$BIN/corvandrive-headless" --configure --url "$URL" --account "$1"
}

wait_mounted() { # wait_mounted [tenths of a second, default 300]
  for _ in $(seq "${1:-300}"); do
    MNT=$(mounted_here)
    [ -n "$MNT" ] && return 0
    kill -0 "$PROG_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

start_gui() {
  "$BIN/CorvanDrive" -s >"$WORK/prog.out" 2>&1 &
  PROG_PID=$!
  wait_mounted
}

start_headless() {
  "$BIN/corvandrive-headless" >"$WORK/prog.out" 2>&1 &
  PROG_PID=$!
  wait_mounted
}

stop_prog() { # stop_prog: SIGTERM, the program leaves through its exit sequence
  kill -TERM "$PROG_PID"
  local i
  for i in $(seq 900); do kill -0 "$PROG_PID" 2>/dev/null || break; sleep 0.1; done
  wait "$PROG_PID" 2>/dev/null || true
  PROG_PID=""
}

# until_true SECONDS command...: polls, bounded; the server receives uploads in the background.
until_true() {
  local limit=$(($1 * 10))
  shift
  local i
  for i in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

same_file() { [ -f "$1" ] && [ -f "$2" ] && cmp -s "$1" "$2"; }
absent() { [ ! -e "$1" ]; }
journal_count() { # journal_count PATH: how many requests the server saw for PATH
  curl -s "$URL/__control/journal?path=$1" | grep -o '"seq"' | wc -l
}
