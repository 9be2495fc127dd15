"""Unfinished chunked uploads of one user, against the real server over HTTPS: the number a
user may hold and the sizes they announce together are bounded (429 with the reason, a log
line, nothing made on disk), other users are not held back, and cancelling or finishing an
upload frees its place. Runs with the default settings."""
import http.client
import json
import ssl

from frontend_server import wait_for
from test_storage import ALICE, BOB, curl, server  # noqa: F401
from test_storage_faults import FOLDER_MARKER
from ws_client import access_token

GIB = 1 << 30
MAX_PENDING = 32  # the default of MaxPendingUploadsPerUser
MAX_PENDING_BYTES = 8 * GIB  # the default of MaxPendingUploadBytesPerUser


class Uploads:
    """The upload routes over one kept-alive HTTPS connection."""

    def __init__(self, server):
        context = ssl.create_default_context(cafile=server.root_ca)
        self.conn = http.client.HTTPSConnection("127.0.0.1", server.port, context=context,
                                                timeout=60)

    def request(self, method, path, token, body=None, headers=None):
        self.conn.request(method, path, body=body,
                          headers={"Authorization": f"Bearer {token}", **(headers or {})})
        reply = self.conn.getresponse()
        return reply.status, json.loads(reply.read())

    def start(self, token, size):
        return self.request("POST", "/api/storage/uploads", token,
                            headers={"X-Upload-Size": str(size)})

    def cancel(self, token, upload_id):
        return self.request("POST", f"/api/storage/uploads/{upload_id}/cancel", token)


def object_files(server):
    """The object files of the store: neither side files nor the folders' markers."""
    return [p for p in (server.data / "storage").rglob("*")
            if p.is_file() and p.suffix != ".meta" and p.name != FOLDER_MARKER]


def test_pending_uploads_of_one_user_are_bounded_and_freed_by_cancel_or_finish(server):
    alice = access_token(server, ALICE)
    bob = access_token(server, BOB)
    up = Uploads(server)

    # Small uploads: the count bound.
    small = [up.start(alice, 10) for _ in range(MAX_PENDING + 1)]
    assert [status for status, _ in small] == [200] * MAX_PENDING + [429], small[-1]
    assert small[-1][1]["ok"] is False
    assert small[-1][1]["error"] == "Too many pending uploads"
    assert small[-1][1]["max_object_size"] == GIB  # a refusal still carries the limits
    assert wait_for(
        lambda: "Storage upload refused: Too many pending uploads (owner_id: 3001" in server.log)
    # One empty object file per accepted start, none for the refused one.
    assert len(object_files(server)) == MAX_PENDING

    # Another user is not held back; announcing a whole object each, his pending sizes reach
    # their bound after eight.
    big = [up.start(bob, GIB) for _ in range(MAX_PENDING_BYTES // GIB + 1)]
    assert [status for status, _ in big] == [200] * 8 + [429], big[-1]
    assert big[-1][1]["error"] == "Pending upload size limit exceeded"
    assert len(object_files(server)) == MAX_PENDING + 8
    status, body = up.cancel(bob, big[0][1]["upload_id"])
    assert status == 200, body
    assert up.start(bob, GIB)[0] == 200

    # Cancelling frees a place and removes the object; only the owner may cancel.
    first = small[0][1]
    assert up.cancel(bob, first["upload_id"])[0] == 403
    status, body = up.cancel(alice, first["upload_id"])
    assert status == 200 and body["ok"] is True, body
    assert not list((server.data / "storage").rglob(first["blob_id"]))
    assert curl(server, "PUT", f"/api/storage/uploads/{first['upload_id']}", alice, data=b"x",
                headers=["X-Upload-Offset: 0"])[0] == 400  # the upload is gone
    assert up.start(alice, 10)[0] == 200
    assert up.start(alice, 10)[0] == 429

    # Finishing one frees another.
    done = small[1][1]["upload_id"]
    status, body = up.request("PUT", f"/api/storage/uploads/{done}", alice, body=b"0123456789",
                              headers={"X-Upload-Offset": "0"})
    assert status == 200, body
    status, body = up.request("POST", f"/api/storage/uploads/{done}/complete", alice)
    assert status == 200, body
    assert up.cancel(alice, done)[0] == 400  # a finished upload is no longer cancelled
    assert up.start(alice, 10)[0] == 200
    assert up.start(alice, 10)[0] == 429
    up.conn.close()
