"""Web push against the real server: subscriptions stored and withdrawn by the client command,
a notice for an offline user posted to an HTTPS push service on loopback (a test CA), its body
decrypted as a browser would and its VAPID token verified as a push service would, a 410 that
removes the subscription, and endpoints the server must not reach: loopback, an untrusted
certificate, and names that resolve to any special-purpose address (in a network namespace the
test makes)."""
import asyncio
import base64
import http.server
import ipaddress
import json
import os
import queue
import shutil
import sqlite3
import ssl
import subprocess
import threading
import time

import jwt
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import certauthority
import netns
from frontend_server import Server, insert_user, start_seeded, wait_for
from ws_client import logged_on

ALICE = (1001, "Alice", "alice", "wonderland")
BOB = (1002, "Bob", "bob", "builder")
HERE = os.path.dirname(os.path.abspath(__file__))


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64u(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def point_of(key):
    return key.public_key().public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.UncompressedPoint)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 90))


# --- a push service on loopback -------------------------------------------------------------

def make_certificates(folder):
    """A test CA and a certificate for "localhost" signed by it; returns (ca_file, cert, key)."""
    return certauthority.make_certificates(folder, "push", "localhost",
                                           [x509.DNSName("localhost")], "sink")


class PushSink:
    """An HTTPS server on 127.0.0.1 that keeps every POST and answers with the next status of
    `statuses` (201 when none is left)."""

    def __init__(self, cert, key):
        self.requests = queue.Queue()
        self.statuses = queue.Queue()
        sink = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(min(length, 65536))
                try:
                    status = sink.statuses.get_nowait()
                except queue.Empty:
                    status = 201
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()
                sink.requests.put((self.path, list(self.headers.items()), body))

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def next(self, timeout):
        try:
            return self.requests.get(timeout=timeout)
        except queue.Empty:
            return None

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# --- the browser's side ---------------------------------------------------------------------

def hmac256(key, data):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def browser_decrypt(body, ua_key, auth):
    """The aes128gcm body decrypted with the subscription's private key and secret."""
    salt, record_size, id_len = body[:16], int.from_bytes(body[16:20], "big"), body[20]
    as_public = body[21:21 + id_len]
    record = body[21 + id_len:]
    assert record_size == 4096 and id_len == 65 and len(record) <= record_size
    secret = ua_key.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(
        ec.SECP256R1(), as_public))
    ikm = hmac256(hmac256(auth, secret), b"WebPush: info\0" + point_of(ua_key) + as_public + b"\1")
    prk = hmac256(salt, ikm)
    cek = hmac256(prk, b"Content-Encoding: aes128gcm\0\1")[:16]
    nonce = hmac256(prk, b"Content-Encoding: nonce\0\1")[:12]
    plain = AESGCM(cek).decrypt(nonce, record, None)
    assert plain[-1] == 2, "the last record ends with its delimiter"
    return plain[:-1]


@pytest.fixture(scope="module")
def npm_modules(tmp_path_factory):
    """http_ece and jose from the npm registry, installed once for this module."""
    if not shutil.which("npm") or not shutil.which("node"):
        pytest.skip("npm or node is not installed: the http_ece and jose checks are skipped")
    folder = tmp_path_factory.mktemp("npm")
    done = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--prefix", str(folder),
                           "http_ece", "jose"], capture_output=True, timeout=300)
    if done.returncode != 0:
        pytest.skip("npm could not install http_ece and jose: " + done.stderr.decode()[-300:])
    return folder / "node_modules"


# --- the server -----------------------------------------------------------------------------

@pytest.fixture
def certificates(tmp_path):
    folder = tmp_path / "pki"
    folder.mkdir()
    return make_certificates(folder)


@pytest.fixture
def sink(certificates):
    s = PushSink(str(certificates[1]), str(certificates[2]))
    yield s
    s.close()


def make_server(make, root, env):
    """Alice and Bob, each with a number 1000 below the id."""
    return make(root, users=[u + (u[0] - 1000,) for u in (ALICE, BOB)], env=env)


@pytest.fixture
def vapid():
    return ec.generate_private_key(ec.SECP256R1())


def push_env(vapid, ca_file, allow_loopback=True):
    env = {"MV_PUSH_ENABLED": "1", "MV_PUSH_TTL": "120",
           "MV_PUSH_SUBJECT": " ops@example.org ",
           "MV_PUSH_VAPID_PRIVATE_KEY": b64u(vapid.private_numbers().private_value.to_bytes(32, "big")),
           "MV_PUSH_VAPID_PUBLIC_KEY": b64u(point_of(vapid)),
           "MV_PUSH_ALLOW_LOOPBACK": "1" if allow_loopback else "0"}
    if ca_file:
        env["SSL_CERT_FILE"] = str(ca_file)
    return env


