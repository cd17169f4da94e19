#!/usr/bin/env python3
"""An update site for tests, on 127.0.0.1 with a port from the kernel.

update_site.py --routes FILE --port-file FILE [--cert PEM --key PEM]

FILE holds a JSON object: path -> behaviour, re-read at every request:
  {"status": 200, "reason": "OK", "body": "text"} or {"file": "/path"}
  "redirect": "URL"       answers 302 with that Location
  "truncate": N           announces the whole length, sends N bytes, closes
  "stall_after": N        sends N bytes of the body, then waits for ever
  "no_length": true       no Content-Length; the body ends with the connection
A path not listed gets 404. Each request is appended to FILE + ".log".
"""
import argparse
import http.server
import json
import os
import ssl
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--routes", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def do_GET(self):
            with open(args.routes + ".log", "a") as log:
                log.write(json.dumps({"path": self.path, "ua": self.headers.get("User-Agent", "")}) + "\n")
            with open(args.routes) as f:
                routes = json.load(f)
            r = routes.get(self.path)
            if r is None:
                r = routes.get(self.path.split("?")[0])
            if r is None:
                r = {"status": 404, "body": "not found"}
            if "redirect" in r:
                self.send_response(302)
                self.send_header("Location", r["redirect"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if "file" in r:
                with open(r["file"], "rb") as f:
                    body = f.read()
            else:
                body = r.get("body", "").encode()
            self.send_response(r.get("status", 200), r.get("reason"))
            if not r.get("no_length"):
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if "truncate" in r:
                self.wfile.write(body[: r["truncate"]])
                self.wfile.flush()
                self.close_connection = True
                return
            if "stall_after" in r:
                self.wfile.write(body[: r["stall_after"]])
                self.wfile.flush()
                time.sleep(3600)
                return
            for i in range(0, len(body), 65536):
                self.wfile.write(body[i : i + 65536])
            self.close_connection = True

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, args.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
