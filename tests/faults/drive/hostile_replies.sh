#!/usr/bin/env bash
# A hostile server, through the mounted drive: what the server (or something in the way) answers
# is wrong, and the user only uses the shell. For each kind of reply:
#   - an upload the server did not plainly accept stays queued (status shows it) and reaches the
#     server once the server behaves;
#   - a redirect of the root page to a host nobody chose sends nothing there;
#   - a huge reply holds neither the drive's memory nor its log;
#   - a reader killed while the server drips is let go, and a dripping read ends with an error;
#   - a listing past the entry cap fails, gives its memory back and blocks no other folder;
#   - a first listing that cannot be read makes `ls` fail, and lists once the server is sane.
# Usage: hostile_replies.sh <bin folder>
set -uo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/harness.sh"

harness_init_temp hostile "${1:?usage: $0 <bin folder>}"
SRV=$SERVER_DIR
export CORVANDRIVE_CHECK_INTERVAL_MS=500
export CORVANDRIVE_EXIT_WAIT_S=20
export CORVANDRIVE_LISTING_FRESH_MS=0
# A refused upload is asked again after a second instead of a minute.
export CORVANDRIVE_HELD_RETRY_MS=1000
LOGFILE=$APPDATA/CorvanDrive/data/corvandrive.log
CAP=200000 # the listing cap of this run (maxlistingentries)
SRV2_PID=""

cleanup() {
  local rc=$?
  [ "$BASHPID" = "$$" ] || return 0
  [ -z "$SRV2_PID" ] || { kill "$SRV2_PID" 2>/dev/null; wait "$SRV2_PID" 2>/dev/null; }
  end_of_test "$rc" 30 80
}
trap cleanup EXIT

CURL_TLS=()
control() {
  local code
  code=$(curl -s "${CURL_TLS[@]}" -m 10 -o /dev/null -w '%{http_code}' "$URL/__control/$1" "${@:2}")
  [ "$code" = 200 ]
}
arm() { # arm PATH KIND [field=value...]
  local args=(--data-urlencode "path=$1" --data-urlencode "kind=$2")
  shift 2
  for f in "$@"; do args+=(--data-urlencode "$f"); done
  control fault "${args[@]}"
}
clear_faults() { control clearfaults -d ""; }
journal_count() { # journal_count BASE_URL [PATH]: requests (of PATH) in that server's journal
  curl -s "${CURL_TLS[@]}" -m 10 "$1/__control/journal${2:+?path=$2}" | grep -o '"seq"' | wc -l
}
drive_status() { "$BIN/corvandrive-headless" status 2>&1; }
status_shows() { drive_status | grep -q "$1"; }
not_queued() { ! status_shows "$1"; }
online() { drive_status | grep -q ': online'; }
delivered() { until_true "${2:-60}" same_file "$WORK/$1" "$SRV/Up/$1"; }
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; } # kib PID VmRSS|VmHWM
reset_peak() { echo 5 >"/proc/$PROG_PID/clear_refs"; }                # VmHWM starts again at VmRSS
log_bytes() { stat -c %s "$LOGFILE" 2>/dev/null || echo 0; }
# gone_within SECONDS PID: the process has ended (or is a zombie waiting for us) within the bound.
gone_within() {
  local i st
  for i in $(seq $(($1 * 10))); do
    st=$(awk '{print $3}' "/proc/$2/stat" 2>/dev/null)
    [ -z "$st" ] || [ "$st" = Z ] && return 0
    sleep 0.1
  done
  log "process $2 still there, state $(awk '{print $3}' "/proc/$2/stat" 2>/dev/null)"
  return 1
}
fails_with_eio() { # fails_with_eio DIR: ls of DIR fails, saying it was an input/output error
  local out rc
  out=$(timeout 60 ls "$1" 2>&1)
  rc=$?
  [ $rc -ne 0 ] && [ $rc -ne 124 ] && grep -q "Input/output error" <<<"$out"
}
ends_with_error() { # ends_with_error SECONDS command...: fails by itself within the bound
  local rc
  timeout "$1" "${@:2}" >/dev/null 2>&1
  rc=$?
  log "${*:2}: exit status $rc"
  [ $rc -ne 0 ] && [ $rc -ne 124 ]
}
lists() { timeout 20 ls "$1" 2>/dev/null | grep -qx "$2"; } # lists DIR NAME

# ------------------------------------------------------------------------------------------
mkdir -p "$SRV/Docs" "$SRV/Up" "$SRV/Big" "$SRV/Drip" "$SRV/Bad1" "$SRV/Bad2" "$SRV/Bad3"
printf 'small\n' >"$SRV/Docs/small.txt"
head -c 300000 /dev/urandom >"$SRV/Docs/drip.bin"
head -c 300000 /dev/urandom >"$SRV/Docs/drip2.bin"
printf 'in drip\n' >"$SRV/Drip/d.txt"
for i in 1 2 3; do printf 'fine %s\n' "$i" >"$SRV/Bad$i/ok$i.txt"; done
start_server || exit 1
configure alice alice-password >/dev/null || exit 1
drive_override maxlistingentries $CAP
check "the drive mounts" start_drive
check "the root lists" lists "$MNT" Docs

