#!/bin/sh
# plot_check.sh ORVANE PLOT_TRACE DIR: a shortened run's trace and phases (101
# boot and 101 extended steps: one checkpoint, then the end) through
# scripts/plot-trace, without a display. The picture must be a PNG of
# 1000 x 802 pixels (the two plots and two strips) and small. Exits 77, which
# CTest reports as skipped, where gnuplot is not installed.
set -eu
if ! command -v gnuplot >/dev/null 2>&1; then
  echo "gnuplot is not installed (scripts/install-deps --plot installs it): skipped"
  exit 77
fi
program=$1 plot=$2 dir=$3
rm -rf "$dir"
mkdir -p "$dir"
DISPLAY= "$program" --trace "$dir/t.csv" --phases "$dir/p.csv" --seed 1 --boot-steps 101 --extended-steps 101 \
  > "$dir/run.out"
DISPLAY= "$plot" "$dir/t.csv" "$dir/p.csv" "$dir/run.png"

# The PNG signature, then the IHDR chunk's width and height (big-endian, at
# bytes 16 and 20).
signature=$(od -An -tx1 -N8 "$dir/run.png" | tr -d ' \n')
if [ "$signature" != 89504e470d0a1a0a ]; then
  echo "$dir/run.png is not a PNG"
  exit 1
fi
size=$(od -An -tu1 -j16 -N8 "$dir/run.png" |
  awk '{ printf "%dx%d", $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }')
if [ "$size" != 1000x802 ]; then
  echo "$dir/run.png is $size pixels, not 1000x802"
  exit 1
fi
bytes=$(wc -c < "$dir/run.png")
if [ "$bytes" -gt 100000 ]; then
  echo "$dir/run.png takes $bytes bytes"
  exit 1
fi
echo "$dir/run.png: PNG, $size pixels, $bytes bytes"
