# The steps every script that runs the built programs shares: a server folder served by the
# reference server (corvan-devserver) on loopback, a private data folder and mount root, the
# drive started on them (the headless runner, or CorvanDrive -s), the wait for its mount, and
# taking it all down again. Sourced by the end-to-end tests, the fault suite, bench/run and
# scripts/demo; each keeps its own data, checks and figures.
#
# harness_init sets the globals every step uses:
#   BIN          folder of the built programs
#   OUT          folder for server.out, server.err and prog.out
#   SERVER_DIR   the server's root folder
#   APPDATA, CORVANDRIVE_MOUNT_ROOT   exported: the data folder and mount root of the drive
#   URL, PORT    the running server's address; a restart keeps PORT, so the drive finds it again
#   SERVER_PID, PROG_PID, MNT         the server, the drive program and its mount
# Options, read when a step runs:
#   HARNESS_SETSID=1  the server and the drive run in sessions of their own, so that a Ctrl-C
#                     meant for the caller reaches neither of them
#   PROG_OUT          where the drive's output goes: a file, appended (default $OUT/prog.out), or
#                     "-" for the caller's own output
#   HARNESS_TAG       the prefix of log lines (default "harness")
# The drive's own options come from the environment it inherits (CORVANDRIVE_CHECK_INTERVAL_MS,
# CORVANDRIVE_EXIT_WAIT_S, CORVANDRIVE_LISTING_FRESH_MS, ...) and from the override file that
# drive_override writes (for example the whole-download limit). An extra server option, such as
# a scenario or TLS files, goes to start_server.
#
# The second half is for test scripts: check, polls and the exit trap's report.

harness_init() { # harness_init BIN OUT SERVER_DIR APPDATA MOUNT_ROOT
  BIN=$1 OUT=$2 SERVER_DIR=$3
  export APPDATA=$4 CORVANDRIVE_MOUNT_ROOT=$5
  mkdir -p "$OUT" "$SERVER_DIR" "$APPDATA" "$CORVANDRIVE_MOUNT_ROOT"
  SERVER_PID="" PROG_PID="" URL="" PORT="" MNT=""
  PASSED=0 FAILED=0
}

# harness_init_temp TAG BIN: harness_init on a fresh folder WORK=/tmp/corvan-TAG.XXXXXX, which
# holds the server folder, the data folder and the mount root; log lines say TAG.
harness_init_temp() {
  HARNESS_TAG=$1
  WORK=$(mktemp -d "/tmp/corvan-$1.XXXXXX")
  harness_init "$2" "$WORK" "$WORK/server" "$WORK/appdata" "$WORK/mnt"
}

log() { printf '[%s] %s %s\n' "${HARNESS_TAG:-harness}" "$(date +%T)" "$*"; }

# _harness_bg OUT_FILE ERR_FILE command...: starts the command in the background (in a session
# of its own with HARNESS_SETSID=1); its process id is left in HARNESS_PID. OUT_FILE "-" keeps the
# caller's output.
_harness_bg() {
  local out=$1 err=$2 pre=()
  shift 2
  [ "${HARNESS_SETSID:-0}" != 1 ] || pre=(setsid)
  if [ "$out" = - ]; then
    "${pre[@]}" "$@" &
  else
    "${pre[@]}" "$@" >>"$out" 2>>"$err" &
  fi
  HARNESS_PID=$!
}

