#!/bin/sh
# deb_reproducible.sh DIR: the Debian packages in DIR (orvane and
# python3-orvane, which `cpack --preset deb` made there) made again from the
# committed tree (HEAD) in a clone elsewhere, some minutes later, must be the
# same bytes (CI's tree is a clean clone, so both come from the same
# commit). Builds only what the packages hold.
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(cd "$1" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvane-deb-again.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
git clone -q "$src" "$tmp/another-folder"
cd "$tmp/another-folder"
cmake --preset python >/dev/null
cmake --build --preset python --target orvane orvane_docs orvane_python >/dev/null
cpack --preset deb >/dev/null
status=0
for deb in build/python/*.deb; do
  name=$(basename "$deb")
  if cmp "$dir/$name" "$deb"; then
    echo "$name: the same bytes from $dir and from $tmp/another-folder"
  else
    status=1
  fi
done
[ -e "$deb" ] || { echo "deb_reproducible: no package made in the clone" >&2; exit 1; }
exit $status
