#!/bin/bash
# A write ended by a signal (SIGINT, SIGTERM, SIGHUP, SIGKILL) leaves the
# target as it was and no temporary file beside it, with unnamed temporary
# files and with named ones (the way of a file system without unnamed files,
# where SIGKILL cannot be caught and is left out).
#
# usage: interrupted_writes.sh QUELLIX
set -u
tool=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/quellix-signals-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/in" "$work/out"
# Each command is a job of its own, so that SIGINT is not ignored in it as
# in a background command of a script.
set -m

# 20 million channels: on one thread the CSV image takes about a second to
# write, long past the moment the test sees the output open.
{
  printf '#FORMAT      : EMSA/MAS Spectral Data File\n#VERSION     : 1.0\n'
  printf '#NPOINTS     : 20000000\n#NCOLUMNS    : 1\n#DATATYPE    : Y\n'
  printf '#XPERCHAN    : 10.0\n#OFFSET      : 0.0\n#SPECTRUM    :\n'
  seq 1 20000000
  printf '#ENDOFDATA   :\n'
} >"$work/in/big.msa"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Whether process $1 holds a file of the output folder open.
writing() {
  [ -n "$(find "/proc/$1/fd" -lname "$work/out/*" 2>/dev/null | head -n 1)" ]
}

for temporary in unnamed named; do
  for signal in INT TERM HUP KILL; do
    [ "$temporary" = named ] && [ "$signal" = KILL ] && continue
    case=" ($temporary temporary file, SIG$signal)"
    printf 'the file as it was\n' >"$work/out/image.csv"
    if [ "$temporary" = named ]; then
      QUELLIX_NAMED_TEMPORARY_FILES=1 "$tool" --threads 1 import "$work/in/big.msa" \
        -o "$work/out/image.csv" 2>"$work/stderr" &
    else
      "$tool" --threads 1 import "$work/in/big.msa" -o "$work/out/image.csv" 2>"$work/stderr" &
    fi
    pid=$!
    for _ in $(seq 6000); do
      writing "$pid" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.01
    done
    if ! writing "$pid"; then
      wait "$pid"
      fail "the command ended (status $?) before it was seen writing$case: $(cat "$work/stderr")"
      continue
    fi
    kill -s "$signal" "$pid"
    { wait "$pid"; } 2>/dev/null
    status=$?
    expected=$((128 + $(kill -l "$signal")))
    [ "$status" -eq "$expected" ] || fail "exit status $status, not $expected$case"
    [ "$(cat "$work/out/image.csv")" = "the file as it was" ] || fail "the target changed$case"
    left=$(ls -A "$work/out")
    [ "$left" = image.csv ] || fail "the output folder holds: $(echo $left)$case"
    rm -f "$work/out"/.image.csv.tmp-*
  done
done
[ "$failures" -eq 0 ] && echo "every interrupted write left the target as it was and nothing else"
exit $((failures > 0))
