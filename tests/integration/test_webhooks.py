"""Partner webhooks against the real server: the server and a partner's HTTPS receiver
(203.0.113.7, certificate from a test CA) share a network namespace that the test makes. Queued
deliveries reach the receiver as one signed POST each; a 503 is retried after the first delay, a
404 fails the delivery; a delivery cut off by a crash is due again after the restart; and with
the test switch off, no loopback, private or embedded-loopback address is connected to."""
import base64
import ipaddress
import json
import os
import sqlite3
import subprocess
import time

import pytest
from cryptography import x509

import netns
import certauthority
from frontend_server import Server, wait_for

pytestmark = pytest.mark.skipif(not netns.can_make_namespaces(),
                                reason="needs root and ip netns for the partner's network")

HERE = os.path.dirname(os.path.abspath(__file__))
PARTNER = "203.0.113.7"
SECRET = "partner-shared-secret-0123456789"
inside = netns.inside


def make_certificates(folder):
    """A test CA and a receiver certificate for the partner's and the loopback address."""
    names = [x509.IPAddress(ipaddress.ip_address(a)) for a in (PARTNER, "127.0.0.1", "::1")]
    return certauthority.make_certificates(folder, "webhook", "partner", names, "partner")


class Receiver:
    def __init__(self, ns, folder, cert, key):
        self.log = folder / "receiver.jsonl"
        self.log.write_text("")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "webhook_receiver.py"), str(cert), str(key),
             str(self.log)], stdout=subprocess.PIPE, text=True, preexec_fn=inside(ns))
        self.port = int(self.proc.stdout.readline())

    def entries(self):
        return [json.loads(line) for line in self.log.read_text().splitlines() if line]

    def requests(self, path=None):
        return [e for e in self.entries()
                if "path" in e and (path is None or e["path"].startswith(path))]

    def connections(self):
        return [e for e in self.entries() if "connection" in e]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def partner(tmp_path):
    """The namespace with the partner's address, and the receiver listening in it."""
    with netns.namespace() as ns:
        netns.run(ns, "ip", "addr", "add", f"{PARTNER}/32", "dev", "lo")
        ca, cert, key = make_certificates(tmp_path)
        receiver = Receiver(ns, tmp_path, cert, key)
        try:
            yield ns, ca, receiver
        finally:
            receiver.stop()


def make_server(ns, ca, root, allow_test_networks=True):
    env = {"SSL_CERT_FILE": str(ca), "MV_INTEGRATION_ENABLED": "1",
           "MV_WEBHOOK_ALLOW_TEST_NETWORKS": "1" if allow_test_networks else "0"}
    server = Server(os.environ["MVSERVER"], root, env=env, preexec_fn=inside(ns))
    server.secrets.add(SECRET)  # its log must never show the shared secret
    return server


def seed(server, rows):
    """Starts the server once so that it makes its databases, then queues rows of
    (client, url, key) while it is stopped, and starts it again."""
    server.start()
    assert server.stop()[0] == 0
    with sqlite3.connect(server.data / "integration.db") as db:
        for client, url, key in rows:
            db.execute("insert or replace into webhook_subscriptions values "
                       "(?, ?, ?, '[\"recording.ready\"]', 1, 1, 1)", (client, url, SECRET))
            delivery = f"wh_{client:08d}{key:>24}".replace(" ", "0")
            payload = json.dumps({"created_at": "2026-03-01T09:05:07Z",
                                  "data": {"recording_id": key, "note": "caf\u00e9"},
                                  "id": delivery, "type": "recording.ready"},
                                 separators=(",", ":"), ensure_ascii=False)
            db.execute("insert into webhook_deliveries(id, client_id, event_type, event_key, "
                       "payload, status, attempts, next_attempt_at, created_at) values "
                       "(?, ?, 'recording.ready', ?, ?, 'pending', 0, 0, 0)",
                       (delivery, client, key, payload))
    db.close()
    server.start()


