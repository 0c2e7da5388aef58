#!/bin/sh
# The example's whole tour (two processes over channels, then every stream) ends by itself within
# two minutes with status 0 and leaves no FIFO behind in its temporary directory.
# Usage: tour-runs-to-the-end.sh EXAMPLE_PROGRAM
set -u
program=$1
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
TMPDIR=$dir timeout -k 5 120 "$program" > "$dir/out" 2>&1
status=$?
left=$(find "$dir" -type p)
if [ -n "$left" ]; then
  echo "FIFOs left: $left"
  status=1
fi
[ "$status" -eq 0 ] || cat "$dir/out"
exit "$status"
