#!/bin/sh
# The paths program finds the DVD-Video structure of a real folder tree: a VIDEO_TS folder holding
# VIDEO_TS.IFO. The tree lives in a temporary directory removed on every exit.
# Usage: paths-finds-dvd-video-folder.sh PATHS_PROGRAM
set -u
program=$1
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/VIDEO_TS" && : > "$dir/VIDEO_TS/VIDEO_TS.IFO" || exit 1
"$program" "$dir" > "$dir/out" || { cat "$dir/out"; exit 1; }
grep -qx '  DVD-Video folder: yes' "$dir/out" || { cat "$dir/out"; exit 1; }
