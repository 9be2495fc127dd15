"""A partner's saved webhook setting sends what waited for it at once, against the real server:
the dispatcher looks at its queue only once a minute here, yet a delivery that was queued while
the partner's webhook was off reaches the partner's HTTPS receiver (loopback, certificate from a
test CA) within seconds of the partner switching it on, signed with the secret just saved."""
import base64
import json
import sqlite3
import time

import pytest

from frontend_server import wait_for
from test_partner_recordings import LoopbackReceiver, header, integration_rows
from test_partner_rooms import (ENABLED, JWT_SECRET, PARTNER_A, SECRET_A, USERS, curl,
                                partner_accounts, service_token)
from test_webhooks import make_certificates, openssl_hmac

POLL_MS = 60000  # far longer than the test waits for the delivery
HOOK_SECRET = "partner-hook-secret-0123456789"
DELIVERY = "wh_000030010000000000000000rec-waiting"


@pytest.fixture
def receiver(tmp_path):
    ca, cert, key = make_certificates(tmp_path)
    r = LoopbackReceiver(tmp_path, cert, key)
    r.ca = ca
    try:
        yield r
    finally:
        r.stop()


def test_a_saved_webhook_setting_sends_the_waiting_delivery_at_once(receiver, seeded_server):
    def partners(srv):
        partner_accounts(srv)
        payload = json.dumps({"created_at": "2026-03-01T09:05:07Z", "data": {"recording_id": "r1"},
                              "id": DELIVERY, "type": "recording.ready"}, separators=(",", ":"))
        with sqlite3.connect(srv.data / "integration.db") as idb:
            # Switched off, with an address the partner no longer uses; one delivery due.
            idb.execute("insert into webhook_subscriptions values (?, ?, ?, "
                        "'[\"recording.ready\"]', 0, 1, 1)",
                        (PARTNER_A[0], "https://hooks.partner.example/old",
                         "old-secret-0123456789"))
            idb.execute("insert into webhook_deliveries(id, client_id, event_type, event_key, "
                        "payload, status, attempts, next_attempt_at, created_at) values "
                        "(?, ?, 'recording.ready', 'r1', ?, 'pending', 0, 0, 0)",
                        (DELIVERY, PARTNER_A[0], payload))
        idb.close()

    server = seeded_server(users=USERS, prepare=partners, extra=ENABLED,
                           env={"MV_JWT_SECRET": JWT_SECRET, "SSL_CERT_FILE": str(receiver.ca),
                                "MV_WEBHOOK_ALLOW_TEST_NETWORKS": "1",
                                "MV_WEBHOOK_POLL_MS": str(POLL_MS)})
    server.secrets |= {SECRET_A, HOOK_SECRET}
    # Both starts (the seeding one and this one) have started the dispatcher.
    assert wait_for(lambda: server.log.count("Integration webhook dispatcher started") == 2)
    token = service_token(server, "lms-a", SECRET_A)
    # The dispatcher has looked at the queue at its start and found nothing it may send.
    assert integration_rows(server, "select status, attempts from webhook_deliveries") == [
        ("pending", 0)]
    assert receiver.requests() == []

    saved = time.monotonic()
    status, doc = curl(server, "PUT", "webhook", token=token,
                       body={"url": f"https://127.0.0.1:{receiver.port}/ok",
                             "secret": HOOK_SECRET, "enabled": True})
    assert status == 200 and doc["enabled"] is True, doc
    assert wait_for(lambda: len(receiver.requests("/ok")) == 1, timeout=20), (
        integration_rows(server, "select status, attempts, last_error from webhook_deliveries"))
    assert time.monotonic() - saved < 10
    request = receiver.requests("/ok")[0]
    assert header(request, "X-Meridvolta-Delivery") == DELIVERY
    body = base64.b64decode(request["body"])
    signed = header(request, "X-Meridvolta-Timestamp").encode() + b"." + body
    assert header(request, "X-Meridvolta-Signature") == "sha256=" + openssl_hmac(HOOK_SECRET,
                                                                                  signed)
    assert wait_for(lambda: integration_rows(
        server, "select status from webhook_deliveries") == [("delivered",)])