@pytest.fixture
def server(seeded_server, tmp_path, vapid, certificates):
    return make_server(seeded_server, tmp_path / "srv", push_env(vapid, certificates[0]))


def rows(server, user_id):
    with sqlite3.connect(server.main_db) as db:
        found = db.execute("select endpoint, provider, token, p256dh, auth, permission "
                           "from push_subscriptions where client_id = ? order by endpoint",
                           (user_id,)).fetchall()
    db.close()
    return found


def subscription(endpoint, ua_key=None, auth=b"0123456789abcdef", **extra):
    ua_key = ua_key or ec.generate_private_key(ec.SECP256R1())
    body = dict(endpoint=endpoint, p256dh=b64u(point_of(ua_key)), auth=b64u(auth),
                permission="granted", user_agent="pytest", platform="linux", supported=True)
    body.update(extra)
    return {"push_subscription_update": body}


async def subscribe(port, user, *frames):
    """Sends the frames on a session of user, then closes it once the last one is stored."""
    ws, _ = await logged_on(port, user)
    for frame in frames:
        await ws.send(json.dumps(frame))
    # The command has no answer: a later command on the same connection runs after it.
    await ws.send(json.dumps({"load_messages": {"contact_id": ALICE[0], "limit": 1}}))
    while "history_page" not in json.loads(await asyncio.wait_for(ws.recv(), 10)):
        pass
    await ws.close()


def test_subscriptions_are_stored_moved_and_withdrawn_by_the_client(server):
    a, b = "https://push.example.net/a", "https://push.example.net/b"
    cases = [
        ("stored", [subscription(a)], [a]),
        ("same key replaced", [subscription(a, permission="denied")], [a]),
        ("moved to a new endpoint", [subscription(b, previous_endpoint=a)], [b]),
        ("keyed by a token", [subscription("", token="tok-1", provider="fcm")], [b, "tok-1"]),
        ("withdrawn", [subscription("", previous_endpoint="tok-1"),
                       subscription("", previous_endpoint=b)], []),
        ("plain http refused", [subscription("http://push.example.net/c")], []),
        ("address literal refused", [subscription("https://127.0.0.1/d")], []),
    ]
    for name, frames, expected in cases:
        run(subscribe(server.port, BOB, *frames))
        assert [r[0] for r in rows(server, BOB[0])] == expected, name
    for line in ("subscription cleared/skipped", "endpoint refused"):
        assert wait_for(lambda: line in server.log, timeout=10), line

    # A user keeps his newest subscriptions only.
    run(subscribe(server.port, BOB, *[subscription(f"https://push.example.net/n{i:02d}")
                                      for i in range(25)]))
    kept = [r[0] for r in rows(server, BOB[0])]
    assert kept == [f"https://push.example.net/n{i:02d}" for i in range(15, 25)], kept


def test_a_deleted_users_subscriptions_go_with_him(seeded_server, tmp_path, vapid, certificates):
    """An administrator deletes Bob: his subscription rows are removed with him, and Alice's
    stay."""
    from test_admin_api import OWNER, SECRET, curl_json
    from ws_client import tokens
    env = dict(push_env(vapid, certificates[0]), MV_JWT_SECRET=SECRET)
    users = [u + (u[0] - 1000,) for u in (ALICE, BOB)] + [
        (OWNER[0], OWNER[1], OWNER[2], OWNER[3], OWNER[0], OWNER[4])]
    server = seeded_server(tmp_path / "srv", users=users, env=env)
    run(subscribe(server.port, BOB, subscription("https://push.example.net/bob-1"),
                  subscription("", token="bob-tok", provider="fcm")))
    run(subscribe(server.port, ALICE, subscription("https://push.example.net/alice")))
    assert len(rows(server, BOB[0])) == 2

    owner = tokens(server, OWNER[2], OWNER[3])[0]
    assert curl_json(server, "POST", "admin_delete_user", token=owner,
                     body=json.dumps({"id": BOB[0]})) == (200, {"message": "OK", "result": 200})
    assert rows(server, BOB[0]) == []
    assert [r[0] for r in rows(server, ALICE[0])] == ["https://push.example.net/alice"]


