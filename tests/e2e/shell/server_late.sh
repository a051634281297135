#!/usr/bin/env bash
# The headless runner starts while its server is not there yet (a service started before the
# network or the server): it says the server does not answer and keeps trying, and mounts once
# the server comes up on its address. With --no-wait it gives up with status 3 instead.
. "$(dirname "$0")/lib.sh"

mkdir -p "$SERVER_DIR/Docs"
printf 'late but here\n' >"$SERVER_DIR/Docs/a.txt"
start_server
check "settings stored" configure alice alice-password
stop_server # its address (PORT) is kept for the restart below

set +e
timeout 60 "$BIN/corvandrive-headless" --no-wait >"$WORK/nowait.out" 2>&1
status=$?
set -e
check "--no-wait gives up with status 3 when the server does not answer" test "$status" -eq 3

spawn_drive
check "without it, the runner says why and keeps trying" bash -c \
  "for i in \$(seq 300); do grep -q 'The server does not answer (connection refused); trying again' '$WORK/prog.out' && exit 0; sleep 0.1; done; exit 1"
check "the runner is still there" kill -0 "$PROG_PID"

check "the server comes up again on the same address" start_server
# The runner's next try comes after at most 30 s.
check "the drive mounts once the server is up" wait_mounted 900
check "the drive serves a file" bash -c "[ \"\$(cat '$MNT/Docs/a.txt')\" = 'late but here' ]"
stop_prog
