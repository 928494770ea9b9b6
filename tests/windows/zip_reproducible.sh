#!/bin/sh
# zip_reproducible.sh ZIP: the Windows zip made again from the committed tree
# (HEAD) in a clone elsewhere, some minutes later, must be the same bytes as
# ZIP, which the windows build in this tree made (CI's tree is a clean clone,
# so both come from the same commit). Builds only what the zip holds.
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvane-zip-again.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
git clone -q "$src" "$tmp/another-folder"
cd "$tmp/another-folder"
cmake --preset windows >/dev/null
cmake --build --preset windows --target orvane orvane_windows_docs >/dev/null
cpack --preset windows-zip >/dev/null
if cmp "$zip" "build/windows/$(basename "$zip")"; then
  echo "$(basename "$zip"): the same bytes from $src and from $tmp/another-folder"
else
  exit 1
fi
