#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# `cmake --install` into a scratch prefix puts every file in place, and the installed
# program runs; the installed menu entry passes desktop-file-validate when it is there.
# Usage: install_puts_every_file.sh BUILD_DIR PROGRAM...
set -euo pipefail
build=$1
shift
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

expected=(share/applications/astreval.desktop share/man/man1/astreval.1.gz
          share/icons/hicolor/scalable/apps/astreval.svg
          share/icons/hicolor/128x128/apps/astreval.png
          share/doc/astreval/README.md share/doc/astreval/LICENSE share/doc/astreval/CHANGELOG.md
          share/doc/astreval/copyright share/doc/astreval/changelog.gz)
# The README's pictures, each where its link points.
here=$(dirname "$0")/../..
while read -r picture; do
  expected+=("share/doc/astreval/$picture")
done < <(grep -oE '\]\(docs/[^)]*\.png\)' "$here/README.md" | sed -E 's/^\]\(//; s/\)$//' | sort -u)
# Each program, and the other programs' manual pages where the tree has them.
for program in "$@"; do
  expected+=("bin/$program")
  if [ "$program" != astreval ] && [ -f "$(dirname "$0")/../../docs/$program.1" ]; then
    expected+=("share/man/man1/$program.1.gz")
  fi
done
status=0
for file in "${expected[@]}"; do
  if [ ! -s "$prefix/$file" ]; then
    echo "missing: $file"
    status=1
  fi
done
for program in "$@"; do
  [ -x "$prefix/bin/$program" ] || { echo "not executable: bin/$program"; status=1; }
done
# Nothing else: a file installed by accident shows here.
unexpected=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort |
  grep -vxF -f <(printf '%s\n' "${expected[@]}") || true)
if [ -n "$unexpected" ]; then
  echo "installed but not expected:"
  echo "$unexpected"
  status=1
fi

version=$(QT_QPA_PLATFORM=offscreen "$prefix/bin/astreval" --version)
case $version in
  "astreval "[0-9]*) ;;
  *) echo "the installed program's --version says: $version"; status=1 ;;
esac
gzip -t "$prefix/share/man/man1/astreval.1.gz" "$prefix/share/doc/astreval/changelog.gz" || status=1
cmp -s "$prefix/share/doc/astreval/LICENSE" "$(dirname "$0")/../../LICENSE" ||
  { echo "LICENSE differs from the tree's"; status=1; }
if [ "$(file -b --mime-type "$prefix/share/icons/hicolor/128x128/apps/astreval.png" 2>/dev/null ||
        echo image/png)" != image/png ]; then
  echo "the 128 px icon is not a PNG"
  status=1
fi
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/share/applications/astreval.desktop" || status=1
else
  echo "desktop-file-validate not installed (scripts/run-tests installs it): entry not validated"
fi
[ $status -eq 0 ] && echo "installed: ${#expected[@]} files; $version"
exit $status
