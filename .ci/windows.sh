#!/usr/bin/env bash
# The Windows leg of CI: cross-build ts188.dll, ts188.exe and the tests with
# mingw-w64 (posix threads) and run the suite under Wine, except the tests
# that need Linux peers (label interop).
#
#   bash .ci/windows.sh [build-dir]      (default: build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win}
start=$(date +%s)
stamp() { echo "== windows: $* ($(($(date +%s) - start)) s)"; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

stamp "installing packages"
# wine and wine64 without recommends: about 1.1 GB with the cross compiler
# instead of several with fonts, sound and 32-bit parts.
if ! dpkg -s g++-mingw-w64-x86-64-posix wine wine64 googletest llvm lld clang python3 \
    >/dev/null 2>&1; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends \
    g++-mingw-w64-x86-64-posix wine wine64 googletest llvm lld clang python3 \
    cmake ninja-build >/dev/null
fi

# A Wine prefix of our own under a temporary folder, no display, no logging.
wine_tmp=$(mktemp -d)
export WINEPREFIX="$wine_tmp/prefix"
export WINEDEBUG=-all
export WINEARCH=win64
# No prompts to install Mono or Gecko while the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

server_started=""
cleanup() {
  if [ -n "$server_started" ]; then wineserver -k >/dev/null 2>&1 || true; fi
  rm -rf "$wine_tmp"
}
trap cleanup EXIT

stamp "starting wineserver"
mkdir -p "$WINEPREFIX"  # the server works inside it; the first wine run fills it
# A persistent server with its standard streams off ctest's pipes: a server
# started by the first test would hold the pipe open and make every test wait
# for it to exit.
wineserver -p </dev/null >/dev/null 2>&1
server_started=1
wine cmd /c exit </dev/null >/dev/null 2>&1
stamp "wine prefix ready"

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -G Ninja -DTS188_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR=wine >/dev/null
cmake --build "$build" -j "$jobs"
stamp "built"

status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE interop || status=$?
if [ "$status" -ne 0 ]; then
  # Wine's own view of the failures (exceptions, loader errors), which
  # WINEDEBUG=-all hid; the leg fails either way.
  stamp "failures again, with Wine's error messages"
  WINEDEBUG=err+all,+seh ctest --test-dir "$build" --output-on-failure --rerun-failed || true
  exit "$status"
fi
stamp "tests done"

wineserver -k >/dev/null 2>&1 || true
server_started=""
stamp "done"