def row(server, client):
    with sqlite3.connect(server.data / "integration.db") as db:
        found = db.execute("select status, attempts, next_attempt_at, last_status, last_error, "
                           "payload from webhook_deliveries where client_id = ?",
                           (client,)).fetchone()
    db.close()
    return found


def openssl_hmac(secret, data):
    out = subprocess.run(["openssl", "dgst", "-sha256", "-hmac", secret], input=data,
                         capture_output=True, check=True).stdout.decode()
    return out.strip().split("= ")[-1]


def test_a_queued_delivery_is_one_post_signed_with_the_shared_secret(tmp_path, partner):
    ns, ca, receiver = partner
    server = make_server(ns, ca, tmp_path / "server")
    try:
        seed(server, [(501, f"https://{PARTNER}:{receiver.port}/ok?source=meridvolta", "rec-1")])
        assert wait_for(lambda: row(server, 501)[0] == "delivered", timeout=30), row(server, 501)
        status, attempts, _, last_status, last_error, payload = row(server, 501)
        assert (attempts, last_status, last_error) == (1, 200, "")
        requests = receiver.requests()
        assert len(requests) == 1
        request = requests[0]
        assert request["path"] == "/ok?source=meridvolta"
        headers = dict(request["headers"])
        body = base64.b64decode(request["body"])
        assert body == payload.encode()
        assert headers["Host"] == f"{PARTNER}:{receiver.port}"
        assert headers["Content-Type"] == "application/json"
        assert headers["X-Meridvolta-Event"] == "recording.ready"
        assert headers["X-Meridvolta-Delivery"] == json.loads(payload)["id"]
        timestamp = headers["X-Meridvolta-Timestamp"]
        assert abs(int(timestamp) - time.time()) < 60
        signed = timestamp.encode() + b"." + body
        assert headers["X-Meridvolta-Signature"] == "sha256=" + openssl_hmac(SECRET, signed)
        assert headers["X-Meridvolta-Signature"] != "sha256=" + openssl_hmac("other", signed)
        # The line is written just after the row: wait for it rather than race the server.
        assert wait_for(lambda: "Integration webhook delivered" in server.log, timeout=10), server.log
    finally:
        server.stop()


def test_503_is_retried_after_the_first_delay_and_404_fails_at_once(tmp_path, partner):
    ns, ca, receiver = partner
    server = make_server(ns, ca, tmp_path / "server")
    try:
        seed(server, [(601, f"https://{PARTNER}:{receiver.port}/busy", "rec-busy"),
                      (602, f"https://{PARTNER}:{receiver.port}/gone", "rec-gone")])
        assert wait_for(lambda: row(server, 602)[0] == "failed", timeout=30), row(server, 602)
        assert row(server, 602)[1:5:2] == (1, 404)
        assert row(server, 602)[4] == "no such hook"
        assert wait_for(lambda: row(server, 601)[0] == "retry", timeout=30), row(server, 601)
        status, attempts, due, last_status, _, _ = row(server, 601)
        first = receiver.requests("/busy")[0]["t"]
        assert (attempts, last_status) == (1, 503)
        assert 9 <= due - first <= 12, (due, first)
        # The second attempt comes when it is due, not before, and the next delay is longer.
        assert wait_for(lambda: len(receiver.requests("/busy")) == 2, timeout=20)
        second = receiver.requests("/busy")[1]["t"]
        assert 9.5 <= second - first <= 14, second - first
        assert wait_for(lambda: row(server, 601)[1] == 2 and row(server, 601)[0] == "retry",
                        timeout=10)
        # The due time is kept in whole seconds of the server's clock, which reads the coarse
        # system clock (a few milliseconds behind the receiver's): one second of slack below, as
        # for the first delay.
        assert 28 <= row(server, 601)[2] - second <= 32
        assert len(receiver.requests("/gone")) == 1
        assert "final: Y" in server.log and "final: N" in server.log
    finally:
        server.stop()


