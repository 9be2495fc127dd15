"""Static files on one keep-alive connection while they change on disk, the replies' wire form,
and TLS session resumption, against the real server over plain HTTP and TLS."""
import os
import socket
import ssl

import pytest

from frontend_server import Server, running

ORIGINAL = b"let version = 1;\n" * 40


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    from conftest import MVSERVER
    root = tmp_path_factory.mktemp("static")
    srv = Server(MVSERVER, root)
    (srv.www / "content" / "assets").mkdir(parents=True)
    (root / "outside.js").write_bytes(b"outside-the-root")
    with running(srv.start()):
        yield srv


class Connection:
    """One keep-alive connection, plain or TLS, reading replies by their Content-Length."""

    def __init__(self, server, tls, ctx=None, session=None):
        raw = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        if tls:
            ctx = ctx or client_context(server)
            raw = ctx.wrap_socket(raw, server_hostname="127.0.0.1", session=session)
        self.sock = raw
        self.pending = b""

    def get(self, path, method="GET"):
        self.sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        while b"\r\n\r\n" not in self.pending:
            self.pending += self._recv()
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        fields = dict(line.split(": ", 1) for line in lines[1:])
        length = 0 if method == "HEAD" else int(fields["Content-Length"])
        while len(self.pending) < length:
            self.pending += self._recv()
        body, self.pending = self.pending[:length], self.pending[length:]
        return int(lines[0].split(" ")[1]), fields, body

    def _recv(self):
        chunk = self.sock.recv(65536)
        assert chunk, "the server closed the connection"
        return chunk

    def close(self):
        self.sock.close()


def client_context(server, version=None):
    ctx = ssl.create_default_context(cafile=server.root_ca)
    ctx.check_hostname = False
    if version:
        ctx.minimum_version = ctx.maximum_version = version
    return ctx


def replace_file(path, data):
    """Writes a new file and renames it over the old one, as a deployment does."""
    fresh = path.with_name(path.name + ".new")
    fresh.write_bytes(data)
    os.replace(fresh, path)


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_a_file_that_changes_between_requests_is_served_as_it_is_now(server, tls):
    target = server.www / "content" / "assets" / f"live-{int(tls)}.js"
    target.write_bytes(ORIGINAL)
    stat = target.stat()
    path = f"/assets/{target.name}"
    conn = Connection(server, tls)
    try:
        steps = [
            ("as first written", None, 200, ORIGINAL),
            # Same length and the old modification time: only the bytes differ.
            ("rewritten in place", lambda: (target.write_bytes(ORIGINAL.upper()),
                                            os.utime(target, ns=(stat.st_atime_ns,
                                                                 stat.st_mtime_ns))),
             200, ORIGINAL.upper()),
            ("replaced by a longer file", lambda: replace_file(target, ORIGINAL * 2), 200,
             ORIGINAL * 2),
            ("replaced by a shorter file", lambda: replace_file(target, b"short"), 200,
             b"short"),
            ("removed", lambda: target.unlink(), 404, None),
            ("put back", lambda: target.write_bytes(b"back"), 200, b"back"),
            # A link that leaves the root is refused even after the name was served.
            ("made a link out of the root",
             lambda: (target.unlink(), target.symlink_to(server.root / "outside.js")), 404,
             None),
        ]
        for name, change, status, body in steps:
            if change:
                change()
            got_status, fields, got_body = conn.get(path)
            assert got_status == status, name
            if body is not None:
                assert got_body == body, name
                assert fields["Content-Length"] == str(len(body)), name
            assert b"outside-the-root" not in got_body, name
    finally:
        conn.close()


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_replies_carry_their_fields_and_exact_lengths(server, tls):
    # Sizes around a TLS record (16 KiB of head and body) and well past it.
    sizes = [1, 1500, 16000, 16200, 16384, 16400, 70000, 300000]
    for size in sizes:
        (server.www / "content" / "assets" / f"size-{size}.css").write_bytes(
            bytes(ord("a") + i % 26 for i in range(size)))
    conn = Connection(server, tls)
    try:
        for size in sizes:
            expected = bytes(ord("a") + i % 26 for i in range(size))
            for method in ["GET", "HEAD", "GET"]:
                name = f"{method} {size}"
                status, fields, got = conn.get(f"/assets/size-{size}.css", method)
                assert status == 200, name
                assert got == (b"" if method == "HEAD" else expected), name
                assert fields["Content-Length"] == str(size), name
                assert fields["Content-Type"] == "text/css", name
                assert fields["Cache-Control"] == "max-age=86400", name
                assert fields["Server"] == "Meridvolta.Server/3.0.260806", name
        status, _, got = conn.get("/assets/none.css")
        assert status == 404 and b"404 Not Found" in got
    finally:
        conn.close()


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3],
                         ids=["tls1.2", "tls1.3"])
def test_a_tls_session_resumes_from_its_ticket(server, version):
    ctx = client_context(server, version)
    first = Connection(server, True, ctx)
    try:
        # A TLS 1.3 ticket arrives after the handshake, with the first reply at the latest.
        assert first.get("/assets/none.js")[0] == 404
        session = first.sock.session
        assert not first.sock.session_reused
    finally:
        first.close()
    assert session is not None and session.has_ticket
    again = Connection(server, True, ctx, session)
    try:
        assert again.get("/assets/none.js")[0] == 404
        assert again.sock.session_reused
    finally:
        again.close()


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_a_query_string_is_ignored_when_a_file_is_served(server, tls):
    (server.www / "content" / "assets" / "busted.js").write_bytes(b"cache-busted")
    (server.www / "content" / "index.html").write_bytes(b"<html>entry</html>")
    conn = Connection(server, tls)
    try:
        cases = [
            ("/index.html", 200, b"<html>entry</html>"),
            ("/index.html?v=1", 200, b"<html>entry</html>"),
            ("/pki/rootCA.crt?v=1", 200, None),
            ("/assets/busted.js", 200, b"cache-busted"),
            ("/assets/busted.js?v=1", 200, b"cache-busted"),
            ("/assets/busted.js?v=1.2&x=/y", 200, b"cache-busted"),
            ("/assets/missing.js?v=1", 404, None),
        ]
        for target, status, body in cases:
            got_status, _, got_body = conn.get(target)
            assert got_status == status, target
            if body is not None:
                assert got_body == body, target
    finally:
        conn.close()