SUBSCRIBERS = 4  # sessions of each deleted user, each sending subscriptions until it is ended
DELETED = [(1010 + n, f"Gone {n}", f"gone-{n}", f"gone-{n}-password") for n in range(3)]


def test_a_subscription_racing_the_users_deletion_is_not_stored(seeded_server, tmp_path, vapid,
                                                                 certificates):
    """The sessions of a user keep sending subscriptions while an administrator deletes him
    (so for a few users in turn): whichever of them the server handles after the deletion stores
    nothing, so that no row is left of a user who is gone."""
    from test_admin_api import OWNER, SECRET, curl_json
    from ws_client import tokens
    env = dict(push_env(vapid, certificates[0]), MV_JWT_SECRET=SECRET)
    users = [u + (u[0] - 1000,) for u in [ALICE] + DELETED] + [
        (OWNER[0], OWNER[1], OWNER[2], OWNER[3], OWNER[0], OWNER[4])]
    server = seeded_server(tmp_path / "srv", users=users, env=env)
    owner = tokens(server, OWNER[2], OWNER[3])[0]

    async def subscribe_until_ended(ws, n):
        i = 0
        try:
            while True:
                await ws.send(json.dumps(subscription(f"https://push.example.net/{n}-{i}")))
                i += 1
                await asyncio.sleep(0.002)
        except Exception:  # the server ended the session
            return i

    async def delete_while_subscribing(user):
        sessions = [(await logged_on(server.port, user))[0] for _ in range(SUBSCRIBERS)]
        senders = [asyncio.ensure_future(subscribe_until_ended(ws, n))
                   for n, ws in enumerate(sessions)]
        await asyncio.sleep(0.5)
        deleted = await asyncio.to_thread(curl_json, server, "POST", "admin_delete_user",
                                          token=owner, body=json.dumps({"id": user[0]}))
        sent = await asyncio.wait_for(asyncio.gather(*senders), 30)
        return deleted, sent

    for user in DELETED:
        deleted, sent = run(delete_while_subscribing(user))
        assert deleted == (200, {"message": "OK", "result": 200})
        assert all(sent), sent
    time.sleep(1.0)  # what was still on its way has been handled by now
    for user in DELETED:
        assert rows(server, user[0]) == [], user


def test_a_subscription_sent_again_and_again_writes_once_and_logs_within_a_budget(server):
    """A logged-on client that sends its unchanged subscription over and over: the row is
    written once (its time stays that of the first write), and the lines the updates make stay
    within the session's budget."""
    sub = subscription("https://push.example.net/again")
    stamp = "select updated_at from push_subscriptions where client_id = ?"

    def updated_at():
        with sqlite3.connect(server.main_db) as db:
            row = db.execute(stamp, (BOB[0],)).fetchone()
        db.close()
        return row[0] if row else None

    async def go():
        ws, _ = await logged_on(server.port, BOB)
        await ws.send(json.dumps(sub))
        await ws.send(json.dumps({"load_messages": {"contact_id": ALICE[0], "limit": 1}}))
        while "history_page" not in json.loads(await asyncio.wait_for(ws.recv(), 10)):
            pass
        first = await asyncio.to_thread(updated_at)
        await asyncio.sleep(1.2)  # a write now would stamp another second
        for _ in range(2000):
            await ws.send(json.dumps(sub))
        await ws.send(json.dumps({"load_messages": {"contact_id": ALICE[0], "limit": 1}}))
        while "history_page" not in json.loads(await asyncio.wait_for(ws.recv(), 30)):
            pass
        await ws.close()
        return first
    first = run(go())
    time.sleep(1.2)  # the loggers flush every second
    lines = server.log.count("PushSubscriptionUpdate ::")
    print(f"2001 updates of one subscription: {lines} lines, row stamped at {first} and then "
          f"{updated_at()}")
    assert first is not None
    assert updated_at() == first
    assert 1 <= lines <= 21, lines


def standard_base64_key():
    """A VAPID key pair whose private key's standard Base64 text holds "+" or "/" (which the
    URL-safe alphabet has not), with its padding: (key, private text, public text)."""
    while True:
        key = ec.generate_private_key(ec.SECP256R1())
        private = base64.b64encode(key.private_numbers().private_value.to_bytes(32, "big"))
        if b"+" in private or b"/" in private:
            return key, private.decode(), base64.b64encode(point_of(key)).decode()


