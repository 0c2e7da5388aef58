#!/usr/bin/env bash
# Installs the library in both kinds, shared and static, into scratch prefixes and builds and runs
# an outside program against each kind, through the CMake package and through pkg-config. The
# given build tree supplies one kind; a copy of the tree configured in BUILD_DIR/install-check
# (libraries only, rebuilt incrementally) supplies the other. Also checks the CMake package's
# version compatibility, the shared libraries' sonames, that they find what they need once
# installed, and that they export only the library's own API; that every installed header compiles
# alone without a warning under strict flags, that an older standard than C++17 stops at once, and
# that the library's exceptions cross into programs built with either compiler.
# Usage: check-install.sh BUILD_DIR SOURCE_DIR CONSUMER_SOURCE_DIR CXX VERSION
set -euo pipefail
build=$1 tree=$2 source=$3 cxx=$4 version=$5
jobs=${VEXLAR_JOBS:-$(nproc)}
# Outside programs are built with both compilers, whichever one built the library.
compilers=(g++ clang++)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
case $(cache BUILD_SHARED_LIBS) in
  OFF | FALSE | NO | 0) kind=static other=shared other_shared=ON ;;
  *) kind=shared other=static other_shared=OFF ;;
esac
declare -A trees=([$kind]=$build [$other]=$build/install-check/$other)
# A copy configured for another compiler is made afresh: CMake would drop its whole cache,
# options included, to change the compiler.
other_cache=${trees[$other]}/CMakeCache.txt
if [[ -f $other_cache ]] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$other_cache"; then
  rm -rf "${trees[$other]}"
fi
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

# The CMake package: the default kind from both prefixes (with each compiler, neither told a
# standard: the package requires C++17), the static one on request, and the static one as the only
# kind installed. CMake's RPATH leads a program in its build tree to the shared libraries.
for case in "both shared g++" "both shared clang++" "both static $cxx -DVexlarIO_USE_STATIC_LIBS=ON" \
  "static static $cxx"; do
  read -r prefix k compiler flag <<<"$case"
  dir=$work/cmake-$prefix-$k-$compiler
  cmake -S "$source" -B "$dir" -DCMAKE_PREFIX_PATH="$work/$prefix" -DCMAKE_CXX_COMPILER="$compiler" \
    ${flag:+"$flag"} >/dev/null
  cmake --build "$dir" --parallel "$jobs" >/dev/null
  run_consumer "find_package, $prefix installed, $k, $compiler" "$dir/consumer" "$k"
  # Each exception type, thrown inside the library, caught here by each base, each tag read.
  output=$(GLOG_minloglevel=3 "$dir/exceptions") || { echo "$output"; echo "exceptions ($compiler, $k) failed"; exit 1; }
  echo "$output ($compiler, $k)"
done
# Asking for the static kind where only the shared one is installed fails at configure time.
if cmake -S "$source" -B "$work/cmake-shared-static" -DCMAKE_PREFIX_PATH="$work/shared" \
  -DCMAKE_CXX_COMPILER="$cxx" -DVexlarIO_USE_STATIC_LIBS=ON >/dev/null 2>&1; then
  echo "find_package found static libraries in a prefix holding only the shared ones"
  exit 1
fi

# The .pc files set no language standard: a later -std would downgrade a newer project's.
for package in vexlario vexlario-static; do
  cflags=$(PKG_CONFIG_PATH=$(libdir both)/pkgconfig pkg-config --cflags "$package")
  [[ $cflags != *-std=* ]] || { echo "$package.pc's Cflags set a standard: $cflags"; exit 1; }
done

# pkg-config: the shared libraries, found through LD_LIBRARY_PATH or through an RPATH; with
# --static the archives and their private dependencies where only they are installed; and
# vexlario-static, which names the archives by path, beside the shared libraries.
for case in "both shared path vexlario" "both shared rpath vexlario" \
  "static static none vexlario --static" "both static none vexlario-static"; do
  read -r prefix k loader package flag <<<"$case"
  program=$work/pkgconfig-$prefix-$k-$loader-$package
  lib=$(libdir "$prefix")
  # shellcheck disable=SC2046  # pkg-config prints separate words on purpose
  "$cxx" -std=c++17 "$source/main.cpp" -o "$program" \
    $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config ${flag:-} --cflags --libs "$package") \
    $([[ $loader == rpath ]] && echo "-Wl,-rpath,$lib")
  run_consumer "pkg-config $package, $prefix installed, $k, $loader" "$program" "$k" \
    "$([[ $loader == path ]] && echo "$lib")"
