#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A program's manual page and its --help name the same options, the page carries the
# project's version, and groff renders the page without a warning.
# Usage: man_page_matches_help.sh PROGRAM MANPAGE VERSION
set -euo pipefail
program=$1
page=$2
version=$3

# Long options as written ("--sim-capped[=S]" gives --sim-capped), then one-letter options
# as they stand before their long names ("-h, --help" gives -h). "--sim-...", "--comN" and
# "--name" stand for groups or for any option; --help-all is Qt's own, beside --help.
options() {
  local text
  text=$(sed -E 's/--sim-\.\.\.|--comN|--name|--help-all//g')
  {
    grep -oE -- '--[a-z0-9][a-z0-9-]*[a-z0-9]' <<<"$text" || true
    grep -oE -- '(^|[^A-Za-z0-9-])-[a-zA-Z], --' <<<"$text" | sed -E 's/^[^-]*//; s/, --$//' || true
  } | sort -u
}
from_help=$(QT_QPA_PLATFORM=offscreen "$program" --help | options)
# The page's text with its escapes undone: \- is a dash, \fB and the like change fonts.
from_page=$(sed -E 's/\\-/-/g; s/\\f[BIRP]//g; s/\\f\([A-Z]{2}//g' "$page" | grep -v '^\.\\"' | options)

status=0
if [ "$from_help" != "$from_page" ]; then
  echo "the options of --help and of $page differ (< --help, > page):"
  diff <(echo "$from_help") <(echo "$from_page") || true
  status=1
fi

title=$(basename "$page" .1 | tr '[:lower:]' '[:upper:]')
if ! grep -qE "^\.TH $title 1 .*\"Astreval $version\"" "$page"; then
  echo "$page does not carry the version $version on its .TH line"
  status=1
fi

if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z -K utf8 "$page" 2>&1 || true)
  if [ -n "$warnings" ]; then
    echo "groff warns about $page:"
    echo "$warnings"
    status=1
  fi
fi
[ $status -eq 0 ] && echo "$(echo "$from_help" | wc -l) options in both; version $version"
exit $status
