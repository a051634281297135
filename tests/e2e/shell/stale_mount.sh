#!/usr/bin/env bash
# The program is killed (SIGKILL, as a crash would end it) while the drive is mounted: the next
# start finds the dead mount it left, unmounts it and mounts on the same letter again.
. "$(dirname "$0")/lib.sh"

mkdir -p "$SERVER_DIR/Docs"
printf 'still here\n' >"$SERVER_DIR/Docs/a.txt"
start_server
check "settings stored" configure alice alice-password
check "the headless runner mounts the drive" start_headless
FIRST=$MNT
check "the drive serves a file" bash -c "[ \"\$(cat '$FIRST/Docs/a.txt')\" = 'still here' ]"

stop_prog KILL
check "the killed run left a dead mount" bash -c "! stat -f '$FIRST' >/dev/null 2>&1 && grep -q ' $FIRST ' /proc/self/mountinfo"

# The dead mount is still listed, so the harness's wait_mounted would see it at once: wait for a
# live one.
spawn_drive
# Live: listed as a mount and answering statfs (the dead one fails it; the bare folder, between
# the clean-up and the new mount, is not listed).
check "the next start mounts the drive again, on the same letter" \
  until_true 60 bash -c "kill -0 $PROG_PID && grep -q ' $FIRST ' /proc/self/mountinfo && stat -f '$FIRST' >/dev/null 2>&1"
MNT=$FIRST
check "exactly one mount is there" test "$(grep -c " $FIRST " /proc/self/mountinfo)" -eq 1
check "the drive serves the file again" bash -c "[ \"\$(cat '$MNT/Docs/a.txt')\" = 'still here' ]"
check "the letter stays the last used one" test "$(sqlite3 "$APPDATA/CorvanDrive/data/corvandrive.db" \
  "select VALUE from CONFIG where KEY='config' and NAME='mountpoint'")" = "$(basename "$FIRST"):"
check "the clean-up is logged" grep -q "was left mounted by an earlier run" "$APPDATA/CorvanDrive/data/corvandrive.log"
stop_prog
check "stopping leaves no mount behind" test -z "$(mounted_here)"