def test_a_delivery_cut_off_by_a_crash_is_due_again_after_the_restart(tmp_path, partner):
    ns, ca, receiver = partner
    server = make_server(ns, ca, tmp_path / "server")
    try:
        seed(server, [(701, f"https://{PARTNER}:{receiver.port}/hang", "rec-hang")])
        assert wait_for(lambda: len(receiver.requests("/hang")) == 1, timeout=30)
        assert row(server, 701)[:2] == ("sending", 1)
        server.proc.kill()
        server.stop()
        assert row(server, 701)[:2] == ("sending", 1)
        # Held back after the restart so that the repaired row stays visible.
        with sqlite3.connect(server.data / "integration.db") as db:
            db.execute("update webhook_subscriptions set enabled = 0 where client_id = 701")
        db.close()
        restarted = int(time.time())
        server.start()
        assert wait_for(lambda: row(server, 701)[0] == "retry", timeout=10), row(server, 701)
        status, attempts, due, _, _, _ = row(server, 701)
        assert attempts == 1
        assert restarted - 1 <= due <= time.time() + 1
        assert len(receiver.requests("/hang")) == 1
    finally:
        server.stop()


def test_with_the_switch_off_no_blocked_address_is_connected(tmp_path, partner):
    ns, ca, receiver = partner
    server = make_server(ns, ca, tmp_path / "server", allow_test_networks=False)
    port = receiver.port
    urls = {801: f"https://127.0.0.1:{port}/ok", 802: f"https://10.0.0.1:{port}/ok",
            803: f"https://[::ffff:127.0.0.1]:{port}/ok", 804: f"https://[64:ff9b::7f00:1]:{port}/ok",
            805: f"https://[::1]:{port}/ok", 806: f"https://{PARTNER}:{port}/ok"}
    # One address of each other class the policy refuses, IPv4 inside IPv6 included.
    for client, host in enumerate(["192.0.0.8", "198.18.0.1", "169.254.169.254", "100.64.0.1",
                                   "[2002:c0a8:101::1]", "[2002:7f00:1::1]", "[64:ff9b::a00:1]",
                                   "[64:ff9b:1::1]", "[2001::1]", "[::a00:1]", "[fd00::1]"],
                                  start=807):
        urls[client] = f"https://{host}:{port}/ok"
    try:
        seed(server, [(client, url, f"rec-{client}") for client, url in urls.items()])
        for client in urls:
            assert wait_for(lambda: row(server, client)[0] == "retry", timeout=30), client
            status, attempts, _, last_status, last_error, _ = row(server, client)
            assert (attempts, last_status) == (1, 0), client
            assert last_error == "webhook URL resolved to a private or local address", client
        assert receiver.connections() == []
    finally:
        server.stop()


def test_a_stalled_partners_many_rows_do_not_hold_another_partner_back(tmp_path, partner):
    # Partner 901's receiver hangs on every request and 901 has 80 rows due, all queued before
    # partner 902's one row: 902's delivery still leaves in the first passes.
    ns, ca, receiver = partner
    server = make_server(ns, ca, tmp_path / "server")
    try:
        url = f"https://{PARTNER}:{receiver.port}"
        seed(server, [(901, f"{url}/hang", f"rec-{i:03d}") for i in range(80)]
             + [(902, f"{url}/ok", "rec-late")])
        started = time.time()
        assert wait_for(lambda: row(server, 902)[0] == "delivered", timeout=20), row(server, 902)
        assert time.time() - started < 10
        assert len(receiver.requests("/ok")) == 1
        # The stalled partner holds one delivery in flight; its other rows wait behind it.
        with sqlite3.connect(server.data / "integration.db") as db:
            states = dict(db.execute("select status, count(*) from webhook_deliveries where "
                                     "client_id = 901 group by status").fetchall())
        db.close()
        assert states == {"sending": 1, "pending": 79}, states
        assert len(receiver.requests("/hang")) == 1
    finally:
        server.stop()