def test_vapid_keys_in_standard_base64_sign_deliveries(seeded_server, tmp_path, certificates,
                                                       sink):
    """Keys configured in standard Base64, padded, as many key tools print them: deliveries are
    signed with them as with their Base64url form."""
    key, private, public = standard_base64_key()
    env = dict(push_env(key, certificates[0]), MV_PUSH_VAPID_PRIVATE_KEY=private,
               MV_PUSH_VAPID_PUBLIC_KEY=public[:40] + "\n" + public[40:])
    server = make_server(seeded_server, tmp_path / "srv", env)
    run(subscribe(server.port, BOB, subscription(f"https://localhost:{sink.port}/wpush/bob")))
    got = run(message_until_pushed(server, sink, "standard"))
    assert got, server.log[-3000:]
    h = dict(got[1])
    token = h["Authorization"].split(" ", 1)[1].split(", ")[0][len("t="):]
    jwt.decode(token, key.public_key(), algorithms=["ES256"], audience="https://localhost")
    assert h["Crypto-Key"] == "p256ecdsa=" + b64u(point_of(key))
    assert "mismatch" not in server.log


def test_a_vapid_key_that_does_not_decode_is_refused_when_settings_are_saved(seeded_server,
                                                                             tmp_path):
    """The administrator's save with a key that no browser would read is refused, and the
    settings stay as they were; keys in either alphabet are taken."""
    from test_admin_api import OWNER, SECRET, curl_json
    from ws_client import tokens
    server = seeded_server(tmp_path / "srv", users=[OWNER[:4] + (OWNER[0], OWNER[4])],
                           env={"MV_JWT_SECRET": SECRET})
    owner = tokens(server, OWNER[2], OWNER[3])[0]
    status, before = curl_json(server, "GET", "admin_server_settings", token=owner)
    assert status == 200, before
    current = {**before, "company": "Push Test", "server_id": "push-1"}
    _, private, public = standard_base64_key()
    for name, keys in [("a private key with a dot", {"push_vapid_private_key": "ab.cd"}),
                       ("a public key cut short", {"push_vapid_private_key": private,
                                                   "push_vapid_public_key": public[:-3]})]:
        status, reply = curl_json(server, "POST", "admin_save_server_settings", token=owner,
                                  body=json.dumps({**current, **keys}))
        assert (status, reply) == (400, {"message": "VAPID keys must be Base64 or Base64url text",
                                         "result": 400}), name
    status, after = curl_json(server, "GET", "admin_server_settings", token=owner)
    assert after == before
    ready = server.ready_lines()
    status, reply = curl_json(server, "POST", "admin_save_server_settings", token=owner,
                              body=json.dumps({**current, "push_vapid_private_key": private,
                                               "push_vapid_public_key": public}))
    assert status == 200, reply
    assert server.wait_restarted(ready) > ready


async def message_until_pushed(server, sink, text, tries=10):
    """Alice writes to Bob until the push service sees a request (Bob's session may still be
    closing when the first message goes out); the request, or None."""
    alice, _ = await logged_on(server.port, ALICE)
    try:
        for i in range(tries):
            await alice.send(json.dumps({"delivery_messages": [dict(
                guid=f"{text}-{i}-{time.monotonic_ns()}", type=1, status=1,
                subscriber_id=BOB[0], text=text)]}))
            got = await asyncio.get_running_loop().run_in_executor(None, sink.next, 3)
            if got:
                return got
        return None
    finally:
        await alice.close()


