"""TLS kept for well-behaved clients while others hold handshakes, on the real server: whole
ClientHellos sent from many addresses and never followed up, reopened as soon as the server
closes them. Past the bound of handshakes in progress the one that has waited longest gives way
to the newcomer, so that a client's HTTPS requests beside the attack are served; each test prints
how many of those were refused."""
import socket
import ssl
import threading
import time

from frontend_server import finish
from test_frontend_budgets import client_hello
from test_service_kept_for_others import CLIENT, INDEX, POST, client_round, start, status_of


def tls_exchange(port, data, source=CLIENT, timeout=10.0):
    """The whole reply to data over TLS on a connection of its own (empty when refused or
    cut)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    reply = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(source, 0)) as raw, \
                ctx.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(data)
            while chunk := s.recv(65536):
                reply += chunk
    except OSError:  # refused at the handshake, or cut
        pass
    return reply


def tls_round(port):
    """One round of the well-behaved client over TLS: the operations that were refused (static,
    post)."""
    refused = []
    reply = tls_exchange(port, b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    if not (reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(INDEX)):
        refused.append("static")
    body = b"p" * (64 << 10)
    reply = tls_exchange(port, POST + b"Connection: close\r\nContent-Length: %d\r\n\r\n"
                         % len(body) + body)
    if status_of(reply) in (None, 503):
        refused.append("post")
    return refused


class SilentHellos:
    """Connections from sources, `each` per source, that send one whole ClientHello and never
    another byte; a thread reopens each one the server closes, until stop."""

    def __init__(self, port, sources, each):
        self.port, self.hello = port, client_hello()
        self.slots = [(source, None) for source in sources for _ in range(each)]
        self.opened = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.hold, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def open(self, source):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5,
                                         source_address=(source, 0))
            s.sendall(self.hello)
            s.setblocking(False)
            self.opened += 1
            return s
        except OSError:
            return None

    @staticmethod
    def closed(s):
        """Whether the server has closed s (its handshake flight is read and dropped)."""
        try:
            while True:
                if not s.recv(65536):
                    return True
        except BlockingIOError:
            return False
        except OSError:
            return True

    def hold(self):
        while not self.done.is_set():
            for i, (source, s) in enumerate(self.slots):
                if s is None or self.closed(s):
                    if s is not None:
                        s.close()
                    self.slots[i] = (source, self.open(source))
            self.done.wait(0.1)

    def stop(self):
        self.done.set()
        self.thread.join(30)
        for _, s in self.slots:
            if s is not None:
                s.close()


def test_silent_client_hellos_from_many_addresses_leave_tls_to_others(tmp_path):
    # 400 connections: at most 100 TLS handshakes in progress, 32 of one address. Six addresses
    # hold 32 whole ClientHellos each and never answer the server's flight, reopening each one
    # the server closes: past the total, the handshake that has waited longest gives way.
    srv = start(tmp_path, {"MV_MAX_CONNECTIONS": "400"})
    attack = None
    try:
        assert tls_round(srv.port) == []
        attack = SilentHellos(srv.port, [f"127.0.0.{20 + i}" for i in range(6)], 32).start()
        time.sleep(1.5)  # every hello is in, and the total is full
        refused = []
        for _ in range(10):
            refused += tls_round(srv.port)
            time.sleep(0.2)
        refused += client_round(srv.port)
        print(f"silent ClientHellos: {len(refused)} of 23 client operations refused ({refused}); "
              f"{attack.opened} hello connections opened")
        assert refused == []
        assert "closed to make room" in srv.log
    finally:
        if attack is not None:
            attack.stop()
        finish(srv)
