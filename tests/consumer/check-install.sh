#!/usr/bin/env bash
# Installs a built tree into a scratch prefix, then builds and runs an outside program against it
# twice: through the CMake package and through pkg-config. Also checks the libraries' sonames and
# that they export only the library's own API.
# Usage: check-install.sh BUILD_DIR CONSUMER_SOURCE_DIR CXX
set -euo pipefail
build=$1 source=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libVexlarIO.so' | head -n 1)")

cmake -S "$source" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cmake/consumer"

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046  # pkg-config prints separate words on purpose
"$cxx" -std=c++17 "$source/main.cpp" -o "$work/pkgconfig-consumer" $(pkg-config --cflags --libs vexlario)
LD_LIBRARY_PATH=$libdir "$work/pkgconfig-consumer"

for lib in VexlarCore VexlarIO; do
  soname=$(readelf -d "$libdir/lib$lib.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [[ $soname == "lib$lib.so.0" ]] || { echo "lib$lib: soname '$soname'"; exit 1; }
  # Every exported function is the library's own, or an instance of a standard or Boost template,
  # which those headers give default visibility.
  foreign=$(nm -DC --defined-only "$libdir/lib$lib.so" | awk '$2 == "T" || $2 == "W"' |
    grep -v -E ' ((non-)?virtual thunk to )?(Vexlar|boost|std|__gnu_cxx)::' || true)
  [[ -z $foreign ]] || { echo "lib$lib exports more than its API:"; echo "$foreign"; exit 1; }
done
echo "install check: ok"