def test_a_notice_reaches_the_push_service_encrypted_and_signed(server, sink, vapid,
                                                                npm_modules):
    ua_key = ec.generate_private_key(ec.SECP256R1())
    auth = os.urandom(16)
    endpoint = f"https://localhost:{sink.port}/wpush/bob?x=1"
    run(subscribe(server.port, BOB, subscription(endpoint, ua_key, auth)))
    assert [r[0] for r in rows(server, BOB[0])] == [endpoint]

    got = run(message_until_pushed(server, sink, "# Hi\n**there** [docs](u)"))
    assert got, server.log
    path, headers, body = got
    assert path == "/wpush/bob?x=1"
    names = [k for k, _ in headers]
    assert names == ["Host", "User-Agent", "TTL", "Content-Type", "Content-Encoding",
                     "Authorization", "Crypto-Key", "Connection", "Content-Length"], headers
    h = dict(headers)
    assert h["Host"] == "localhost" and h["TTL"] == "120"
    assert h["Content-Encoding"] == "aes128gcm"
    assert h["Content-Type"] == "application/octet-stream"
    assert int(h["Content-Length"]) == len(body) <= 4096
    server_key = b64u(point_of(vapid))
    assert h["Crypto-Key"] == "p256ecdsa=" + server_key
    scheme, _, rest = h["Authorization"].partition(" ")
    token_part, key_part = rest.split(", ")
    assert scheme == "vapid" and key_part == "k=" + server_key
    token = token_part[len("t="):]

    # The push service's check of the token.
    claims = jwt.decode(token, vapid.public_key(), algorithms=["ES256"],
                        audience="https://localhost")
    assert claims["sub"] == "mailto:ops@example.org"
    assert 3500 <= claims["exp"] - time.time() <= 3700

    # The browser's decryption.
    payload = json.loads(browser_decrypt(body, ua_key, auth))
    assert payload["title"] == "Alice" and payload["body"] == "Hi · there docs", payload
    assert payload["type"] == "message" and payload["client_id"] == BOB[0]
    assert payload["author"] == "Alice"

    # And the same with the npm packages.
    job = dict(body=base64.b64encode(body).decode(),
               ua_private=b64u(ua_key.private_numbers().private_value.to_bytes(32, "big")),
               auth=b64u(auth), vapid_public=server_key, token=token,
               audience="https://localhost")
    done = subprocess.run(["node", os.path.join(HERE, "push_verify.mjs")],
                          input=json.dumps(job).encode(), capture_output=True, timeout=60,
                          env=dict(os.environ, PUSH_NODE_MODULES=str(npm_modules)))
    assert done.returncode == 0, done.stderr.decode()
    checked = json.loads(done.stdout)
    assert json.loads(checked["plain"]) == payload
    assert checked["sub"] == "mailto:ops@example.org"

    # Other refusals keep the subscription; one reported gone is removed.
    sink.statuses.put(429)
    assert run(message_until_pushed(server, sink, "busy"))
    assert wait_for(lambda: "HTTP response (status: 429" in server.log, timeout=10)
    assert [r[0] for r in rows(server, BOB[0])] == [endpoint]
    sink.statuses.put(410)
    assert run(message_until_pushed(server, sink, "again"))
    assert wait_for(lambda: rows(server, BOB[0]) == [], timeout=10), server.log
    assert wait_for(lambda: "expired subscription removed" in server.log, timeout=10)


def test_a_message_whose_history_write_failed_is_pushed_to_nobody(server, sink):
    ua_key = ec.generate_private_key(ec.SECP256R1())
    auth = os.urandom(16)
    run(subscribe(server.port, BOB, subscription(f"https://localhost:{sink.port}/wpush/bob",
                                                 ua_key, auth)))
    # The history refuses every message whose guid starts with "doomed".
    with sqlite3.connect(server.data / "history.db") as db:
        db.execute("create trigger doomed before insert on messages when new.guid like 'doomed%' "
                   "begin select raise(abort, 'doomed'); end")
    db.close()

    async def send_pairs():
        """A doomed message, then one that is stored, until the push service sees a request
        (Bob's session may still be closing at first); the pushed payload."""
        alice, _ = await logged_on(server.port, ALICE)
        try:
            for i in range(10):
                for name in ("doomed", "stored"):
                    await alice.send(json.dumps({"delivery_messages": [dict(
                        guid=f"{name}-{i}-{time.monotonic_ns()}", type=1, status=1,
                        subscriber_id=BOB[0], text=f"{name} text")]}))
                got = await asyncio.get_running_loop().run_in_executor(None, sink.next, 3)
                if got:
                    return json.loads(browser_decrypt(got[2], ua_key, auth))
            return None
        finally:
            await alice.close()

    payload = run(send_pairs())
    assert payload, server.log
    # Notices leave one at a time in the order of their messages: the doomed one, sent first,
    # had none.
    assert payload["message_id"].startswith("stored-"), payload
    assert payload["body"] == "stored text"
    assert wait_for(lambda: "doomed" in server.log, timeout=10)


@pytest.mark.parametrize("case", ["loopback not allowed", "test CA not trusted"])
def test_the_server_does_not_push_where_it_must_not(seeded_server, tmp_path, vapid, certificates,
                                                    sink, case):
    env = push_env(vapid, None if case == "test CA not trusted" else certificates[0],
                   allow_loopback=case != "loopback not allowed")
    srv = make_server(seeded_server, tmp_path / "srv", env)
    try:
        endpoint = f"https://localhost:{sink.port}/wpush/bob"
        run(subscribe(srv.port, BOB, subscription(endpoint)))
        assert rows(srv, BOB[0])
        assert run(message_until_pushed(srv, sink, "hello", tries=2)) is None
        expected = ("endpoint address refused" if case == "loopback not allowed"
                    else "TLS handshake error")
        assert wait_for(lambda: expected in srv.log, timeout=10), srv.log
        assert rows(srv, BOB[0]), "a failed delivery keeps the subscription"
    finally:
        code, _ = srv.stop()
        assert code == 0


