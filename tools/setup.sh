#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libffi-dev
          libcli11-dev nlohmann-json3-dev libsqlite3-dev clang libclang-rt-14-dev python3 python3-hyperspy)
# Extra package sets, by name: "windows" for the cross build and Wine,
# "python" for the Python package and its tests.
for extra in "$@"; do
  case "$extra" in
    windows) packages+=(g++-mingw-w64-i686 wine wine32:i386) ;;
    python) packages+=(pybind11-dev python3-dev python3-numpy python3-pytest python3-hyperspy) ;;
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
