#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package built from BUILD_DIR (into a scratch folder) depends on fonts-wine
# beside what dpkg-shlibdeps finds, and every program in it carries the distribution's
# hardening: position-independent, relro with bind-now, the stack protector, and the
# fortified variants of the C library's functions wherever it calls one that has them.
# Usage: package_is_hardened.sh BUILD_DIR PROGRAM...
set -euo pipefail
build=$(realpath "$1")
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$build" && cpack -G DEB -B "$scratch" --config "$build/CPackConfig.cmake" >/dev/null)
debs=("$scratch"/astreval_*.deb)
[ -f "${debs[0]}" ] || { echo "cpack made no package in $scratch"; exit 1; }
deb=${debs[0]}
status=0

depends=$(dpkg-deb -f "$deb" Depends)
# One entry of the list, by package name, whatever version it asks for.
has() { tr ',' '\n' <<<"$depends" | sed -E 's/^ *//; s/[ (].*//' | grep -qx "$1"; }
has fonts-wine || { echo "Depends lacks fonts-wine: $depends"; status=1; }
has libc6 || { echo "Depends lacks what dpkg-shlibdeps finds (libc6): $depends"; status=1; }
recommends=$(dpkg-deb -f "$deb" Recommends)
if grep -q fonts-wine <<<"$recommends"; then
  echo "fonts-wine is still only recommended: $recommends"
  status=1
fi

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
# C library functions that have a fortified __*_chk variant, as the programs may call them.
# memcpy, memmove and memset are left out, as lintian leaves them out: a call whose size
# the compiler cannot see stays plain in a fortified build.
fortifiable='^(mempcpy|stpcpy|stpncpy|strcpy|strncpy|strcat|strncat|sprintf|snprintf|vsprintf|vsnprintf|printf|fprintf|vprintf|vfprintf|dprintf|vdprintf|asprintf|vasprintf|fgets|fread|read|pread|pread64|readlink|readlinkat|getcwd|realpath|recv|recvfrom|poll|ppoll|wcscpy|mbstowcs|wcstombs|ptsname_r|ttyname_r|getlogin_r|gethostname|confstr|getgroups|syslog|vsyslog|explicit_bzero|longjmp)$'
for program in "$@"; do
  elf="$root/usr/bin/$program"
  [ -f "$elf" ] || { echo "the package holds no usr/bin/$program"; status=1; continue; }
  readelf -hW "$elf" | grep -Eq 'Type: +DYN' || { echo "$program: not position-independent"; status=1; }
  readelf -lW "$elf" | grep -q GNU_RELRO || { echo "$program: no relro segment"; status=1; }
  readelf -dW "$elf" | grep -Eq '\((FLAGS|FLAGS_1)\).*\bNOW\b|BIND_NOW' ||
    { echo "$program: symbols not bound at start (no bind-now)"; status=1; }
  # The functions it takes from shared libraries, without their versions.
  imported=$(readelf --dyn-syms -W "$elf" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u)
  grep -qx '__stack_chk_fail' <<<"$imported" || { echo "$program: no stack protector"; status=1; }
  plain=$(grep -E "$fortifiable" <<<"$imported" || true)
  if [ -n "$plain" ] && ! grep -Eq '^__.*_chk$' <<<"$imported"; then
    echo "$program: calls $(tr '\n' ' ' <<<"$plain")and not one fortified function"
    status=1
  fi
done
[ $status -eq 0 ] && echo "hardened: $*; Depends: $depends"
exit $status
