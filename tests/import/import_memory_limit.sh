#!/usr/bin/env bash
# quellix --threads 16 import of a 33 MB file under address-space limits
# from 120 to 240 MB, where some allocation fails somewhere on most tries
# (a piece of the data reader on a few of the hundred): every
# try ends, with the image written or with "out of memory" and exit 1,
# rather than hanging. An image file that cannot be written under the limit
# ends it too (exit 2, "cannot write"). Plain builds only: the sanitizers
# reserve address space far beyond these limits.
# Usage: import_memory_limit.sh QUELLIX_TOOL
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/big.msa" <<'PY'
import random, sys
random.seed(19)
points = 3_400_000
with open(sys.argv[1], "w") as out:
    out.write("#FORMAT      : EMSA/MAS Spectral Data File\n#VERSION     : 1.0\n"
              "#TITLE       : memory limit\n#NPOINTS     : %d\n#NCOLUMNS    : 1\n"
              "#XUNITS      : eV\n#YUNITS      : counts\n#DATATYPE    : Y\n"
              "#XPERCHAN    : 10.0\n#OFFSET      : 0.0\n#SIGNALTYPE  : EDS\n"
              "#SPECTRUM    : Spectral Data Starts Here\n" % points)
    out.write("".join("%d.5,\n" % random.randrange(100000) for _ in range(points)))
    out.write("#ENDOFDATA   : \n")
PY

failed=0
declare -A ends
for limit_mb in $(seq 120 5 240); do
  for try in 1 2 3 4; do
    rm -f "$work/out.json"
    (ulimit -v $((limit_mb * 1024)) && exec timeout 30 "$tool" --threads 16 import "$work/big.msa" \
      -o "$work/out.json") >"$work/stdout" 2>"$work/stderr"
    rc=$?
    error=$(head -c 300 "$work/stderr")
    error=${error//$work\//}
    case $rc in
      0) ends[written]=$((${ends[written]:-0} + 1)) ;;
      1)
        if [[ $error == *"out of memory"* ]]; then
          ends[$error]=$((${ends[$error]:-0} + 1))
        else
          echo "limit ${limit_mb} MB, try $try: exit 1 without \"out of memory\": $error" >&2
          failed=1
        fi ;;
      2) if [[ $error == *"cannot write"* ]]; then
           ends[$error]=$((${ends[$error]:-0} + 1))
         else
           echo "limit ${limit_mb} MB, try $try: exit 2: $error" >&2
           failed=1
         fi ;;
      124|137) echo "limit ${limit_mb} MB, try $try: still running after 30 s" >&2; failed=1 ;;
      *) echo "limit ${limit_mb} MB, try $try: exit $rc: $error" >&2; failed=1 ;;
    esac
  done
done
for end in "${!ends[@]}"; do echo "$end: ${ends[$end]}"; done
exit $failed
