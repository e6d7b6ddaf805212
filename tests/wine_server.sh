#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# start: sets up the tests' own Wine prefix (without Mono or Gecko, which
# nothing here needs) and leaves a wineserver running for the tests to share.
# stop: stops that wineserver.
set -euo pipefail
action=$1
exe=$2
export WINEPREFIX=$3 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  start)
    mkdir -p "$WINEPREFIX"
    wineserver -k 2>/dev/null || true  # one left by an earlier run
    wineserver -p </dev/null >/dev/null 2>&1  # not holding the test runner's output open
    wine "$exe" --version >/dev/null 2>&1  # the first start sets the prefix up
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
esac
