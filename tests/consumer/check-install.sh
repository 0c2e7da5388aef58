#!/usr/bin/env bash
# Installs the library in both kinds, shared and static, into scratch prefixes and builds and runs
# an outside program against each kind, through the CMake package and through pkg-config. The
# given build tree supplies one kind; a copy of the tree configured in BUILD_DIR/install-check
# (libraries only, rebuilt incrementally) supplies the other. Also checks the CMake package's
# version compatibility, the shared libraries' sonames, that they find what they need once
# installed, and that they export only the library's own API.
# Usage: check-install.sh BUILD_DIR SOURCE_DIR CONSUMER_SOURCE_DIR CXX VERSION
set -euo pipefail
build=$1 tree=$2 source=$3 cxx=$4 version=$5
jobs=${VEXLAR_JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
case $(cache BUILD_SHARED_LIBS) in
  OFF | FALSE | NO | 0) kind=static other=shared other_shared=ON ;;
  *) kind=shared other=static other_shared=OFF ;;
esac
declare -A trees=([$kind]=$build [$other]=$build/install-check/$other)
cmake -S "$tree" -B "${trees[$other]}" -DBUILD_SHARED_LIBS=$other_shared -DBUILD_TESTING=OFF \
  -DVEXLAR_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "${trees[$other]}" --target VexlarIO --parallel "$jobs" >/dev/null

# Three prefixes: each kind alone, and both side by side (the shared libraries are the default).
for prefix in shared static both; do
  for k in shared static; do
    if [[ $prefix == "$k" || $prefix == both ]]; then
      cmake --install "${trees[$k]}" --prefix "$work/$prefix" >/dev/null
    fi
  done
done
libdir() { dirname "$(find "$work/$1" -name 'libVexlarIO.*' | head -n 1)"; }

# run_consumer NAME PROGRAM KIND [LOADER_PATH]: a shared build must need libVexlarIO.so.* and a
# static one no VexlarIO library at all; it runs with LOADER_PATH as LD_LIBRARY_PATH, or without
# one, where only an RPATH can lead the loader to the libraries.
run_consumer() {
  local needed output
  needed=$(readelf -d "$2" | sed -n 's/.*NEEDED.*\[\(libVexlar.*\)\]/\1/p' | tr '\n' ' ')
  if [[ $3 == shared && $needed != *libVexlarIO.so.* ]] || [[ $3 == static && -n $needed ]]; then
    echo "$1: a $3 build needs '$needed'"
    exit 1
  fi
  output=$(LD_LIBRARY_PATH=${4:-} "$2")
  [[ $output == "consumer: ok, VexlarIO $version" ]] || { echo "$1: '$output'"; exit 1; }
  echo "$1: $output"
}

# The CMake package: the default kind from both prefixes, the static one on request, and the static
# one as the only kind installed. CMake's RPATH leads a program in its build tree to the shared
# libraries.
for case in "both shared" "both static -DVexlarIO_USE_STATIC_LIBS=ON" "static static"; do
  read -r prefix k flag <<<"$case"
  dir=$work/cmake-$prefix-$k
  cmake -S "$source" -B "$dir" -DCMAKE_PREFIX_PATH="$work/$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    ${flag:+"$flag"} >/dev/null
  cmake --build "$dir" >/dev/null
  run_consumer "find_package, $prefix installed, $k" "$dir/consumer" "$k"
done
# Asking for the static kind where only the shared one is installed fails at configure time.
if cmake -S "$source" -B "$work/cmake-shared-static" -DCMAKE_PREFIX_PATH="$work/shared" \
  -DCMAKE_CXX_COMPILER="$cxx" -DVexlarIO_USE_STATIC_LIBS=ON >/dev/null 2>&1; then
  echo "find_package found static libraries in a prefix holding only the shared ones"
  exit 1
fi

# pkg-config: the shared libraries, found through LD_LIBRARY_PATH or through an RPATH, and with
# --static the archives and their private dependencies.
for case in "both shared path" "both shared rpath" "static static none --static"; do
  read -r prefix k loader flag <<<"$case"
  program=$work/pkgconfig-$prefix-$k-$loader
  lib=$(libdir "$prefix")
  # shellcheck disable=SC2046  # pkg-config prints separate words on purpose
  "$cxx" -std=c++17 "$source/main.cpp" -o "$program" \
    $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config ${flag:-} --cflags --libs vexlario) \
    $([[ $loader == rpath ]] && echo "-Wl,-rpath,$lib")
  run_consumer "pkg-config, $prefix installed, $k, $loader" "$program" "$k" \
    "$([[ $loader == path ]] && echo "$lib")"
done

# While the major version is 0, only the same minor version is compatible.
IFS=. read -r major minor patch <<<"$version"
if ((major == 0)); then
  accepted="$major.$minor;$version"
  refused="$major.$((minor + 1));$((major + 1)).0;$major.$minor.$((patch + 1))"
  ((minor > 0)) && refused+=";$major.$((minor - 1))"
else
  accepted="$major;$major.$minor;$version"
  refused="$((major + 1));$major.$((minor + 1))"
fi
cmake -S "$source/version" -B "$work/version" -DCMAKE_PREFIX_PATH="$work/both" \
  -DCMAKE_CXX_COMPILER="$cxx" -DVEXLAR_ACCEPTED="$accepted" -DVEXLAR_REFUSED="$refused" |
  grep -F accepted

shared_lib=$(libdir both)
soversion=$([[ $major == 0 ]] && echo "$major.$minor" || echo "$major")
for lib in VexlarCore VexlarIO; do
  soname=$(readelf -d "$shared_lib/lib$lib.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [[ $soname == "lib$lib.so.$soversion" ]] || { echo "lib$lib: soname '$soname'"; exit 1; }
  # The loader finds what an installed library needs without any search path of the program's.
  missing=$(env -u LD_LIBRARY_PATH ldd "$shared_lib/lib$lib.so" | grep 'not found' || true)
  [[ -z $missing ]] || { echo "lib$lib, installed, does not find:"; echo "$missing"; exit 1; }
  # Every exported function is the library's own, or an instance of a standard or Boost template,
  # which those headers give default visibility.
  foreign=$(nm -DC --defined-only "$shared_lib/lib$lib.so" | awk '$2 == "T" || $2 == "W"' |
    grep -v -E ' ((non-)?virtual thunk to )?(Vexlar|boost|std|__gnu_cxx)::' || true)
  [[ -z $foreign ]] || { echo "lib$lib exports more than its API:"; echo "$foreign"; exit 1; }
done
echo "install check: ok"
