#!/usr/bin/env bash
# The armhf build and its unit and HTTP tests under qemu-user:
#   tests/armhf/run.sh <build dir> [ctest arguments...]   every unit and HTTP test
#   tests/armhf/run.sh <build dir> --http                 the console and a fixed set of
#                                                          its HTTP tests (what CI runs)
# Cross-builds the tree with Debian's armhf toolchain (packaging/armhf-toolchain.cmake),
# registers qemu-arm for ARM programs with binfmt_misc for the duration of the
# run (the HTTP tests start the armhf console as a child), runs the tests, and
# removes the registration on every way out.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$1; shift
jobs=${JOBS:-$(nproc)}
targets=()
if [ "${1:-}" = --http ]; then
  shift
  targets=(--target tarnvel http_tests)
fi

start=$(date +%s)
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$src/packaging/armhf-toolchain.cmake" >/dev/null
cmake --build "$build" -j "$jobs" "${targets[@]}"
echo "armhf build: $(( $(date +%s) - start )) s"

binfmt=/proc/sys/fs/binfmt_misc
name=tarnvel-qemu-arm
mounted=""
cleanup() {
  [ -e "$binfmt/$name" ] && echo -1 > "$binfmt/$name"
  [ -n "$mounted" ] && umount "$binfmt"
  return 0
}
trap cleanup EXIT
if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
  mounted=1
fi
[ -e "$binfmt/$name" ] && echo -1 > "$binfmt/$name"
# ELF 32-bit little-endian ARM executables; F: qemu is opened now, so it works
# from any folder and mount namespace.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
echo ":$name:M::$magic:$mask:/usr/bin/qemu-arm-static:F" > "$binfmt/register"

# What qemu-user cannot stand in for (each runs natively on the build machine
# and on a real board):
#  - posix_spawn's report of a program that cannot start: qemu runs the vfork
#    child as a fork, so the parent sees "exit status 127", not ENOENT
#    (Runner.CaptureModesAndErrors, WgStatusTest.JournalAndItsFailure);
#  - generic netlink sockets, which qemu-user does not translate: the
#    WireGuard control client still lists the userspace devices, but every
#    listing names the kernel side as left out, which these tests check is
#    empty (WireGuardGoTest.ListsPeersWithHandshakeAndCounters,
#    WireGuardGoTest.AHungDeviceHidesNoOther,
#    WireGuardGoTest.ADeviceWithTheLargestConfigurationsPeersIsListed);
#  - signal dispositions: qemu catches every signal itself, so a test cannot
#    tell when the program's own handler is in place
#    (CleanupExitTest.ASecondSignalDuringCleanUpChangesNothing);
#  - the server's sub-second idle and header deadlines (BoundedServerTest.*):
#    under qemu-user a connection is not closed at its deadline, although a
#    non-blocking read and poll with a time limit behave there as natively on
#    their own; on the emulated board's ARM kernel (make test-board) an
#    idle connection and a slow header are closed at their deadlines, so this
#    is qemu-user's, not the program's;
#  - children of an emulated parent under a time limit: an ARM child's start
#    alone takes longer than the tests' 50-100 ms limits, and the group kill
#    of a hung child was not seen to end it (Runner.EveryRunnerHonoursItsLimit,
#    RunOSCommands.AHungLineIsKilledAtItsLimitAndTheNextOneRuns,
#    RunOSCommands.TheLinesShareOneDeadlineAndStopWhenCancelled,
#    Shutdown.AHungPreDownIsCutShortAndTheDnsIsRestored); on the emulated
#    board a command past its limit is killed and the start goes on.
# These tests carry a ctest label ending in "unemulated" (tests/CMakeLists.txt
# lists them), and the HTTP tests CI runs here the label "http-armhf-ci".
start=$(date +%s)
if ((${#targets[@]})); then
  # Access, protection, routes, peers, downloads and assets: the pages that run
  # no host command under a time limit (see above), so none waits on the
  # emulator. They run in one process: every start of one is slow under qemu.
  http=$(cd "$build" && ctest -N -L '^http-armhf-ci$' | sed -n 's/^ *Test *#[0-9]*: //p' | paste -sd:)
  [ -n "$http" ] || { echo "no test carries the label http-armhf-ci"; exit 1; }
  # One shard per core: each is one process, as above, and they run side by side.
  shards=$(nproc)
  pids=()
  for ((i = 0; i < shards; i++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
      timeout 900 "$build/tests/http_tests" --gtest_brief=1 --gtest_filter="$http" &
    pids+=($!)
  done
  failed=0
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  ((failed == 0)) || { echo "armhf HTTP tests failed"; exit 1; }
else
  (cd "$build" && ctest --output-on-failure -j "$jobs" -LE unemulated "$@")
fi
echo "armhf tests under qemu-user: $(( $(date +%s) - start )) s"
