"""A partner's HTTPS webhook receiver for the tests, run inside the test's network namespace.

    webhook_receiver.py CERT KEY LOG

Listens on every address of the namespace (IPv4 and IPv6) on a port of the system's choice and
prints that port as its first line. Each accepted connection (its peer, and the address it was
made to) and each request is appended to LOG as one JSON line. The path decides the answer: /ok
200, /busy 503, /gone 404, /forged and /forged-huge 404 with a body hiding a forged log line,
/hang holds the request without answering. Ends by itself after ten minutes."""
import base64
import http.server
import json
import socket
import ssl
import sys
import threading
import time

CERT, KEY, LOG = sys.argv[1:4]
LOCK = threading.Lock()
# A reply that hides a forged log line and a terminal escape, alone and with 3 MB after it.
FORGED = b"\n[2026-01-01 00:00:00.000] [System] [info] FORGED LINE administrator logged on\x1b[31m"
ANSWERS = {"/ok": (200, b""), "/busy": (503, b""), "/gone": (404, b"no such hook"),
           "/forged": (404, FORGED), "/forged-huge": (404, FORGED + b"x" * (3 << 20))}


def record(entry):
    entry["t"] = time.time()
    with LOCK, open(LOG, "a") as out:
        out.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        path = self.path.split("?")[0]
        record({"path": self.path, "headers": list(self.headers.items()),
                "body": base64.b64encode(body).decode()})
        if path == "/hang":
            time.sleep(120)
            return
        status, text = ANSWERS.get(path, (500, b""))
        self.send_response(status)
        self.send_header("Content-Length", str(len(text)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(text)


class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()

    def get_request(self):
        sock, peer = self.socket.accept()
        record({"connection": peer[0], "to": sock.getsockname()[0]})
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(CERT, KEY)
        sock.settimeout(30)
        return context.wrap_socket(sock, server_side=True), peer


server = Server(("::", 0), Handler)
print(server.server_address[1], flush=True)
threading.Timer(600, server.shutdown).start()
server.serve_forever()
