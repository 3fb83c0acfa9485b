#!/usr/bin/env bash
# Runs a command many times at once beside the CPU load of tests/cpu_load.sh,
# for soaking a timing-sensitive test by hand (not run by CI):
#   tests/soak.sh RUNS JOBS COMMAND [ARGS...]
#   tests/soak.sh 50 8 build/tests/line_fakemodem_test --gtest_filter='FakeModemCall.*'
# Each run's output goes to SOAK_DIR (default: a new directory under /tmp) as
# run<N>.log; the runs that failed are listed, and the exit status is 1 when
# any did.  SOAK_LOAD=0 runs without the load.
set -euo pipefail
if (($# < 3)); then
  sed -n '2,9p' "$0" >&2
  exit 2
fi
runs=$1 jobs=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
out=${SOAK_DIR:-$(mktemp -d /tmp/soak.XXXXXX)}
mkdir -p "$out"
load=
if [ "${SOAK_LOAD:-1}" != 0 ]; then
  "$here/cpu_load.sh" 86400 2>/dev/null &
  load=$!
fi
trap '[ -n "$load" ] && kill "$load" 2>/dev/null; true' EXIT
export SOAK_OUT=$out
seq 1 "$runs" | xargs -P "$jobs" -I{} bash -c \
  '"$@" >"$SOAK_OUT/run{}.log" 2>&1; echo $? >"$SOAK_OUT/run{}.rc"' soak "$@" || true
failed=0
for ((i = 1; i <= runs; ++i)); do
  if [ "$(cat "$out/run$i.rc" 2>/dev/null)" != 0 ]; then
    echo "failed: $out/run$i.log"
    failed=$((failed + 1))
  fi
done
echo "soak: $failed of $runs runs failed ($out)"
((failed == 0))
