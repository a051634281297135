#!/usr/bin/env bash
# The drive through a bad network and a bad server. The reference server and the headless
# program run as built; faults are armed on the running server through its control interface.
# After each fault:
#   - every file written through the drive ends up on the server byte for byte (it may wait in
#     the local queue until the fault is gone, but it is delivered);
#   - a read through the drive gives the whole server file or an error, never a part of it;
#   - the drive answers every call within a bound (an error is fine, a hang is not).
# Usage: drive_faults.sh <bin folder>
set -uo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/harness.sh"

harness_init_temp faults "${1:?usage: $0 <bin folder>}"
SRV=$SERVER_DIR
export CORVANDRIVE_CHECK_INTERVAL_MS=500
export CORVANDRIVE_EXIT_WAIT_S=30
# Files appear on the server behind the drive's back, and an ls makes the drive see them: no
# window in which a listing counts as fresh enough to be served again.
export CORVANDRIVE_LISTING_FRESH_MS=0
mkdir -p "$SRV/Docs" "$SRV/Up"
declare -A CASES

counted() { CASES[$1]=$((${CASES[$1]:-0} + 1)); } # one more case run for a fault class

cleanup() {
  local rc=$?
  [ "$BASHPID" = "$$" ] || return 0 # a subshell that ends is not the test ending
  log "cases run per fault (a case fails when anything written is lost or a partial file is served):"
  for k in "${!CASES[@]}"; do printf '[faults]   %-34s %s\n' "$k" "${CASES[$k]}"; done | sort
  end_of_test "$rc" 90 60
}
trap cleanup EXIT

control() {
  local code
  code=$(curl -s -m 10 -o /dev/null -w '%{http_code}' "$URL/__control/$1" "${@:2}")
  [ "$code" = 200 ]
}
arm() { # arm PATH KIND [field=value...]
  local args=(-d "path=$1" -d "kind=$2")
  shift 2
  for f in "$@"; do args+=(-d "$f"); done
  control fault "${args[@]}"
}
clear_faults() { control clearfaults -d ""; }
# returns SECONDS command...: the command ends within the bound, with whatever result.
returns() {
  timeout "$1" "${@:2}" >/dev/null 2>&1
  [ $? -ne 124 ]
}
# The drive answers a plain listing of its root within 10 s.
drive_answers() { timeout 10 ls "$MNT" >/dev/null 2>&1 && timeout 10 ls "$MNT/Docs" >/dev/null 2>&1; }
# read_whole_or_error FILE ORIGINAL: reading FILE through the drive (bounded) either fails or
# gives exactly ORIGINAL.
read_whole_or_error() {
  local out=$WORK/read.out
  rm -f "$out"
  if timeout "${3:-30}" cat "$1" >"$out" 2>/dev/null; then cmp -s "$out" "$2"; else return 0; fi
}
read_whole() { timeout 30 cat "$1" >"$WORK/read2.out" 2>/dev/null && cmp -s "$WORK/read2.out" "$2"; }
# write_through NAME BYTES: a new file of random bytes, copied into the drive's Up folder; the
# original stays in $WORK/NAME for comparison.
write_through() {
  head -c "$2" /dev/urandom >"$WORK/$1"
  timeout 60 cp "$WORK/$1" "$MNT/Up/$1"
}
delivered() { until_true "${2:-90}" same_file "$WORK/$1" "$SRV/Up/$1"; }

# ------------------------------------------------------------------------------------------
for i in 1 2 3 4 5 6 7; do head -c $((700000 + i * 1000)) /dev/urandom >"$SRV/Docs/r$i.bin"; done
printf 'small\n' >"$SRV/Docs/small.txt"
start_server || exit 1
configure alice alice-password >/dev/null || exit 1
check "the drive mounts" start_drive
ls "$MNT/Docs" >/dev/null 2>&1

# Downloads cut, refused or replaced by a page: the read fails or is whole, and a later read is whole.
n=0
for fault in "cutbody cut_after=1" "cutbody cut_after=350000" "status status=500" "status status=404" \
  "notxml" "close"; do
  n=$((n + 1))
  set -- $fault
  arm /core/downloadfile "$@" occurrence=1
  check "download ($fault): no partial file served" read_whole_or_error "$MNT/Docs/r$n.bin" "$SRV/Docs/r$n.bin"
  clear_faults
  check "download ($fault): whole file read afterwards" read_whole "$MNT/Docs/r$n.bin" "$SRV/Docs/r$n.bin"
  check "download ($fault): drive answers" drive_answers
  counted "download: $1"
