#!/usr/bin/python3
"""A stand-in for the vendor's online service, for the server's tests: HTTPS on 127.0.0.1.

Prints "PORT <n>" once it listens. Every request is appended, before the reply is sent, as one
JSON line {"method", "path", "body"} to the --log file. Replies:
  GET /server/range/       the text of the file <replies>/range (empty when missing)
  GET /server/updcheck/... the text of the file <replies>/updcheck (empty when missing)
  POST /server/...         empty
With --stall the server accepts connections and never answers (a service that hangs).
"""
import argparse
import json
import os
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
LOG_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_reply(self, name):
        path = os.path.join(ARGS.replies, name)
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return b""

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        with LOG_LOCK, open(ARGS.log, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "body": body.decode("latin-1")}) + "\n")
        if self.command == "GET" and self.path == "/server/range/":
            reply = self.read_reply("range")
        elif self.command == "GET" and self.path.startswith("/server/updcheck/"):
            reply = self.read_reply("updcheck")
        else:
            reply = b""
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_GET = handle_any
    do_POST = handle_any


def stall(sock):
    held = []
    while True:
        conn, _ = sock.accept()
        held.append(conn)  # never read, never answered


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", default=os.devnull)
    parser.add_argument("--replies", default=".")
    parser.add_argument("--stall", action="store_true")
    ARGS = parser.parse_args()
    if ARGS.stall:
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sock.listen(16)
        print(f"PORT {sock.getsockname()[1]}", flush=True)
        stall(sock)
        return 0
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.cert, ARGS.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
