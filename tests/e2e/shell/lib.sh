# Shared steps of the end-to-end tests: each test runs the built programs the way a user does
# (corvan-devserver, corvandrive-headless --configure, CorvanDrive -s or the headless runner)
# in its own temporary folders, and everything it starts is stopped by the EXIT trap. The steps
# themselves are the harness's (scripts/lib/harness.sh), shared with the fault suite, the
# benchmarks and the demo.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/harness.sh"

harness_init_temp e2e "${1:?usage: $0 <bin folder>}"
export CORVANDRIVE_CHECK_INTERVAL_MS=${CORVANDRIVE_CHECK_INTERVAL_MS:-500}
export CORVANDRIVE_EXIT_WAIT_S=${CORVANDRIVE_EXIT_WAIT_S:-60}

cleanup() { end_of_test $? 10 40; }
trap cleanup EXIT

start_gui() { start_drive "$BIN/CorvanDrive" -s; }
start_headless() { start_drive; }

absent() { [ ! -e "$1" ]; }
journal_count() { # journal_count PATH: how many requests the server saw for PATH
  curl -s "$URL/__control/journal?path=$1" | grep -o '"seq"' | wc -l
}