done

# Large files, read while they download: a download cut anywhere fails the read or gives the
# whole file; no copy in the cache is ever a part of the file; the next read is whole.
copy_of() { find "$APPDATA/CorvanDrive/data" -name "$1" -not -path '*corvantmp*' 2>/dev/null | head -n 1; }
no_partial_copy() { # no_partial_copy NAME: the cache holds no copy of NAME, or the whole file
  local c
  c=$(copy_of "$1")
  [ -z "$c" ] || cmp -s "$c" "$SRV/Docs/$1"
}
big=$((3 * 1024 * 1024 + 4321))
n=0
for cut in 1 65536 $((1024 * 1024 + 17)) $((big - 1)); do
  n=$((n + 1))
  head -c "$big" /dev/urandom >"$SRV/Docs/big$n.bin"
  ls "$MNT/Docs" >/dev/null 2>&1
  arm /core/downloadfile cutbody cut_after=$cut occurrence=1
  check "big download cut at $cut: no partial file served" read_whole_or_error "$MNT/Docs/big$n.bin" "$SRV/Docs/big$n.bin"
  check "big download cut at $cut: no partial copy kept as the file" no_partial_copy "big$n.bin"
  clear_faults
  check "big download cut at $cut: whole file read afterwards" read_whole "$MNT/Docs/big$n.bin" "$SRV/Docs/big$n.bin"
  check "big download cut at $cut: its copy is the whole file" until_true 30 no_partial_copy "big$n.bin"
  counted "download of a big file: cut"
done
# Held half-way while one process reads the start and another the whole: both get the file's
# bytes, and the program stopped meanwhile ends and comes back whole.
head -c "$big" /dev/urandom >"$SRV/Docs/held.bin"
ls "$MNT/Docs" >/dev/null 2>&1
arm /core/downloadfile pausebody cut_after=$((1024 * 1024)) occurrence=1
check "held download: the start is read meanwhile" \
  bash -c "timeout 30 head -c 500000 '$MNT/Docs/held.bin' | cmp -s - <(head -c 500000 '$SRV/Docs/held.bin')"
check "held download: no partial copy" no_partial_copy held.bin
stop_prog TERM
check "held download: no partial copy after the program stopped" no_partial_copy held.bin
unmount_all
clear_faults
check "held download: program starts again" start_drive
check "held download: whole file read after the restart" read_whole "$MNT/Docs/held.bin" "$SRV/Docs/held.bin"
counted "download of a big file: held, program stopped"

# Listings answered with an error or a page: the call ends, the drive still works afterwards.
for fault in "status status=500" "notxml" "cutbody cut_after=40" "close"; do
  set -- $fault
  arm /core/getfilelist "$@" occurrence=1
  check "listing ($fault): the call returns" returns 70 ls "$MNT/Up"
  clear_faults
  check "listing ($fault): folder lists afterwards" bash -c "timeout 10 ls '$MNT/Docs' | grep -qx small.txt"
  counted "listing: $1"
done

# Uploads refused, answered 500 or cut: the file is delivered byte for byte once the fault is gone.
n=0
for fault in "refuse" "status status=500" "close" "close occurrence=2" "cutbody cut_after=0"; do
  n=$((n + 1))
  set -- $fault
  occ=occurrence=1
  [[ "$fault" == *occurrence=* ]] && occ=""
  arm /upload "$@" $occ
  # two chunks for the case that breaks the second one
  size=300000
  [[ "$fault" == *occurrence=2* ]] && size=$((11 * 1024 * 1024))
  check "upload ($fault): written" write_through "u$n.bin" $size
  check "upload ($fault): delivered byte for byte" delivered "u$n.bin"
  clear_faults
  check "upload ($fault): drive answers" drive_answers
  counted "upload: $fault"
done

# A slow server: a download delayed past the 60 s transfer timeout ends, while the drive keeps
# answering other calls; the file is whole afterwards.
arm /core/downloadfile delay delay_ms=65000 occurrence=1
read_whole_or_error "$MNT/Docs/r7.bin" "$SRV/Docs/r7.bin" 90 &
slow=$!
sleep 2
check "slow server: other calls answered meanwhile" bash -c "timeout 10 ls '$MNT/Up' >/dev/null"
check "slow server: the slow read ends with an error or the whole file" wait $slow
clear_faults
check "slow server: whole file read afterwards" read_whole "$MNT/Docs/r7.bin" "$SRV/Docs/r7.bin"
counted "slow server: download delay"

