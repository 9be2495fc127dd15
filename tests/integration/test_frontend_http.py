"""HTTP and HTTPS on the single port of the real server: static files, downloads, the PKI
page, pipelining, limits and deadlines, driven by curl, requests, socat and raw sockets."""
import socket
import ssl
import subprocess

import pytest
import requests

from frontend_server import Server, running, wait_for

INDEX = b"<!doctype html><title>app</title>"
APP_JS = b"console.log('0123456789');"


@pytest.fixture(scope="module")
def server(tmp_path_factory, mvserver_binary_path):
    root = tmp_path_factory.mktemp("frontend")
    srv = Server(mvserver_binary_path, root)
    content = srv.www / "content"
    (content / "assets").mkdir(parents=True)
    (content / "index.html").write_bytes(INDEX)
    (content / "assets" / "app.js").write_bytes(APP_JS)
    (content / "assets" / "a b.css").write_bytes(b"body{}")
    (content / "assets" / "logo.png").write_bytes(b"\x89PNG")
    (content / "sw.js").write_bytes(b"sw")
    for i in range(1, 10):
        (content / "assets" / f"f{i}.json").write_bytes(f"file-{i}".encode())
    (srv.www / "bin").mkdir()
    (srv.www / "bin" / "win_portable.zip").write_bytes(b"PK-zip")
    (root / "secret.txt").write_bytes(b"secret")
    with running(srv.start()):
        yield srv


def curl(*args):
    return subprocess.run(["curl", "-s", "-S", "--max-time", "20", *args],
                          capture_output=True, timeout=30)


def test_plain_and_tls_on_one_port(server):
    plain = curl("-i", server.url("/"))
    assert plain.returncode == 0 and plain.stdout.startswith(b"HTTP/1.1 200")
    assert plain.stdout.endswith(INDEX)
    tls = curl("-i", "--cacert", server.root_ca, server.url("/", tls=True))
    assert tls.returncode == 0 and tls.stdout.startswith(b"HTTP/1.1 200"), tls.stderr
    r = requests.get(server.url("/assets/app.js", tls=True), verify=server.root_ca, timeout=10)
    assert r.status_code == 200 and r.content == APP_JS
    # Keep-alive over TLS: several requests on one connection.
    with requests.Session() as s:
        for _ in range(3):
            assert s.get(server.url("/sw.js", tls=True), verify=server.root_ca,
                         timeout=10).content == b"sw"


@pytest.mark.parametrize("path,status,ctype,cache,body", [
    ("/assets/app.js?v=3", 200, "text/javascript", "max-age=86400", APP_JS),
    ("/sw.js", 200, "text/javascript", "no-store, no-cache, must-revalidate", b"sw"),
    ("/assets/logo.png", 200, "image/png", "max-age=2592000", b"\x89PNG"),
    ("/assets/a%20b.css", 200, "text/css", "max-age=86400", b"body{}"),
    ("/conferences/42", 200, "text/html; charset=utf-8", "no-store, no-cache, must-revalidate",
     INDEX),
    ("/assets/missing.js", 404, "text/html;charset=utf-8", "no-store, no-cache, must-revalidate",
     None),
    ("/update/MeridvoltaClient", 404, "text/plain; charset=utf-8", "max-age=0",
     b"File is not available"),
    ("/win_portable.zip", 200, "application/zip", "max-age=300", b"PK-zip"),
    # Routes go by the path: what a query names is no route.
    ("/index.html?x=/nettest/input", 200, "text/html; charset=utf-8",
     "no-store, no-cache, must-revalidate", INDEX),
    ("/index.html?x=/api/v1.0/server_info", 200, "text/html; charset=utf-8",
     "no-store, no-cache, must-revalidate", INDEX),
])
def test_static_content(server, path, status, ctype, cache, body):
    r = requests.get(server.url(path), timeout=10)
    assert r.status_code == status
    assert r.headers["Content-Type"] == ctype
    assert r.headers["Cache-Control"] == cache
    assert r.headers["Server"] == "Meridvolta.Server/3.0.260806"
    if body is not None:
        assert r.content == body
    if status == 404 and path.startswith("/assets/"):
        assert b"404 Not Found" in r.content


def test_head_and_ranges(server):
    head = requests.head(server.url("/assets/app.js"), timeout=10)
    assert head.status_code == 200 and head.content == b""
    assert head.headers["Content-Length"] == str(len(APP_JS))
    part = requests.get(server.url("/assets/app.js"), headers={"Range": "bytes=0-6"}, timeout=10)
    assert part.status_code == 206 and part.content == APP_JS[:7]
    assert part.headers["Content-Range"] == f"bytes 0-6/{len(APP_JS)}"
    tail = requests.get(server.url("/assets/app.js"), headers={"Range": "bytes=-3"}, timeout=10)
    assert tail.status_code == 206 and tail.content == APP_JS[-3:]
    beyond = requests.get(server.url("/assets/app.js"), headers={"Range": "bytes=999-"},
                          timeout=10)
    assert beyond.status_code == 416
    assert beyond.headers["Content-Range"] == f"bytes */{len(APP_JS)}"


