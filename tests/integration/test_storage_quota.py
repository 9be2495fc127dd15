"""The objects one user stores, against the real server over HTTPS: their count and bytes are
bounded on every way an object is made (POST of a whole object, PUT by id and its growth, a
chunked upload's start and completion), the refusal is the one a too-large object gets (400 with
the reason, a log line, nothing stored), and another user still stores."""
import json

from frontend_server import wait_for
from test_storage import ALICE, BOB, curl, make_server
from ws_client import access_token

KIB = 1 << 10
MAX_OBJECTS = 4
MAX_BYTES = 1024 * KIB
TOO_MANY = "Too many stored objects"
TOO_BIG = "Stored size limit exceeded"


def test_one_user_is_bounded_while_another_still_stores(seeded_server):
    server = make_server(seeded_server, {
        "MV_STORAGE_MAX_STORED_OBJECTS_PER_USER": str(MAX_OBJECTS),
        "MV_STORAGE_MAX_STORED_BYTES_PER_USER": "1M",
    })
    alice = access_token(server, ALICE)
    bob = access_token(server, BOB)

    def post(token, size):
        status, _, body = curl(server, "POST", "/api/storage/blobs", token, data=b"a" * size)
        return status, json.loads(body)

    def put(token, name, size):
        status, _, body = curl(server, "PUT", f"/api/storage/blobs/{name}", token,
                               data=b"p" * size)
        return status, json.loads(body)

    def start(token, size):
        status, _, body = curl(server, "POST", "/api/storage/uploads", token,
                               headers=[f"X-Upload-Size: {size}"])
        return status, json.loads(body)

    # Each step: what it does, its status and the error it carries (None: stored).
    steps = [
        ("whole", lambda: post(alice, 400 * KIB), 200, None),
        ("by id", lambda: put(alice, "alice-notes", 400 * KIB), 200, None),
        ("whole, past the bytes", lambda: post(alice, 300 * KIB), 400, TOO_BIG),
        ("by id, past the bytes", lambda: put(alice, "alice-more", 300 * KIB), 400, TOO_BIG),
        ("rewrite growing past the bytes", lambda: put(alice, "alice-notes", 700 * KIB), 400,
         TOO_BIG),
        ("upload start, past the bytes", lambda: start(alice, 300 * KIB), 400, TOO_BIG),
        ("another user", lambda: post(bob, 900 * KIB), 200, None),
        ("rewrite shrinking", lambda: put(alice, "alice-notes", 10 * KIB), 200, None),
        ("whole, small", lambda: post(alice, 1), 200, None),
        ("whole, small again", lambda: post(alice, 1), 200, None),
        ("whole, past the count", lambda: post(alice, 1), 400, TOO_MANY),
        ("upload start, past the count", lambda: start(alice, 1), 400, TOO_MANY),
        ("another user, past alice's count", lambda: post(bob, 1), 200, None),
    ]
    for name, step, status, error in steps:
        got_status, reply = step()
        assert (got_status, reply.get("error")) == (status, error), (name, reply)
        assert reply["ok"] is (error is None), name
    assert wait_for(lambda: f"Storage write refused: {TOO_MANY} (owner_id: {ALICE[0]}"
                    in server.log)

    # Nothing refused was stored: the named object past the bytes is not there, and the
    # rewritten one holds its last stored bytes.
    status, _, _ = curl(server, "GET", "/api/storage/blobs/alice-more", alice)
    assert status == 404
    status, _, body = curl(server, "GET", "/api/storage/blobs/alice-notes", alice)
    assert (status, len(body)) == (200, 10 * KIB)
