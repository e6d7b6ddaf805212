#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles the conversion core to WebAssembly with Emscripten (Debian
# packages emscripten and node-acorn) and leaves the whole page in one
# folder, ready for any static host: OUT (build/web by default) gets every
# file the page needs, the built core among them.
#
# usage: web/build.sh [OUT]
# Without OUT, the core (travolen_core.mjs and travolen_core.wasm) is also
# put beside the page's sources in web/, so that web/ itself can be served
# as it is edited.
set -euo pipefail
cd "$(dirname "$0")"
root=..
out=${1:-$root/build/web}
mkdir -p "$out"
out=$(cd "$out" && pwd)
# Debian installs acorn for its own Node.js; a Node.js from elsewhere looks for it there too.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs:/usr/lib/nodejs"
# Asyncify lets a read wait for a Promise (a file read as the conversion
# goes), and the end of the conversion wait for the last write; those are
# the only calls that wait. The rewrite of the body never reads, and its
# writes never wait, so it is left out of Asyncify's bookkeeping, which
# costs a fifth of the core's time: it is kept a function of its own (a
# large function with one caller is otherwise inlined into it first), and
# named as one that never waits. A name that matches nothing fails the
# build, as the core would be slower without a word.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
em++ -std=c++20 -O3 -msimd128 -mssse3 -fno-fast-math -ffp-contract=off -Wall -Wextra -Wpedantic \
  -I "$root/src" \
  "$root/src/staging/byte_classes.cpp" "$root/src/staging/text_reader.cpp" \
  "$root/src/staging/text_writer.cpp" \
  "$root/src/staging/keyframe_rescale.cpp" "$root/src/run/convert.cpp" \
  "$root/src/run/command_line.cpp" "$root/src/run/preview.cpp" "$root/src/run/messages.cpp" travolen_web.cpp \
  -s MODULARIZE=1 -s EXPORT_ES6=1 -s EXPORT_NAME=createTravolen \
  -s ENVIRONMENT=web,worker -s ALLOW_MEMORY_GROWTH=1 -s FILESYSTEM=0 \
  -s ASYNCIFY=1 -s ASYNCIFY_STACK_SIZE=65536 -s "ASYNCIFY_IMPORTS=['read_input','settle_output']" \
  -s "ASYNCIFY_REMOVE=['*rewrite_body_lines*']" \
  -s BINARYEN_EXTRA_PASSES=--one-caller-inline-max-function-size=2000 \
  -s EXPORTED_FUNCTIONS=_travolen_convert,_travolen_message,_travolen_entry_count,_travolen_entries,_travolen_entries_noted,_travolen_frames_used,_travolen_preview,_travolen_summary,_travolen_crc,_travolen_notes \
  -s EXPORTED_RUNTIME_METHODS=cwrap,UTF8ToString \
  -o "$out/travolen_core.mjs" 2>"$log" || { cat "$log" >&2; exit 1; }
cat "$log" >&2
if grep -q "non-matching pattern" "$log"; then
  echo "web/build.sh: a function named to Asyncify is no longer in the core" >&2
  exit 1
fi
chmod 644 "$out/travolen_core.wasm"
# The page's own files: the list the service worker keeps for offline use.
files=$(sed -n "s/^const FILES = \[\(.*\)\];$/\1/p" sw.js | tr -d "' " | tr ',' ' ' | sed 's|\./||')
[ -n "$files" ] || { echo "sw.js has no list of the page's files" >&2; exit 1; }
for f in $files sw.js; do
  case "$f" in
    travolen_core.mjs | travolen_core.wasm) ;;
    *) install -m 644 "$f" "$out/$f" ;;
  esac
done
# The cache is named after the files it holds, so that a page served anew
# installs its files together, and the old ones go.
# shellcheck disable=SC2086
version=$(cd "$out" && cat $files sw.js | sha256sum | cut -c1-16)
sed -i "s/^const VERSION = '[^']*';/const VERSION = '$version';/" "$out/sw.js"
if [ $# -eq 0 ]; then
  install -m 644 "$out/travolen_core.mjs" "$out/travolen_core.wasm" .
fi
echo "built the page in $out"
