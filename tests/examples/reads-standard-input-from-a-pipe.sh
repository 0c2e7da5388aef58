#!/bin/sh
# The example program reads a real standard input, a pipe from printf, through DataStdInput.
# Usage: reads-standard-input-from-a-pipe.sh EXAMPLE_PROGRAM
set -u
program=$1
out=$(printf abc | "$program" --stdin) || { printf '%s\n' "$out"; exit 1; }
printf '%s\n' "$out" | grep -qx 'standard input: 3 bytes "abc" (at most 1024 a call)' ||
  { printf '%s\n' "$out"; exit 1; }