# 1. Uploads whose reply only looks like success: held, shown, delivered once the server is sane.
n=0
while IFS='|' read -r what fault; do
  n=$((n + 1))
  eval "set -- $fault"
  arm /upload "$@" occurrence=0
  printf 'hello %s\n' "$n" >"$WORK/t$n.txt"
  check "upload ($what): written through the shell" bash -c "timeout 30 cat '$WORK/t$n.txt' >'$MNT/Up/t$n.txt'"
  check "upload ($what): status shows it queued" until_true 30 status_shows "t$n.txt"
  check "upload ($what): not on the server" test ! -e "$SRV/Up/t$n.txt"
  check "upload ($what): still on the drive" same_file "$WORK/t$n.txt" "$MNT/Up/t$n.txt"
  clear_faults
  "$BIN/corvandrive-headless" retry >/dev/null 2>&1
  check "upload ($what): delivered once the fault is cleared" delivered "t$n.txt"
  check "upload ($what): status no longer shows it" until_true 30 not_queued "t$n.txt"
done <<'EOF'
refusal naming a TOKEN|refuse 'message=Upload TOKEN expired, file not stored'
500 whose body says OK|status status=500 body=OK
200 whose body is BOOKED|status status=200 body=BOOKED
EOF
check "the refusal's message reached the log" grep -q "TOKEN expired" "$LOGFILE"

# 3. An upload answered with a huge body: memory and the log stay small; the file arrives.
n=0
for size in $((20 * 1024 * 1024)) $((1024 * 1024 * 1024)); do
  n=$((n + 1))
  control clearjournal -d ""
  arm /upload hugebody size=$size occurrence=1
  before_log=$(log_bytes)
  reset_peak
  printf 'huge reply %s\n' "$n" >"$WORK/h$n.txt"
  check "huge upload reply ($size bytes): written" bash -c "timeout 30 cat '$WORK/h$n.txt' >'$MNT/Up/h$n.txt'"
  check "huge upload reply ($size bytes): delivered on a later attempt" delivered "h$n.txt"
  peak=$(kib "$PROG_PID" VmHWM)
  grown=$(($(log_bytes) - before_log))
  log "huge upload reply ($size bytes): peak RSS ${peak} KiB, log grew ${grown} bytes"
  check "huge upload reply ($size bytes): peak RSS below 100 MiB" test "$peak" -lt $((100 * 1024))
  check "huge upload reply ($size bytes): log grew less than 64 KiB" test "$grown" -lt 65536
  check "huge upload reply ($size bytes): the server got a second attempt" \
    test "$(journal_count "$URL" /upload)" -ge 2
done
clear_faults

# 4. Dripping replies: a killed reader is let go, a dripping read ends with an error.
arm /core/getfilelist drip delay_ms=1000 matcharg=/Drip occurrence=0
ls "$MNT/Drip" >/dev/null 2>&1 &
reader=$!
sleep 2 # the reader is inside the listing by now
check "dripping listing: the ls is still waiting" kill -0 $reader
kill -KILL $reader
start=$(date +%s%N)
check "dripping listing: the killed ls is gone" gone_within 5 $reader
log "dripping listing: the killed ls went after $((($(date +%s%N) - start) / 1000000)) ms"
wait $reader 2>/dev/null
check "dripping listing: another folder lists meanwhile" lists "$MNT/Docs" small.txt
check "dripping listing: ls ends with an error" fails_with_eio "$MNT/Drip"
clear_faults
# A missed deadline may take the drive offline until its probe finds the server again.
check "dripping listing: lists once the server is sane" until_true 30 lists "$MNT/Drip" d.txt
check "dripping listing: the drive is online again" until_true 30 online

arm /core/downloadfile drip delay_ms=1000 occurrence=0
cat "$MNT/Docs/drip.bin" >/dev/null 2>&1 &
reader=$!
sleep 2
check "dripping download: the cat is still waiting" kill -0 $reader
kill -KILL $reader
start=$(date +%s%N)
check "dripping download: the killed cat is gone" gone_within 5 $reader
log "dripping download: the killed cat went after $((($(date +%s%N) - start) / 1000000)) ms"
wait $reader 2>/dev/null
check "dripping download: a cat ends with an error (not the bound's kill)" \
  ends_with_error 120 cat "$MNT/Docs/drip2.bin"
check "dripping download: the drive answers meanwhile" lists "$MNT/Docs" small.txt
clear_faults
check "dripping download: the drive is online again" until_true 30 online
check "dripping download: reads whole once the server is sane" \
  until_true 30 bash -c "timeout 60 cat '$MNT/Docs/drip2.bin' | cmp -s - '$SRV/Docs/drip2.bin'"

