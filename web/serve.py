#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Serves the page on http://127.0.0.1:PORT/ (8000 by default; 0 picks a
free port), on this machine only unless --bind names another address,
with the types a module and a .wasm file need. Prints the address it
serves.

usage: serve.py [--bind ADDRESS] [PORT [FOLDER]]
  --bind ADDRESS  listen there instead: 0.0.0.0 (or ::) for every address
                  of this machine, so that a phone on the same network can
                  open the page (plain HTTP: it converts, but is kept for
                  use offline only over HTTPS)
  FOLDER          another copy of the page to serve (build/web, say)"""
import argparse
import functools
import http.server
import os
import socket


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("usage: ")[1].split("\n")[0])
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("port", nargs="?", type=int, default=8000)
    parser.add_argument("folder", nargs="?", default=os.path.dirname(os.path.abspath(__file__)))
    args = parser.parse_args()
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=args.folder)
    handler.func.extensions_map.update({".mjs": "text/javascript", ".wasm": "application/wasm",
                                        ".webmanifest": "application/manifest+json"})

    class Server(http.server.ThreadingHTTPServer):
        address_family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET

    with Server((args.bind, args.port), handler) as server:
        host = f"[{args.bind}]" if ":" in args.bind else args.bind
        print(f"serving http://{host}:{server.server_address[1]}/", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
