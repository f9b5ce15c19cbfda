#!/usr/bin/env bash
# Runs the unit and HTTP tests of a ThreadSanitizer build (see `make test-tsan`)
# and fails when any process, the console the HTTP tests start included, wrote
# a race report. Reports are kept in BUILD/tsan/.
#   tsan_run.sh BUILD [JOBS]
set -euo pipefail
build=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}
reports="$build/tsan"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 history_size=4"
# Left out, each for a property of the instrumented build, not of the code:
# - the tests that end the console with a signal and wait for it to exit
#   (StartupTest, CleanupExitTest, the hung PreDown at shutdown, the foreign
#   interface left alone at the console's end, the 10,000-peer console
#   stopped and started again).
#   ThreadSanitizer runs a signal handler only when the receiving thread next
#   leaves a call it intercepts; the console's handlers are SA_RESTART, so a
#   signal that lands on the thread waiting in accept() is never handled and
#   the test waits out its limit;
# - the deepest template nesting on a 256 KiB thread stack: instrumented
#   frames are several times larger, so the stack overflows before the
#   nesting limit is reached;
# - a hung hook line cut at a 100 ms limit with the next line still run: the
#   next line is an instrumented program whose start alone can take longer
#   than that under ThreadSanitizer on a loaded machine.
skip='^(StartupTest\.|CleanupExitTest\.|Shutdown\.AHungPreDownIsCutShortAndTheDnsIsRestored$'
skip+='|NetworkPage\.AnInterfaceTheConsoleDidNotMakeIsShownAndLeftAlone$|Sizes\.TenThousandPeersStartAndKeepTheirNinetyDays$'
skip+='|TemplateErrors\.DeepNestingFitsASmallThreadStack$'
skip+='|RunOSCommands\.AHungLineIsKilledAtItsLimitAndTheNextOneRuns$)'
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" -L '^(unit|http)' -E "$skip") || status=$?
if compgen -G "$reports/report*" >/dev/null; then
  echo "ThreadSanitizer reports:"
  for f in "$reports"/report*; do echo "== $f"; sed -n '1,60p' "$f"; done
  status=1
fi
exit "$status"
