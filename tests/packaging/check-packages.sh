#!/usr/bin/env bash
# Makes the Debian packages of a built tree with cpack, checks what each holds and depends on,
# unpacks both into a scratch root with `dpkg -x`, and builds and runs an outside program against
# that root through the CMake package and through pkg-config. Each package carries a machine-
# readable copyright file, and installing all of them with dpkg into a scratch root and purging
# them leaves nothing behind. The reference package is checked where the tree builds it.
# Usage: check-packages.sh BUILD_DIR CONSUMER_SOURCE_DIR CXX VERSION
set -euo pipefail
build=$1 source=$2 cxx=$3 version=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

IFS=. read -r major minor _ <<<"$version"
soversion=$([[ $major == 0 ]] && echo "$major.$minor" || echo "$major")
cpack -G DEB -B "$work/debs" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
runtime=$(echo "$work"/debs/libvexlario"${soversion}_${version}"_*.deb)
dev=$(echo "$work"/debs/libvexlario-dev_"${version}"_*.deb)
[[ -f $runtime && -f $dev ]] || fail "packages made: $(ls "$work/debs")"
debs=("$runtime" "$dev")
doc=$(echo "$work"/debs/libvexlario-doc_"${version}"_all.deb)
if grep -q 'CPACK_COMPONENTS_ALL.*Documentation' "$build/CPackConfig.cmake"; then
  [[ -f $doc ]] || fail "no reference package among: $(ls "$work/debs")"
  debs+=("$doc")
  doc_files=$(dpkg-deb -c "$doc" | awk '{print $6}')
  grep -qx './usr/share/doc/libvexlario-doc/html/index.html' <<<"$doc_files" ||
    fail "the reference package holds no /usr/share/doc/libvexlario-doc/html/index.html"
fi

# Every package says its license in Debian's machine-readable copyright format.
for deb in "${debs[@]}"; do
  package=$(dpkg-deb -f "$deb" Package)
  copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/copyright") ||
    fail "$package has no /usr/share/doc/$package/copyright"
  for field in "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "Files: *" "Copyright: 2026 The VexlarIO authors" "License: MIT"; do
    grep -qxF "$field" <<<"$copyright" || fail "$package's copyright file lacks '$field'"
  done
done

# depends DEB: the package names its Depends field lists, one a line.
depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//'; }

# The runtime package holds the shared libraries and nothing else.
others=$(dpkg-deb -c "$runtime" | awk '$1 !~ /^d/ {print $6}' |
  grep -v -E '^\./usr/lib/(.*/)?lib(VexlarCore|VexlarIO)\.so\.[0-9.]+$' |
  grep -v -x "./usr/share/doc/libvexlario$soversion/copyright" || true)
[[ -z $others ]] || fail "the runtime package also holds: $others"
# It depends on the Debian package of every library that ours load, as dpkg's database names it.
for lib in VexlarCore VexlarIO; do
  object=$(find "$build/Core" -name "lib$lib.so.$version" | head -n 1)
  for needed in $(readelf -d "$object" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p'); do
    [[ $needed == libVexlar* ]] && continue
    owner=$(dpkg -S "*/$needed" | head -n 1 | cut -d: -f1)
    depends "$runtime" | grep -qx "$owner" || fail "the runtime package does not depend on $owner ($needed)"
  done
done

# The development package holds no shared library, depends on the runtime package of its own
# version, and names only packages that exist.
dpkg-deb -c "$dev" | awk '{print $6}' | grep -q -E '\.so\.[0-9]' && fail "the development package holds a shared library"
dpkg-deb -f "$dev" Depends | grep -qF "libvexlario$soversion (= $version)" ||
  fail "the development package's Depends: $(dpkg-deb -f "$dev" Depends)"
for package in $(depends "$dev"); do
  [[ $package == "libvexlario$soversion" ]] || dpkg-query -W "$package" >/dev/null ||
    fail "the development package depends on '$package', which Debian does not know here"
done

root=$work/root
dpkg -x "$runtime" "$root"
dpkg -x "$dev" "$root"
libdir=$(dirname "$(find "$root" -name "libVexlarIO.so.$soversion")")
run() {
  local output
  output=$(LD_LIBRARY_PATH=$libdir "$2")
  [[ $output == "consumer: ok, VexlarIO $version" ]] || fail "$1: '$output'"
  echo "$1: $output"
}

cmake -S "$source" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_CXX_COMPILER="$cxx" \
  >/dev/null
cmake --build "$work/cmake" >/dev/null
run "find_package from the packages" "$work/cmake/consumer"

# shellcheck disable=SC2046  # pkg-config prints separate words on purpose
"$cxx" -std=c++17 "$source/main.cpp" -o "$work/pkgconfig-consumer" \
  $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs vexlario)
run "pkg-config from the packages" "$work/pkgconfig-consumer"
# Installed with dpkg into an empty scratch root and purged, the packages leave no file and no
# record. (`dpkg -r` alone keeps the runtime package as config-files: it has a postrm, which dpkg
# keeps to run at the purge.) The maintainer scripts' ldconfig would concern the real system, so a
# stand-in answers for it.
admin=$work/dpkg-root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$work/stub"
touch "$admin/status" "$admin/available"
printf '#!/bin/sh\nexit 0\n' >"$work/stub/ldconfig"
chmod +x "$work/stub/ldconfig"
in_root() {
  PATH=$work/stub:$PATH dpkg --root="$work/dpkg-root" --force-not-root --force-depends \
    --force-script-chrootless --log=/dev/null "$@" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg $*"; }
}
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
in_root -i "${debs[@]}"
in_root -P "${names[@]}"
left=$(cd "$work/dpkg-root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' \
  -not -path './var/lib/dpkg' -not -path './var/lib/dpkg/*')
[[ -z $left ]] || fail "dpkg -P left behind: $left"
recorded=$(dpkg --root="$work/dpkg-root" -l 2>/dev/null | grep -E '^[a-z]{2} +libvexlario' || true)
[[ -z $recorded ]] || fail "dpkg -P left records: $recorded"
info=$(ls "$admin/info" | grep -v -x format || true)  # format: the database's own
[[ -z $info ]] || fail "dpkg -P left maintainer files: $info"
echo "dpkg -i and -P of ${names[*]}: nothing left behind"

echo "packages: ok ($(basename "$runtime"), $(basename "$dev"))"
