#!/usr/bin/env bash
# `cat new > file` over a file the server holds, through the mounted drive: which contents the
# server's copy passes through (read every 2 ms from the server's folder while the shell runs
# and until the new content is there), how long until the new content is there, and what it
# cost (uploads and downloads in the server's journal). Then `printf x > newfile`: the requests
# that change the server.
#
#   BIN=build/bin W=/tmp/redirect D=20 RUNS=5 PAUSE=0.5 bash bench/write_back/redirect.sh
#
# PAUSE (seconds, default 0) is how long the writer takes before its bytes come, as a program
# that computes its output does: `{ sleep PAUSE; cat new; } > file`.
# D is the one-way delay in ms added by the latency proxy (../shared/bench/wan/latproxy.py, or
# LATPROXY=...); D=0 talks to the server directly. Needs root (FUSE). Prints one line per run.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${BIN:-$PWD/build/bin}
W=${W:-/tmp/corvan-redirect}
D=${D:-0}
RUNS=${RUNS:-5}
PAUSE=${PAUSE:-0}
LATPROXY=${LATPROXY:-$PWD/../shared/bench/wan/latproxy.py}
PORT=18830 PX=18831
ROOT=$W/root APP=$W/app MNT=$W/mnt LOG=$W/logs
PIDS=()

cleanup() {
  mountpoint -q "$MNT/H" && { fusermount3 -u "$MNT/H" 2>/dev/null || fusermount3 -uz "$MNT/H"; }
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
wait_until() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS > end)) && return 1; sleep 0.02; done
}

rm -rf "$W"
mkdir -p "$ROOT/d" "$APP/CorvanDrive" "$MNT" "$LOG"
"$BIN/corvan-devserver" --root "$ROOT" --port $PORT --quiet >>"$LOG/server.log" 2>&1 &
PIDS+=($!)
wait_until 30 curl -sf -o /dev/null "http://127.0.0.1:$PORT/core/getauthenticationinfo"
URLPORT=$PORT
if [ "$D" != 0 ]; then
  python3 "$LATPROXY" --listen 127.0.0.1:$PX --target 127.0.0.1:$PORT --delay-ms "$D" \
    --log "$LOG/proxy.log" >>"$LOG/proxy.out" 2>&1 &
  PIDS+=($!)
  wait_until 30 bash -c "exec 3<>/dev/tcp/127.0.0.1/$PX" 2>/dev/null
  URLPORT=$PX
fi
printf '<corvan><config><cachelocation>%s</cachelocation></config></corvan>\n' "$W/cache" \
  >"$APP/CorvanDrive/config.xml"
printf 'alice-password\n' | APPDATA=$APP "$BIN/corvandrive-headless" --configure \
  --url "http://localhost:$URLPORT" --account alice >>"$LOG/drive.log" 2>&1
APPDATA=$APP CORVANDRIVE_MOUNT_ROOT=$MNT "$BIN/corvandrive-headless" >>"$LOG/drive.log" 2>&1 &
PIDS+=($!)
M=$MNT/H/d
wait_until 60 test -d "$M"

journal() { curl -sf "http://127.0.0.1:$PORT/__control/journal"; }
printf 'the new content of the file, longer than the old one\n' >"$W/new.txt"
new=$(cat "$W/new.txt")
for run in $(seq 1 "$RUNS"); do
  name=over-$run.txt
  printf 'old content %s\n' "$run" >"$ROOT/d/$name"
  ls "$M" >/dev/null
  curl -sf -d "" -o /dev/null "http://127.0.0.1:$PORT/__control/clearjournal"
  # The server's copy, every 2 ms, from before the redirect until the new content is there.
  python3 - "$ROOT/d/$name" "$new" "$W/ready-$run" >"$W/states-$run.txt" <<'EOF' &
import sys, time
path, new, ready = sys.argv[1], sys.argv[2] + "\n", sys.argv[3]
seen, start, end = [], time.monotonic(), time.monotonic() + 60
while time.monotonic() < end:
    try:
        now = open(path).read()
    except OSError:
        now = "<missing>"
    if not seen or seen[-1][1] != now:
        seen.append((time.monotonic() - start, now))
        if len(seen) == 1:
            open(ready, "w").close()
    if now == new:
        break
    time.sleep(0.002)
for at, text in seen:
    print("%.3f %r" % (at, text))
EOF
  sampler=$!
  wait_until 30 test -e "$W/ready-$run"
  t0=$EPOCHREALTIME
  bash -c "{ sleep $PAUSE; cat $W/new.txt; } > $M/$name"
  wait "$sampler"
  t1=$EPOCHREALTIME
  j=$(journal)
  uploads=$(printf '%s' "$j" | python3 -c 'import json,sys; print(sum(1 for e in json.load(sys.stdin) if e["path"] == "/upload"))')
  downloads=$(printf '%s' "$j" | python3 -c 'import json,sys; print(sum(1 for e in json.load(sys.stdin) if e["path"] == "/core/downloadfile"))')
  states=$(wc -l <"$W/states-$run.txt")
  printf 'D=%s pause %s run %s: states %s (%s), uploads %s, downloads %s, until the new content: %.3f s\n' \
    "$D" "$PAUSE" "$run" "$states" "$(cut -d' ' -f2- "$W/states-$run.txt" | tr '\n' ' ')" "$uploads" "$downloads" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')"
done

ls "$M" >/dev/null
curl -sf -d "" -o /dev/null "http://127.0.0.1:$PORT/__control/clearjournal"
printf x >"$M/newfile.txt"
wait_until 60 test -f "$ROOT/d/newfile.txt"
sleep 1
journal | python3 -c '
import json, sys
j = json.load(sys.stdin)
changing = [e["path"] for e in j if e["path"] == "/upload" or e["path"].startswith("/app/explorer/")]
print("D=%s printf x > newfile: %d requests, %d changing the server: %s" % (sys.argv[1], len(j), len(changing), " ".join(changing)))
' "$D"