# start_server [server option...]: the reference server on SERVER_DIR, on PORT when one is known
# (a restart keeps the address), else on a free loopback port. It names its URL on its first line;
# fails (with the server's errors) when no URL comes within 30 s or the server ends.
start_server() {
  : >"$OUT/server.out"
  _harness_bg "$OUT/server.out" "$OUT/server.err" \
    "$BIN/corvan-devserver" --root "$SERVER_DIR" --port "${PORT:-0}" --quiet "$@"
  SERVER_PID=$HARNESS_PID
  URL=""
  local i
  for i in $(seq 300); do
    URL=$(grep -o 'https\?://[^ ]*' "$OUT/server.out" 2>/dev/null | head -n 1 || true)
    [ -n "$URL" ] && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$URL" ]; then
    cat "$OUT/server.err" >&2
    return 1
  fi
  PORT=${URL##*:}
}

stop_server() {
  [ -n "$SERVER_PID" ] || return 0
  kill -TERM "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
}

# configure ACCOUNT PASSWORD [option...]: stores the settings for the running server the way a
# user does, with the headless runner's --configure (the password on standard input).
configure() {
  printf '%s\n' "$2" | "$BIN/corvandrive-headless" --configure --url "$URL" --account "$1" "${@:3}"
}

# drive_override KEY VALUE [KEY VALUE...]: the override file config.xml with one "config" record
# of these keys, read by the drive at its next start.
drive_override() {
  mkdir -p "$APPDATA/CorvanDrive"
  {
    printf '<corvan><config>'
    while [ $# -ge 2 ]; do
      printf '<%s>%s</%s>' "$1" "$2" "$1"
      shift 2
    done
    printf '</config></corvan>\n'
  } >"$APPDATA/CorvanDrive/config.xml"
}

# The first FUSE mount under the mount root, if any.
mounted_here() {
  awk -v root="$CORVANDRIVE_MOUNT_ROOT/" 'index($5, root) == 1 && $0 ~ / - fuse/ {print $5}' \
    /proc/self/mountinfo | head -n 1
}

# spawn_drive [command...]: starts the drive program (default: the headless runner) without
# waiting for its mount.
spawn_drive() {
  [ $# -gt 0 ] || set -- "$BIN/corvandrive-headless"
  _harness_bg "${PROG_OUT:-$OUT/prog.out}" "${PROG_OUT:-$OUT/prog.out}" "$@"
  PROG_PID=$HARNESS_PID
}

# wait_mounted [tenths of a second, default 600]: MNT is the drive's mount once there is one;
# fails when the program ends first or the time is up.
wait_mounted() {
  local i
  for i in $(seq "${1:-600}"); do
    MNT=$(mounted_here)
    [ -n "$MNT" ] && return 0
    kill -0 "$PROG_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# start_drive [command...]: spawn_drive, then wait_mounted.
start_drive() {
  spawn_drive "$@"
  wait_mounted
}

# stop_prog [SIGNAL] [SECONDS]: sends the drive program SIGNAL (default TERM: it leaves through
# its exit sequence, queued uploads first) and waits for its end; after SECONDS (default 90) it is
# killed. SECONDS 0 waits as long as the program takes.
stop_prog() {
  [ -n "$PROG_PID" ] || return 0
  kill -"${1:-TERM}" "$PROG_PID" 2>/dev/null || true
  local limit=${2:-90} i
  if [ "$limit" -gt 0 ]; then
    for i in $(seq $((limit * 10))); do
      kill -0 "$PROG_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$PROG_PID" 2>/dev/null || true
  fi
  wait "$PROG_PID" 2>/dev/null || true
  PROG_PID=""
}

# unmount_all: lazily unmounts whatever is still mounted under the mount root (a killed
# program's mount), saying so.
unmount_all() {
  local m i
  for i in $(seq 50); do
    m=$(mounted_here)
    [ -n "$m" ] || return 0
    log "left-over mount $m: lazily unmounting it"
    fusermount3 -uz "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
}

# harness_teardown [SECONDS]: the program stopped (killed after SECONDS, default 10; 0: no
# bound), its mounts gone, the server stopped.
harness_teardown() {
  stop_prog TERM "${1:-10}"
  unmount_all
  stop_server
}

# --- for test scripts --------------------------------------------------------------------------

check() { # check "what" command...: one verdict, counted and logged
  local what=$1
  shift
  if "$@"; then
    PASSED=$((PASSED + 1))
    log "ok: $what"
  else
    FAILED=$((FAILED + 1))
    log "FAIL: $what"
  fi
}

# until_true SECONDS command...: polls, bounded; the server receives uploads in the background.
until_true() {
  local i
  for i in $(seq $(($1 * 10))); do
    "${@:2}" && return 0
    sleep 0.1
  done
  "${@:2}"
}

same_file() { [ -f "$1" ] && [ -f "$2" ] && cmp -s "$1" "$2"; }

# end_of_test RC SECONDS LOG_LINES: the common part of a test's exit trap. Everything started is
# stopped (the program gets SECONDS to end), the end of the program's log is shown when anything
# failed, OUT is removed and the counts are said.
end_of_test() {
  local rc=$1
  harness_teardown "$2"
  if [ "$FAILED" -ne 0 ] || [ "$rc" -ne 0 ]; then
    log "end of the program's log:"
    tail -n "$3" "$APPDATA/CorvanDrive/data/corvandrive.log" 2>/dev/null || true
  fi
  rm -rf "$OUT"
  echo "$PASSED passed, $FAILED failed"
  # The status of an exit trap is not the script's: only an exit here makes a failed check fail
  # the test.
  if [ "$FAILED" -ne 0 ] || [ "$rc" -ne 0 ]; then exit 1; fi
}
