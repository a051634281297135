#!/usr/bin/env bash
# install_layout.sh CMAKE BUILD_DIR VERSION
set -uo pipefail
CMAKE=$1
BUILD=$2
VERSION=$3
STAGE=$(mktemp -d /tmp/corvan-install.XXXXXX)
trap 'rm -rf "$STAGE"' EXIT
FAILED=0
check() { # check "what" command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; FAILED=$((FAILED + 1)); fi
}

if ! DESTDIR="$STAGE" "$CMAKE" --install "$BUILD" --prefix /usr >"$STAGE.log" 2>&1; then
  cat "$STAGE.log"
  rm -f "$STAGE.log"
  echo "FAIL: cmake --install"
  exit 1
fi
rm -f "$STAGE.log"
R=$STAGE/usr

for f in bin/CorvanDrive bin/corvandrive-headless \
  share/applications/corvandrive.desktop \
  share/icons/hicolor/scalable/apps/corvandrive.svg \
  share/man/man1/CorvanDrive.1.gz share/man/man1/corvandrive.1.gz share/man/man1/corvandrive-headless.1.gz \
  share/bash-completion/completions/corvandrive-headless \
  lib/systemd/user/corvandrive-headless.service \
  share/doc/corvandrive/copyright share/doc/corvandrive/changelog.gz; do
  check "installed $f" test -s "$R/$f"
done
for s in 16 22 24 32 48 64 128 256; do
  check "icon ${s}x${s} is a ${s}x${s} PNG" \
    bash -c "file '$R/share/icons/hicolor/${s}x${s}/apps/corvandrive.png' | grep -q 'PNG image data, $s x $s'"
done
check "programs are executable" test -x "$R/bin/CorvanDrive" -a -x "$R/bin/corvandrive-headless"

check "desktop entry is valid" desktop-file-validate "$R/share/applications/corvandrive.desktop"
check "desktop entry starts the installed program" grep -qx 'Exec=CorvanDrive' "$R/share/applications/corvandrive.desktop"
check "desktop entry names the installed icon" grep -qx 'Icon=corvandrive' "$R/share/applications/corvandrive.desktop"

for page in CorvanDrive corvandrive corvandrive-headless; do
  out=$(MANWIDTH=80 man -l "$R/share/man/man1/$page.1.gz" 2>"$STAGE/man.err")
  check "man page $page renders with its exit statuses" grep -q "EXIT STATUS" <<<"$out"
  check "man page $page carries version $VERSION" grep -q "CorvanDrive $VERSION" <<<"$out"
  check "man page $page renders without warnings" test ! -s "$STAGE/man.err"
done

unit=$R/lib/systemd/user/corvandrive-headless.service
check "unit is Type=notify" grep -qx 'Type=notify' "$unit"
check "unit starts the installed runner" grep -qx 'ExecStart=/usr/bin/corvandrive-headless' "$unit"
check "unit gives the queue time before it is killed" grep -qx 'TimeoutStopSec=180' "$unit"
check "unit is enabled for the login session" grep -qx 'WantedBy=default.target' "$unit"

comp=$R/share/bash-completion/completions/corvandrive-headless
check "completion parses" bash -n "$comp"
complete_words() { # complete_words WORD... -> the completions of the last word
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _corvandrive_headless; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$comp" "$@"
}
commands=$(complete_words corvandrive-headless st | tr '\n' ' ')
check "completion offers the commands" test "$commands" = "status stop "
check "completion offers --json after status" test "$(complete_words corvandrive-headless status --j)" = "--json"
check "completion offers the log levels" test "$(complete_words corvandrive-headless --log-level de)" = "debug"

# Every option --help names is documented in the man page and offered by the completion.
help_options=$("$R/bin/corvandrive-headless" --help 2>&1 | grep -oE '(^|[^[:alnum:]-])--[a-z][a-z-]*' | grep -oE -- '--[a-z-]+' | sort -u)
check "--help names options (${help_options//$'\n'/ })" test "$(wc -l <<<"$help_options")" -ge 10
man_text=$(LC_ALL=C MANWIDTH=200 man -l "$R/share/man/man1/corvandrive-headless.1.gz" 2>/dev/null)
all_completions=$( (complete_words corvandrive-headless -; complete_words corvandrive-headless --configure -; complete_words corvandrive-headless status -) | sort -u)
for opt in $help_options; do
  check "man page documents $opt" grep -qE -- "(^|[^[:alnum:]-])$opt([^[:alnum:]-]|\$)" <<<"$man_text"
  check "completion offers $opt" grep -qx -- "$opt" <<<"$all_completions"
done

check "installed runner prints the project version" \
  test "$("$R/bin/corvandrive-headless" --version)" = "corvandrive-headless $VERSION"
# A machine without a desktop need not have the GUI toolkit, and the runner of the user service
# should not carry it in memory: it needs neither wxWidgets nor GTK, X11 or cairo.
gui_libs=$(ldd "$R/bin/corvandrive-headless" | grep -E 'libwx_|libgtk|libgdk|libX11|libcairo|libpango' || true)
check "installed runner needs no GUI toolkit${gui_libs:+ (needs: $(echo $gui_libs | tr -s ' '))}" test -z "$gui_libs"
check "installed GUI program prints the project version without a display" \
  test "$(env -u DISPLAY -u WAYLAND_DISPLAY "$R/bin/CorvanDrive" --version)" = "CorvanDrive $VERSION"
nodisplay=$(env -u DISPLAY -u WAYLAND_DISPLAY "$R/bin/CorvanDrive" 2>&1)
check "GUI program without a display points to corvandrive-headless" grep -q "use corvandrive-headless" <<<"$nodisplay"

echo "$FAILED failed"
[ "$FAILED" -eq 0 ]