@pytest.mark.parametrize("target", [
    "/assets/../../secret.txt", "/..", "/assets/%2e%2e/%2e%2e/secret.txt",
    "/assets/%2E%2E%2F%2E%2E%2Fsecret.txt", "/assets/..%2f..%2fsecret.txt",
])
def test_paths_cannot_leave_the_web_root(server, target):
    r = curl("-i", "--path-as-is", server.url(target))
    assert r.stdout.startswith(b"HTTP/1.1 400"), r.stdout[:200]
    assert b"Illegal request-target" in r.stdout
    assert b"secret" not in r.stdout.split(b"\r\n\r\n", 1)[1]


def test_encoded_slash_stays_under_the_root(server):
    r = curl("-i", "--path-as-is", server.url("/assets/%2Fapp.js"))
    assert r.stdout.startswith(b"HTTP/1.1 200") and r.stdout.endswith(APP_JS)


def test_pki_page_and_root_certificate(server):
    page = requests.get(server.url("/pki/", tls=True), verify=server.root_ca, timeout=10)
    assert page.status_code == 200
    assert page.headers["Content-Type"] == "text/html; charset=utf-8"
    assert "Скачать rootCA.crt" in page.text
    assert f"https://127.0.0.1:{server.port}" in page.text
    cert = requests.get(server.url("/pki/rootCA.crt"), timeout=10)
    assert cert.status_code == 200
    assert cert.headers["Content-Type"] == "application/x-x509-ca-cert"
    assert cert.content == open(server.root_ca, "rb").read()


def test_cors_preflight_and_headers(server):
    pre = requests.options(server.url("/api/v1.0/users"), timeout=10, headers={
        "Origin": "https://app.example", "Access-Control-Request-Headers": "X-Custom"})
    assert pre.status_code == 200
    assert pre.text == "CORS preflight successful"
    assert pre.headers["Access-Control-Allow-Methods"] == "GET, POST, PUT, DELETE, OPTIONS"
    assert pre.headers["Access-Control-Allow-Headers"] == "X-Custom"
    assert pre.headers["Access-Control-Max-Age"] == "86400"
    assert pre.headers["Access-Control-Allow-Origin"] == "https://app.example"
    assert "Server" not in pre.headers
    plain = requests.get(server.url("/"), timeout=10)
    assert plain.headers["Cross-Origin-Opener-Policy"] == "same-origin"
    assert "Access-Control-Allow-Origin" not in plain.headers
    assert requests.delete(server.url("/"), timeout=10).text == "Unknown HTTP-method"


def test_cookie_authenticated_change_from_another_site(server):
    r = requests.post(server.url("/api/v1.0/users"), timeout=10, data="{}",
                      headers={"Cookie": "t=abc", "Origin": "https://evil.example",
                               "X-Forwarded-Host": "evil.example"})
    assert r.status_code == 403
    assert r.json() == {"result": 403, "message": "Forbidden origin"}
    wrong_type = requests.post(server.url("/api/v1.0/auth_refresh"), timeout=10,
                               data='{"cookie_slot":5}')
    assert wrong_type.status_code == 400


def test_nine_pipelined_requests_answer_in_order(server):
    requests_text = "".join(
        f"GET /assets/f{i}.json HTTP/1.1\r\nHost: x\r\n"
        + ("Connection: close\r\n" if i == 9 else "") + "\r\n" for i in range(1, 10))
    out = subprocess.run(["socat", "-t", "10", "-", f"TCP:127.0.0.1:{server.port}"],
                         input=requests_text.encode(), capture_output=True, timeout=30).stdout
    assert out.count(b"HTTP/1.1 200 OK") == 9
    positions = [out.index(f"file-{i}".encode()) for i in range(1, 10)]
    assert positions == sorted(positions)


def test_upgrade_request_is_answered_and_its_query_not_logged(server):
    r = requests.get(server.url("/?token=supersecret"), timeout=10, headers={
        "Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
    assert r.status_code == 101
    assert wait_for(lambda: "HTTP upgrade request: 127.0.0.1:" in server.log, timeout=5)
    assert wait_for(lambda: "WS accept start: 127.0.0.1:" in server.log, timeout=5)
    assert "supersecret" not in server.log


def test_body_over_limit_ends_the_connection_after_a_413(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"POST /api/v1.0/x HTTP/1.1\r\nHost: x\r\nContent-Length: 8388609\r\n\r\n")
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 413 "), reply[:100]
    assert b"\r\nConnection: close\r\n" in reply


def test_silent_and_slow_peers_are_dropped(server):
    silent = socket.create_connection(("127.0.0.1", server.port), timeout=20)
    slow = socket.create_connection(("127.0.0.1", server.port), timeout=40)
    slow.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")  # the header never ends
    try:
        assert silent.recv(10) == b""  # the detection deadline (10 s)
        assert slow.recv(10) == b""    # the header deadline (30 s)
    finally:
        silent.close()
        slow.close()


def test_http10_over_tls_ends_after_the_reply(server):
    ctx = ssl.create_default_context(cafile=server.root_ca)
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(b"GET /sw.js HTTP/1.0\r\n\r\n")
            data = b""
            while chunk := tls.recv(4096):
                data += chunk
    assert data.startswith(b"HTTP/1.0 200") and data.endswith(b"sw")
