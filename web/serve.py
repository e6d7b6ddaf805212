#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Serves the page on http://127.0.0.1:PORT/ (8000 by default; 0 picks a
free port), on this machine only, with the types a module and a .wasm file
need. Prints the address it serves.

usage: serve.py [PORT [FOLDER]]   FOLDER: another copy of the page to serve"""
import functools
import http.server
import os
import sys

port = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
handler = functools.partial(http.server.SimpleHTTPRequestHandler,
                            directory=sys.argv[2] if len(sys.argv) > 2
                            else os.path.dirname(os.path.abspath(__file__)))
handler.func.extensions_map.update({".mjs": "text/javascript", ".wasm": "application/wasm",
                                      ".webmanifest": "application/manifest+json"})
with http.server.ThreadingHTTPServer(("127.0.0.1", port), handler) as server:
    print(f"serving http://127.0.0.1:{server.server_address[1]}/", flush=True)
    server.serve_forever()
