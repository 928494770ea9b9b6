#!/bin/sh
# The program tests from a clone in a folder whose path is long (past 260
# characters) and holds blanks and characters outside ASCII, as a user's
# checkout may: every test must find its files, name them whole and quote
# them where a shell or the loader would split them. Clones the commit this
# tree is at (HEAD), builds what the program tests need and runs them.
#
#   tests/program/deep_clone_check.sh
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
base=$(mktemp -d /tmp/orvane-deep-XXXXXX)
trap 'rm -rf "$base"' EXIT
long=$(printf 'd%.0s' $(seq 1 90))
dir="$base/a folder with blanks/データ ünï 路径/$long/$long/orvane"
mkdir -p "$(dirname "$dir")"
git clone -q "$src" "$dir"
cd "$dir"
echo "deep clone: $dir (${#dir} bytes)"
cmake --preset release > /dev/null
cmake --build --preset release --target orvane program_test fail_malloc orvane_docs api_example
ctest --preset release -L program
