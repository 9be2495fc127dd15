"""Partner rooms against the real server over HTTPS: numbers that are no whole number in range
are refused before anything is stored, and a rename or cancel whose room row cannot be written
(a trigger in integration.db refuses it) leaves the conference as it was."""
import sqlite3

from test_partner_rooms import DEACTIVATED, SECRET_A, conference, curl, server  # noqa: F401
from test_partner_rooms import service_token


def live_conferences(server):
    with sqlite3.connect(server.main_db) as db:
        count = db.execute("select count(*) from conferences where deleted is null").fetchone()
    db.close()
    return count[0]


def test_numbers_out_of_range_or_with_fractions_are_refused(server):
    token = service_token(server, "lms-a", SECRET_A)
    before = live_conferences(server)
    for number in ({"type": 1e30}, {"type": -1e30}, {"type": 1.5}, {"type": 2 ** 31},
                   {"grants": 1e30}, {"grants": 2 ** 32}, {"grants": -(2 ** 31) - 1},
                   {"type": "1"}):
        status, doc = curl(server, "PUT", "rooms/odd", token=token,
                           body={"title": "Odd", **number})
        assert status == 400, (number, doc)
    assert live_conferences(server) == before
    assert curl(server, "GET", "rooms/odd", token=token)[0] == 404
    status, room = curl(server, "PUT", "rooms/odd", token=token,
                        body={"title": "Odd", "type": 1, "grants": 2 ** 32 - 1})
    assert status == 200, room


def test_a_room_row_that_cannot_be_written_undoes_the_conference_change(server):
    token = service_token(server, "lms-a", SECRET_A)
    status, room = curl(server, "PUT", "rooms/r9", token=token, body={"title": "Biology"})
    assert status == 200, room
    before = conference(server, room["tag"])
    with sqlite3.connect(server.data / "integration.db") as db:
        db.execute("create trigger refuse_room_updates before update on rooms "
                   "begin select raise(abort, 'refused by test'); end")
    db.close()
    assert curl(server, "PATCH", "rooms/r9", token=token, body={"title": "Chemistry"}) == (
        500, {"message": "Room could not be stored", "result": 500})
    assert conference(server, room["tag"]) == before
    assert curl(server, "POST", "rooms/r9/cancel", token=token)[0] == 500
    assert conference(server, room["tag"]) == before
    assert not conference(server, room["tag"])[4] & DEACTIVATED
