#!/usr/bin/env bash
# The Windows build: DMQuellix.dll for 32-bit Windows, cross-built with
# mingw-w64, its export and import tables checked, and the test suite run
# under 32-bit Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh tests windows

build=build-win32
jobs=$(nproc)
objdump=i686-w64-mingw32-objdump

echo "== Windows cross build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo --no-warn-unused-cli \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
cmake --build "$build" -j "$jobs"

echo "== DMQuellix.dll: exports and imports"
dll=$build/bin/DMQuellix.dll
table=$("$objdump" -p "$dll")
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' <<<"$table" |
  sort)
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$table" | sort -f)
expected_exports=$(printf '%s\n' DMPlugIn_GetVersion DMPlugIn_Link_2 PlugInCleanup PlugInRun \
  PlugInShutdown PlugInStartup | sort)
expected_imports=$(printf '%s\n' KERNEL32.dll msvcrt.dll | sort -f)
echo "exports:" $exports
echo "imports:" $imports
if [ "$exports" != "$expected_exports" ]; then
  echo "windows.sh: $dll must export exactly: $(echo $expected_exports)" >&2
  exit 1
fi
if [ "$imports" != "$expected_imports" ]; then
  echo "windows.sh: $dll must import only: $(echo $expected_imports)" >&2
  exit 1
fi

echo "== Linux reference for the figures"
# What the Linux build makes of the bundled spectra; the Windows build must
# make the same (compared below).
linux=${QUELLIX_LINUX_BUILD:-build}  # the plain build of tools/test.sh
cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLIX_TESTS=ON >/dev/null
cmake --build "$linux" -j "$jobs" --target DMQuellix quellix_cross_check
"$linux/bin/quellix_cross_check" "$build/cross-check/linux" >/dev/null

echo "== Windows tests under Wine"
# The same prefix and settings as the emulator line of cmake/mingw-i686.cmake.
export WINEPREFIX=$PWD/$build/wineprefix WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
stop_wine  # a server left over from an interrupted run
trap stop_wine EXIT
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
# A persistent server, and Wine's service processes started here with their
# output away from any pipe: started by the first test instead, they would
# hold CTest's output pipe open and CTest would wait for them.
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >"$build/wine-start.log" 2>&1
ctest --test-dir "$build" -j "$jobs" --output-on-failure </dev/null

echo "== Same figures on Windows as on Linux"
wine "$build/bin/quellix_cross_check.exe" "$build/cross-check/windows" </dev/null >/dev/null
linux_out=$build/cross-check/linux
windows_out=$build/cross-check/windows
# Everything byte for byte, but the fitted curves: the C libraries' pow, exp
# and log differ in the last bits (glibc, msvcrt), which the fit's search
# carries to about 1e-12; those agree to 1e-9 of each value.
fit='*-gaussian-fit.txt'
if ! diff -r -x "$fit" "$linux_out" "$windows_out" >"$build/cross-check.diff"; then
  head -n 40 "$build/cross-check.diff" >&2
  echo "windows.sh: the Windows build's results differ from the Linux build's" >&2
  exit 1
fi
for linux_fit in "$linux_out"/$fit; do
  name=${linux_fit##*/}
  if ! paste -d ' ' "$linux_fit" "$windows_out/$name" | awk '
      { a = $1 + 0; b = $2 + 0; d = a > b ? a - b : b - a; m = a < 0 ? -a : a
        if (NF != 2 || d > 1e-9 * m) { print "line " NR ": " $0; bad = 1 } }
      END { exit bad }' >&2; then
    echo "windows.sh: $name differs between the Linux and the Windows build" >&2
    exit 1
  fi
done
echo "$(ls "$windows_out" | wc -l) result files alike"
