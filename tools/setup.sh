#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

# What the module and the tool need, and nothing more (tools/quickstart.sh).
packages=(cmake ninja-build g++ pkg-config libffi-dev libcli11-dev nlohmann-json3-dev libsqlite3-dev
  libeigen3-dev libpq-dev)
# Extra package sets, by name: "tests" for the test suites, benchmarks,
# fuzzing (clang), the build's checks (clang-format 14, python3), the DM
# file interop test (HyperSpy) and the history's throwaway PostgreSQL
# servers (the server and libpq); "windows" for the cross build and Wine;
# "python" for the Python package and its tests.
for extra in "$@"; do
  case "$extra" in
    tests) packages+=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
                      clang-format python3 python3-hyperspy chromium poppler-utils postgresql
                      libpq-dev) ;;
    windows) packages+=(g++-mingw-w64-i686 wine wine32:i386) ;;
    python) packages+=(pybind11-dev python3-dev python3-numpy python3-pytest python3-hyperspy
                       python3-venv python3-pip python3-setuptools python3-wheel mypy
                       python3-pandas) ;;
    *) echo "setup.sh: unknown package set '$extra'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
for p in "${missing[@]}"; do
  if [[ "$p" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
done
echo "setup.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=300 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
