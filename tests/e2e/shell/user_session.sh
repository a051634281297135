#!/usr/bin/env bash
# A user's session end to end: settings stored with the headless runner's --configure, the GUI
# program started with -s under the (virtual) display, and the drive used with shell tools only.
# Ends with an administrator's message and block queued on the running server.
. "$(dirname "$0")/lib.sh"

mkdir -p "$SERVER_DIR/Docs/Sub" "$SERVER_DIR/Photos" "$SERVER_DIR/Archive"
printf 'hello from the server\n' >"$SERVER_DIR/Docs/hello.txt"
printf 'line one\nline two\n' >"$SERVER_DIR/Docs/notes.txt"
head -c 3000000 /dev/urandom >"$SERVER_DIR/Photos/pic.jpg"
printf 'keep me\n' >"$SERVER_DIR/Archive/old.txt"
cat >"$WORK/scenario.json" <<'JSON'
{"accounts": [{"name": "carol", "password": "carol secret&pw"}], "mainProfile": "carol",
 "readOnlyPaths": ["/Archive"], "rmcLevel": "1"}
JSON
start_server --scenario "$WORK/scenario.json"
check "settings stored" configure Carol 'carol secret&pw'
check "the GUI program mounts the drive with -s" start_gui
D=$MNT

# Browse.
check "root lists the shares" bash -c "ls '$D' | grep -qx Docs && ls '$D' | grep -qx Photos"
check "a folder lists its files" bash -c "ls -l '$D/Docs' | grep -q hello.txt"
check "cat reads a server file" bash -c "[ \"\$(cat '$D/Docs/hello.txt')\" = 'hello from the server' ]"
check "a photo copies out byte for byte" bash -c "cp '$D/Photos/pic.jpg' '$WORK/pic.jpg' && cmp -s '$WORK/pic.jpg' '$SERVER_DIR/Photos/pic.jpg'"

# Copy in.
head -c 1500000 /dev/urandom >"$WORK/in.bin"
cp "$WORK/in.bin" "$D/Docs/in.bin"
check "a copied-in file reaches the server" until_true 60 same_file "$WORK/in.bin" "$SERVER_DIR/Docs/in.bin"

# Editor-style save: write a temporary file beside the original, rename it over the original.
printf 'line one\nline two\nline three\n' >"$WORK/notes.new"
cp "$WORK/notes.new" "$D/Docs/.notes.txt.swp1"
mv "$D/Docs/.notes.txt.swp1" "$D/Docs/notes.txt"
check "an editor-style save lands under the original name" until_true 60 same_file "$WORK/notes.new" "$SERVER_DIR/Docs/notes.txt"
check "no temporary name is left on the server" until_true 30 absent "$SERVER_DIR/Docs/.notes.txt.swp1"

# Rename, move, mkdir, delete.
mv "$D/Docs/in.bin" "$D/Docs/renamed.bin"
check "a rename reaches the server" until_true 60 same_file "$WORK/in.bin" "$SERVER_DIR/Docs/renamed.bin"
mkdir "$D/Docs/New Folder"
check "a new folder reaches the server" until_true 30 test -d "$SERVER_DIR/Docs/New Folder"
mv "$D/Docs/renamed.bin" "$D/Docs/Sub/moved.bin"
check "a move across folders reaches the server" until_true 60 same_file "$WORK/in.bin" "$SERVER_DIR/Docs/Sub/moved.bin"
check "the old name is gone after the move" until_true 30 absent "$SERVER_DIR/Docs/renamed.bin"
rm "$D/Docs/Sub/moved.bin"
check "a delete reaches the server" until_true 30 absent "$SERVER_DIR/Docs/Sub/moved.bin"
check "a read-only share refuses a delete" bash -c "! rm '$D/Archive/old.txt' 2>/dev/null"
check "the read-only file stays on the server" test -f "$SERVER_DIR/Archive/old.txt"

# A git repository cloned into the drive is clean inside it.
git init -q "$WORK/repo"
git -C "$WORK/repo" -c user.email=e2e@example.invalid -c user.name=e2e commit -q --allow-empty -m init
printf 'tracked\n' >"$WORK/repo/file.txt"
mkdir -p "$WORK/repo/src" && printf 'int main() { return 0; }\n' >"$WORK/repo/src/main.c"
git -C "$WORK/repo" add -A
git -C "$WORK/repo" -c user.email=e2e@example.invalid -c user.name=e2e commit -q -m files
check "git clone into the drive" git clone -q "$WORK/repo" "$D/Docs/repo"
check "git status is clean inside the drive" bash -c "out=\$(git -C '$D/Docs/repo' status --porcelain) && [ -z \"\$out\" ]"
check "the clone's files reach the server" until_true 90 same_file "$WORK/repo/src/main.c" "$SERVER_DIR/Docs/repo/src/main.c"

# Stop the GUI program as the session would: it leaves through its exit sequence.
stop_prog
check "stopping leaves no mount behind" test -z "$(mounted_here)"

# A restart (the headless runner this time) finds the cache: files read before are not fetched again.
before=$(journal_count /core/downloadfile)
check "the headless runner mounts the drive again" start_headless
D=$MNT
check "a cached file reads the same after the restart" bash -c "cmp -s '$D/Photos/pic.jpg' '$SERVER_DIR/Photos/pic.jpg'"
check "the restart downloads nothing again" test "$(journal_count /core/downloadfile)" -eq "$before"

# The administrator's message, then a block: the program ends and unmounts on its own.
client_id=$(sqlite3 "$APPDATA/CorvanDrive/data/corvandrive.db" \
  "select VALUE from CONFIG where KEY='config' and NAME='RMC_CLIENT_ID'")
check "the client has an identity" test -n "$client_id"
curl -s -d "client_id=$client_id&rid=1&command_id=10000&message=Hello+from+the+admin" "$URL/__control/rmc" >/dev/null
check "the admin message is acknowledged" until_true 30 bash -c "[ \$(curl -s '$URL/__control/journal?path=/core/ackrmccommands' | grep -o '\"seq\"' | wc -l) -ge 1 ]"
check "the admin message is reported" until_true 10 grep -q "Hello from the admin" "$WORK/prog.out"
curl -s -d "client_id=$client_id&rid=2&command_id=10002&message=Blocked+by+the+admin" "$URL/__control/rmc" >/dev/null
check "a block ends the program" until_true 60 bash -c "! kill -0 $PROG_PID 2>/dev/null"
PROG_PID=""
check "a block leaves no mount behind" test -z "$(mounted_here)"

# A wipe while running: the program removes the account's cached files and ends; the server
# keeps its files.
check "the headless runner mounts the drive for the wipe" start_headless
D=$MNT
check "a file is read into the cache" bash -c "cmp -s '$D/Photos/pic.jpg' '$SERVER_DIR/Photos/pic.jpg'"
copy=$(find "$APPDATA/CorvanDrive/data" -path '*Photos/pic.jpg' -not -path '*corvantmp*' | head -n 1)
check "the cache holds the copy" test -n "$copy"
curl -s -d "client_id=$client_id&rid=3&command_id=10001&message=Wiped+by+the+admin" "$URL/__control/rmc" >/dev/null
check "a wipe ends the program" until_true 60 bash -c "! kill -0 $PROG_PID 2>/dev/null"
PROG_PID=""
check "a wipe removes the cached copy" absent "$copy"
check "a wipe leaves the server's file" test -f "$SERVER_DIR/Photos/pic.jpg"
check "a wipe leaves no mount behind" test -z "$(mounted_here)"
