#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# start: sets up the tests' own Wine prefix (without Mono or Gecko, which
# nothing here needs) and leaves a wineserver running for the tests to share.
# ensure: the same, but keeps a wineserver that is running already.
# stop: stops that wineserver.
set -euo pipefail
action=$1
exe=$2
export WINEPREFIX=$3 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  start|ensure)
    mkdir -p "$WINEPREFIX"
    if [ "$action" = start ]; then
      wineserver -k 2>/dev/null || true  # one left by an earlier run
    fi
    # Not holding the test runner's output open; one running already is kept.
    wineserver -p </dev/null >/dev/null 2>&1 || [ "$action" = ensure ]
    # The first start sets the prefix up and starts Wine's own services,
    # which outlive it: they must not hold a test's pipes open.
    wine "$exe" --version </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
esac
