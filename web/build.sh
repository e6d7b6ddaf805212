#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles the conversion core to WebAssembly with Emscripten (Debian
# packages emscripten and node-acorn), next to the page: travolen_core.mjs
# and travolen_core.wasm, which web/travolen.mjs loads.
set -euo pipefail
cd "$(dirname "$0")"
root=..
# Debian installs acorn for its own Node.js; a Node.js from elsewhere looks for it there too.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs:/usr/lib/nodejs"
em++ -std=c++20 -O2 -msimd128 -msse2 -fno-fast-math -ffp-contract=off -Wall -Wextra -Wpedantic \
  -I "$root/src" \
  "$root/src/staging/text_reader.cpp" "$root/src/staging/text_writer.cpp" \
  "$root/src/staging/keyframe_rescale.cpp" "$root/src/run/convert.cpp" \
  "$root/src/run/command_line.cpp" "$root/src/run/preview.cpp" travolen_web.cpp \
  -s MODULARIZE=1 -s EXPORT_ES6=1 -s EXPORT_NAME=createTravolen \
  -s ENVIRONMENT=web,worker -s ALLOW_MEMORY_GROWTH=1 -s FILESYSTEM=0 \
  -s EXPORTED_FUNCTIONS=_travolen_convert,_travolen_message,_travolen_entry_count,_travolen_entries,_travolen_entries_noted,_travolen_frames_used,_travolen_preview \
  -s EXPORTED_RUNTIME_METHODS=cwrap,UTF8ToString \
  -o travolen_core.mjs
echo "built web/travolen_core.mjs and web/travolen_core.wasm"