# --- push services on special addresses -----------------------------------------------------

# Endpoint names that the server resolves, through a hosts file of its own, inside a network
# namespace the test makes: one public address it reaches, and one address of each class the
# outbound address policy refuses (a name whose answers mix both classes included). Every
# address is on the namespace's loopback, where one receiver listens on all of them.
SPECIAL_ENDPOINTS = [
    # (name, addresses, reached)
    ("public", ["8.8.8.8"], True),
    ("private", ["10.0.0.1"], False),
    ("protocol-assignments", ["192.0.0.8"], False),
    ("benchmarking", ["198.18.0.1"], False),
    ("documentation", ["2001:db8::1"], False),
    ("sixtofour", ["2002:c0a8:101::1"], False),
    ("nat64", ["64:ff9b::a00:1"], False),
    ("local-nat64", ["64:ff9b:1::1"], False),
    ("teredo", ["2001::1"], False),
    ("mixed", ["8.8.4.4", "198.18.0.2"], False),
]


def plain_address(text):
    address = ipaddress.ip_address(text)
    return str(getattr(address, "ipv4_mapped", None) or address)


async def message_bob(port):
    alice, _ = await logged_on(port, ALICE)
    try:
        await alice.send(json.dumps({"delivery_messages": [dict(
            guid=f"special-{time.monotonic_ns()}", type=1, status=1, subscriber_id=BOB[0],
            text="hello")]}))
        # The message is stored and its notice queued before the next command is answered.
        await alice.send(json.dumps({"load_messages": {"contact_id": BOB[0], "limit": 1}}))
        while "history_page" not in json.loads(await asyncio.wait_for(alice.recv(), 10)):
            pass
    finally:
        await alice.close()


@pytest.mark.skipif(not netns.can_make_namespaces(),
                    reason="needs root and ip netns for the push services' network")
def test_push_services_on_special_addresses_are_not_reached(tmp_path, vapid, certificates):
    from conftest import MVSERVER
    from test_webhooks import Receiver
    ua_key = ec.generate_private_key(ec.SECP256R1())
    hosts = tmp_path / "hosts"
    lines = ["127.0.0.1 localhost"]
    with netns.namespace() as ns:
        for name, addresses, _ in SPECIAL_ENDPOINTS:
            for a in addresses:
                netns.run(ns, "ip", "addr", "add", a + ("/128" if ":" in a else "/32"),
                          "dev", "lo")
                lines.append(f"{a} push-{name}.test")
        hosts.write_text("\n".join(lines) + "\n")
        receiver = Receiver(ns, tmp_path, certificates[1], certificates[2])
        endpoints = {name: f"https://push-{name}.test:{receiver.port}/wpush/bob"
                     for name, _, _ in SPECIAL_ENDPOINTS}

        def seed(db):
            for u in (ALICE, BOB):
                insert_user(db, *u, u[0] - 1000)
            db.executemany("insert into push_subscriptions (client_id, endpoint, p256dh, auth, "
                           "permission, provider, updated_at) values (?, ?, ?, ?, 'granted', "
                           "'webpush', 1)",
                           [(BOB[0], e, b64u(point_of(ua_key)), b64u(b"0123456789abcdef"))
                            for e in endpoints.values()])

        srv = Server(MVSERVER, tmp_path / "srv",
                     env=push_env(vapid, certificates[0], allow_loopback=False),
                     preexec_fn=netns.inside(ns, hosts))
        try:
            start_seeded(srv, seed)
            netns.call_inside(ns, run, message_bob(srv.port))
            for name, _, reached in SPECIAL_ENDPOINTS:
                line = (f"TLS handshake error (client_id: {BOB[0]}, endpoint_host: push-{name}"
                        if reached else
                        f"endpoint address refused (client_id: {BOB[0]}, endpoint_host: "
                        f"push-{name}.test)")
                assert wait_for(lambda: line in srv.log, timeout=30), (name, srv.log)
            reached = {plain_address(c["to"]) for c in receiver.connections()}
            assert reached == {"8.8.8.8"}, reached
            assert rows(srv, BOB[0]), "a refused endpoint keeps its subscription"
        finally:
            srv.stop()
            receiver.stop()
