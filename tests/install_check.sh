#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into an empty prefix, renders the installed man page
# and converts the shipped examples with the installed binary.
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/travolen"
test -f "$prefix/share/man/man1/travolen.1.gz"
test -f "$prefix/share/doc/travolen/copyright"

if command -v man >/dev/null; then
  warnings=$(man --warnings -l "$prefix/share/man/man1/travolen.1.gz" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$warnings"
    exit 1
  fi
else
  echo "man is not installed: the page was not rendered"
fi

cd "$work"
"$prefix/bin/travolen" "$source/examples/bounce.stg" bounce-180.stg -180 >/dev/null
"$prefix/bin/travolen" "$source/examples/relay.stg" relay-120.stg -120 >/dev/null
cmp bounce-180.stg "$source/examples/expected/bounce-180.stg"
cmp relay-120.stg "$source/examples/expected/relay-120.stg"
echo "installed, rendered and converted the examples"