done

# Every installed header compiles alone, as a strict user compiles it, with the include root as a
# plain -I (as pkg-config gives it): each compiler, C++17 and C++20, not one diagnostic.
include=$work/both/include
strict="-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Werror"
mapfile -t headers < <(cd "$include" && find . -name '*.h' | sed 's|^\./||' | sort)
printf '%s\n' "${headers[@]}" | while read -r header; do
  for compiler in "${compilers[@]}"; do
    for standard in c++17 c++20; do echo "$compiler $standard $header"; done
  done
done | xargs -P "$jobs" -L 1 sh -c '
  out=$(echo "#include <$3>" | "$1" -std=$2 $0 -I"'"$include"'" -x c++ -fsyntax-only - 2>&1)
  [ -z "$out" ] || { echo "$3 alone, $1 -std=$2:"; echo "$out"; exit 1; }' "$strict" ||
  { echo "an installed header does not compile alone and cleanly"; exit 1; }
echo "headers alone: ${#headers[@]} headers compile cleanly with ${compilers[*]}, C++17 and C++20"

# The umbrella header reaches every installed header.
umbrella_reaches=$(echo "#include <VexlarIO/VexlarIO.h>" |
  "$cxx" -std=c++17 -I"$include" -x c++ -M - | tr ' \\' '\n\n' | sed -n "s|^$include/||p" | sort -u)
unreached=$(comm -23 <(printf '%s\n' "${headers[@]}") <(echo "$umbrella_reaches"))
[[ -z $unreached ]] || { echo "<VexlarIO/VexlarIO.h> does not include:"; echo "$unreached"; exit 1; }
echo "umbrella: <VexlarIO/VexlarIO.h> includes all ${#headers[@]} installed headers"
# ...and defines none of the names that loggers and test frameworks define for themselves.
defined=$(echo "#include <VexlarIO/VexlarIO.h>" | "$cxx" -std=c++17 -I"$include" -x c++ -E -dM - |
  awk '{sub(/\(.*/, "", $2); print $2}')
clashes=$(grep -x -E 'LOG|CHECK|CHECK_EQ|DCHECK|VLOG' <<<"$defined" || true)
[[ -z $clashes ]] || { echo "<VexlarIO/VexlarIO.h> defines: $clashes"; exit 1; }

# Under an older standard, each installed header stops at once with one message that names C++17
# (and the compiler's note that it stopped), from each compiler.
printf '%s\n' "${headers[@]}" | while read -r header; do
  for compiler in "${compilers[@]}"; do echo "$compiler $header"; done
done | xargs -P "$jobs" -L 1 sh -c '
  if out=$(echo "#include <$1>" | "$0" -std=c++14 -I"'"$include"'" -x c++ -fsyntax-only - 2>&1); then
    echo "$1, $0 -std=c++14: compiled"; exit 1
  fi
  errors=$(echo "$out" | grep "error:")
  case $(echo "$errors" | head -n 1) in
    *"VexlarIO needs C++17 or later"*) ;;
    *) echo "$1, $0 -std=c++14: not stopped at the standard check:"; echo "$out"; exit 1 ;;
  esac
  if echo "$errors" | grep -v -q "C++17"; then
    echo "$1, $0 -std=c++14: more than the standard check:"; echo "$out"; exit 1
  fi' || { echo "a header does not stop at the standard check under C++14"; exit 1; }
echo "C++14: each header stops at the standard check with ${compilers[*]}"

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
  # Every exported symbol is the library's own: its demangled name mentions Vexlar:: (a name of
  # the namespace, its classes' type information or vtables, a template instance over one of its
  # types), and it carries the release's version node.
  exported=$(nm -DC --defined-only "$shared_lib/lib$lib.so" | awk '$2 != "A"')
  foreign=$(grep -v -F 'Vexlar::' <<<"$exported" || true)
  [[ -z $foreign ]] || { echo "lib$lib exports more than its API:"; echo "$foreign"; exit 1; }
  unversioned=$(grep -v -F "@@VEXLARIO_$major.$minor" <<<"$exported" || true)
  [[ -z $unversioned ]] || { echo "lib$lib: not in VEXLARIO_$major.$minor:"; echo "$unversioned"; exit 1; }
  echo "lib$lib exports $(wc -l <<<"$exported") symbols, all of Vexlar::, in VEXLARIO_$major.$minor"
done
echo "install check: ok"
