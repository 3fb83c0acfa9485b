#!/usr/bin/env bash
# A CPU load beside a test run, for soaking timing-sensitive tests by hand:
# twice as many busy processes as the machine has cores (or LOAD_FACTOR
# times), for SECONDS (default 600) or until stopped.  Not run by CI.
#   tests/cpu_load.sh [SECONDS] &
#   ... run the tests ...
#   kill %1        # stops the busy processes as well
set -euo pipefail
seconds=${1:-600}
factor=${LOAD_FACTOR:-2}
count=$(($(nproc) * factor))
pids=()
stop() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
}
trap stop EXIT
trap 'exit 0' INT TERM
for ((i = 0; i < count; ++i)); do
  # A bare shell loop: all user time, no memory, no system calls.
  bash -c 'while :; do :; done' &
  pids+=($!)
done
echo "cpu_load: $count busy processes for ${seconds}s" >&2
sleep "$seconds" &
wait $!
