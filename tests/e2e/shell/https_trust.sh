#!/usr/bin/env bash
# An HTTPS server whose certificate comes from a company CA: refused at first with a message that
# names the certificate problem (not the credentials), then accepted once the CA file is
# configured with --configure --ca-file. The CA and the server's certificate are made here.
. "$(dirname "$0")/lib.sh"

mkdir -p "$SERVER_DIR/Docs"
printf 'over https\n' >"$SERVER_DIR/Docs/a.txt"
(
  cd "$WORK"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout ca.key -out ca.pem -subj '/CN=Company CA'
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
    -out server.csr -subj '/CN=127.0.0.1'
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >server.ext
  openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -out server.pem -extfile server.ext
) >"$WORK/openssl.out" 2>&1 || { cat "$WORK/openssl.out"; exit 1; }

start_server --tls-cert "$WORK/server.pem" --tls-key "$WORK/server.key"
HOST=$(printf '%s' "$URL" | sed -E 's#https://([^:/]+).*#\1#')
check "the server serves HTTPS" bash -c "[[ '$URL' == https://* ]]"
journal_count() { # the journal over HTTPS, trusting the test's CA
  curl -s --cacert "$WORK/ca.pem" "$URL/__control/journal?path=$1" | grep -o '"seq"' | wc -l
}
# --configure logs in first: with the certificate untrusted it stores nothing and says why.
check "configure refuses an untrusted certificate" bash -c \
  "! printf 'alice-password\n' | '$BIN/corvandrive-headless' --configure --url '$URL' --account alice >'$WORK/conf.out' 2>&1"
check "configure names the certificate problem" grep -q "Certificate problem with $HOST" "$WORK/conf.out"
check "settings stored without the login check" bash -c \
  "printf 'alice-password\n' | '$BIN/corvandrive-headless' --configure --offline --url '$URL' --account alice"

set +e
"$BIN/corvandrive-headless" >"$WORK/refused.out" 2>&1
status=$?
set -e
check "an untrusted certificate stops the start (exit 3)" test "$status" -eq 3
check "the user is told it is a certificate problem, with the reason" \
  grep -q "Certificate problem with $HOST: unable to get local issuer certificate" "$WORK/refused.out"
check "the credentials are not blamed" bash -c "! grep -qi 'credentials' '$WORK/refused.out'"
check "nothing reached the server" test "$(journal_count /core/loginprofile)" -eq 0

check "a CA file that is no certificate is refused" bash -c \
  "! '$BIN/corvandrive-headless' --configure --ca-file '$WORK/server.ext' 2>/dev/null"
check "the company CA file is stored" "$BIN/corvandrive-headless" --configure --ca-file "$WORK/ca.pem"
check "the override file names it" grep -q "<cafile>$WORK/ca.pem</cafile>" "$APPDATA/CorvanDrive/config.xml"
check "the headless runner mounts the drive over HTTPS" start_headless
check "a file reads over HTTPS" bash -c "[ \"\$(cat '$MNT/Docs/a.txt')\" = 'over https' ]"
check "the login reached the server this time" test "$(journal_count /core/loginprofile)" -ge 1
stop_prog
check "stopping leaves no mount behind" test -z "$(mounted_here)"