# 5. A listing past the entry cap: the folder fails, memory returns, other folders list.
arm /core/getfilelist entries count=$((CAP + 1)) matcharg=/Big occurrence=0
rss_before=$(kib "$PROG_PID" VmRSS)
reset_peak
ls "$MNT/Big" >"$WORK/big.out" 2>"$WORK/big.err" &
lister=$!
check "listing past the cap: another folder lists meanwhile" lists "$MNT/Docs" small.txt
wait $lister
big_rc=$?
check "listing past the cap: ls fails" test "$big_rc" -ne 0
check "listing past the cap: ls says it was an input/output error" grep -q "Input/output error" "$WORK/big.err"
check "listing past the cap: the log names the folder and the cap" \
  grep -q "Big.*$CAP\|$CAP.*Big" "$LOGFILE"
sleep 1
rss_after=$(kib "$PROG_PID" VmRSS)
log "listing past the cap: RSS ${rss_before} KiB before, peak $(kib "$PROG_PID" VmHWM) KiB, ${rss_after} KiB after"
check "listing past the cap: memory returns (within 16 MiB)" test "$rss_after" -lt $((rss_before + 16 * 1024))
check "listing past the cap: fails again, never served as a part" fails_with_eio "$MNT/Big"
clear_faults
check "listing past the cap: lists once the server is sane" bash -c "timeout 20 ls '$MNT/Big' >/dev/null"

# 6. A first listing that cannot be read: ls fails with EIO, and lists once the server is sane.
n=0
for fault in laughs "cutbody cut_after=40" notxml; do
  n=$((n + 1))
  set -- $fault
  arm /core/getfilelist "$@" matcharg=/Bad$n occurrence=0
  check "unparsable first listing ($1): ls fails with EIO" fails_with_eio "$MNT/Bad$n"
  clear_faults
  check "unparsable first listing ($1): lists once the server is sane" lists "$MNT/Bad$n" "ok$n.txt"
done
# A refresh that cannot be read keeps the last good listing.
arm /core/getfilelist laughs matcharg=/Bad1 occurrence=0
check "unparsable refresh: the last good listing stays" lists "$MNT/Bad1" ok1.txt
clear_faults

# 2. The root page redirects to a host nobody chose: nothing is sent there. The target is a
# second reference server whose journal must stay empty; a redirect to a local address of the
# same scheme, which is taken, shows that the journal would see it.
mkdir -p "$WORK/server2/Docs"
"$BIN/corvan-devserver" --root "$WORK/server2" --port 0 --quiet >"$WORK/s2.out" 2>&1 &
SRV2_PID=$!
URL2=""
for _ in $(seq 300); do
  URL2=$(grep -o 'http://[^ ]*' "$WORK/s2.out" | head -n 1)
  [ -n "$URL2" ] && break
  sleep 0.1
done
PORT2=${URL2##*:}
redirect_case() { # redirect_case WHAT TARGET TAKEN(0|1)
  stop_prog TERM 30
  unmount_all
  curl -s -m 10 -o /dev/null "$URL2/__control/clearjournal" -d ""
  control scenario -H 'Content-Type: application/json' -d "{\"lanRedirect\": \"$2\"}"
  if [ "$3" = 1 ]; then
    # The target is another server, which knows none of this drive's sessions: the start may
    # fail, what matters is that the journal saw the drive come.
    spawn_drive
    check "redirect ($1): taken, the target server is used" until_true 30 target_used
    return
  fi
  check "redirect ($1): the drive mounts" start_drive
  check "redirect ($1): the drive lists" lists "$MNT/Docs" small.txt
  check "redirect ($1): the configured server is used" test "$(journal_count "$URL" /core/getfilelist)" -gt 0
  check "redirect ($1): no request reached the redirect host" test "$(journal_count "$URL2")" -eq 0
  check "redirect ($1): the log says why it is not taken" grep -qF "$2 is not taken" "$LOGFILE"
}
target_used() { [ "$(journal_count "$URL2")" -gt 0 ]; }
redirect_case "http to a public address" "http://198.51.100.7:$PORT2" 0
redirect_case "http to a host name" "http://localhost:$PORT2" 0
redirect_case "http to a loopback address (control)" "http://127.0.0.1:$PORT2" 1

# The same over https: a redirect to plain http of a local address is refused.
stop_prog TERM 30
unmount_all
stop_server
(
  cd "$WORK"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout ca.key -out ca.pem -subj '/CN=Test CA'
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
    -out server.csr -subj '/CN=127.0.0.1'
  printf 'subjectAltName=IP:127.0.0.1\n' >server.ext
  openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -out server.pem -extfile server.ext
) >"$WORK/openssl.out" 2>&1 || cat "$WORK/openssl.out"
PORT="" # a new port: the https server
check "https server starts" start_server --tls-cert "$WORK/server.pem" --tls-key "$WORK/server.key"
CURL_TLS=(--cacert "$WORK/ca.pem")
check "the test CA is trusted" "$BIN/corvandrive-headless" --configure --ca-file "$WORK/ca.pem"
check "https settings stored" configure alice alice-password
redirect_case "https to plain http of a loopback address" "http://127.0.0.1:$PORT2" 0
