#!/usr/bin/python3
"""A small HTTP/1.1 test server on 127.0.0.1 (optionally TLS) for the outbound client's tests.

Prints "PORT <n>" once it listens. Routes:
  /echo          200, body: JSON with method, path, the request's header fields in order, body
  /status/<n>    status n, body "status <n>"
  /bytes/<n>     200, n bytes of "x"
  /empty         200 with Content-Length 0
  /nolength/<n>  200, n bytes, framed by closing the connection
  /chunked/<n>   200, n bytes in chunked transfer coding
"""
import argparse
import json
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        if not any(k == "Transfer-Encoding" for k, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        parts = self.path.split("/")
        if self.path == "/echo":
            data = {"method": self.command, "path": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.decode("latin-1")}
            self.reply(200, json.dumps(data).encode(), [("Content-Type", "application/json")])
        elif len(parts) == 3 and parts[1] == "status":
            code = int(parts[2])
            self.reply(code, f"status {code}".encode())
        elif len(parts) == 3 and parts[1] == "bytes":
            self.reply(200, b"x" * int(parts[2]))
        elif self.path == "/empty":
            self.reply(200, b"")
        elif len(parts) == 3 and parts[1] == "nolength":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"y" * int(parts[2]))
            self.close_connection = True
        elif len(parts) == 3 and parts[1] == "chunked":
            n = int(parts[2])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            half = n // 2
            for piece in (b"z" * half, b"z" * (n - half)):
                if piece:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.reply(404, b"not found")

    do_GET = handle_any
    do_POST = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