# The server stops during an upload and comes back on the same address.
arm /upload delay delay_ms=3000 occurrence=1
check "server restart: written" write_through restart.bin 2000000
sleep 1
stop_server
sleep 2
check "server restart: drive answers while the server is gone" drive_answers
start_server
# The restarted server has forgotten every session: the program must log in again by itself.
check "server restart: delivered after the server is back" delivered restart.bin 60
check "server restart: drive answers" drive_answers
check "server restart: the drive lists the server's folders again" \
  bash -c "timeout 10 ls '$MNT/Docs' | grep -qx small.txt"
if ! same_file "$WORK/restart.bin" "$SRV/Up/restart.bin"; then
  # Not lost: still queued locally, and delivered once the program logs in again at its start.
  check "server restart: still queued in the local copy" \
    same_file "$WORK/restart.bin" "$APPDATA/CorvanDrive/data/alice/Cache/Up/restart.bin"
  stop_prog
  check "server restart: program starts again" start_drive
  check "server restart: delivered after the program's new login" delivered restart.bin 60
fi
counted "server stopped during upload"

# A stop signal right after a close, with the server slow: the program sends the file before
# it ends, so the server holds it as soon as the program has stopped.
arm /upload delay delay_ms=1500 occurrence=0
for i in 1 2 3; do
  head -c $((150000 + i)) /dev/urandom >"$WORK/sig$i.bin"
  cp "$WORK/sig$i.bin" "$MNT/Up/sig$i.bin"
  stop_prog TERM
  check "signal after close: sig$i on the server once the program has stopped" same_file "$WORK/sig$i.bin" "$SRV/Up/sig$i.bin"
  unmount_all
  check "signal after close: program starts again" start_drive
done
clear_faults
counted "signal right after a close"

# The program is killed with uploads queued; started again, it delivers them.
arm /upload refuse occurrence=0
for i in 1 2 3; do check "killed: k$i written" write_through "k$i.bin" $((200000 * i)); done
sleep 2
stop_prog KILL
unmount_all
clear_faults
check "killed: nothing refused reached the server" bash -c "! ls '$SRV/Up/k1.bin' 2>/dev/null"
check "killed: program starts again" start_drive
for i in 1 2 3; do check "killed: k$i delivered after the restart" delivered "k$i.bin" 120; done
counted "program killed with uploads queued"

# A file rewritten through the shell while its first version is on its way (two chunks, the
# first answered late): the server ends with the new bytes and never holds a mix of the two.
arm /upload delay delay_ms=2000 occurrence=1
head -c $((11 * 1024 * 1024)) /dev/urandom >"$WORK/chg.old"
head -c $((11 * 1024 * 1024 + 5)) /dev/urandom >"$WORK/chg.bin"
check "changed during upload: first version written" timeout 60 cp "$WORK/chg.old" "$MNT/Up/chg.bin"
sleep 0.5
check "changed during upload: rewritten through the shell" \
  bash -c "timeout 60 cat '$WORK/chg.bin' >'$MNT/Up/chg.bin'"
one_version() { # the server holds no chg.bin, or one of the two versions whole
  [ ! -f "$SRV/Up/chg.bin" ] || same_file "$SRV/Up/chg.bin" "$WORK/chg.old" ||
    same_file "$SRV/Up/chg.bin" "$WORK/chg.bin"
}
mixed=0
for _ in $(seq 900); do
  same_file "$WORK/chg.bin" "$SRV/Up/chg.bin" && break
  one_version || mixed=1
  sleep 0.1
done
check "changed during upload: the server never held a mix" test "$mixed" = 0
check "changed during upload: delivered byte for byte" delivered chg.bin
clear_faults
counted "file changed during its upload"

# Every file written in this run is on the server, byte for byte.
for f in "$WORK"/u*.bin "$WORK"/k*.bin "$WORK"/sig*.bin "$WORK"/restart.bin "$WORK"/chg.bin; do
  check "final: $(basename "$f") on the server" same_file "$f" "$SRV/Up/$(basename "$f")"
done
