"""Starts the real server on loopback with a temporary data folder, and stops it."""
import asyncio
import base64
import contextlib
import os
import pathlib
import random
import re
import signal
import socket
import sqlite3
import struct
import subprocess
import time


# The database settings of section Db and the file each one names in a server's data folder.
DATABASES = (("MainDb", "main.db"), ("SecurityDb", "security.db"), ("HistoryDb", "history.db"),
             ("StorageDb", "storage.db"), ("RecordsDb", "records.db"),
             ("StatisticsDb", "stats.db"), ("APIDb", "api.db"))


def _ephemeral_low():
    try:
        return int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A TCP port free on loopback now, below the range the kernel hands to outgoing
    connections: a port from that range may be taken by any test's client socket between this
    check and the server's bind."""
    low = _ephemeral_low()
    for _ in range(200):
        port = random.randrange(10000, low) if low > 11000 else 0
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return s.getsockname()[1]
    raise RuntimeError("no free TCP port on loopback")


def ws_handshake(port, path="/", source="127.0.0.1", rcvbuf=None, timeout=10):
    """A WebSocket client on a plain socket: returns the socket after the 101 response."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def masked_frame(opcode, payload):
    """One whole client frame (masked, as a client must send it) of the opcode and payload."""
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        header = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def server_frames(data):
    """Complete unmasked frames at the front of data: (opcode, payload) pairs and the rest."""
    frames = []
    while len(data) >= 2:
        n, at = data[1] & 0x7F, 2
        if n == 126:
            if len(data) < 4:
                break
            n, at = struct.unpack("!H", data[2:4])[0], 4
        elif n == 127:
            if len(data) < 10:
                break
            n, at = struct.unpack("!Q", data[2:10])[0], 10
        if len(data) < at + n:
            break
        frames.append((data[0] & 0x0F, data[at:at + n]))
        data = data[at + n:]
    return frames, data


def server_connections(port):
    """How many connections the server on port (IPv4 loopback) still holds a descriptor of:
    its side of each, whatever its state, until the server has closed it (a socket closed by
    its process and still finishing has no inode)."""
    held = 0
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if (int(fields[1].split(":")[1], 16) == port and fields[3] != "0A"
                    and fields[9] != "0"):
                held += 1
    return held


def wait_for(predicate, timeout=None, interval=0.05):
    """Polls a condition (the server's log or socket) until it holds or the time is up: timeout
    seconds, by default 30 stretched for the binary under test (suite_slowdown)."""
    if timeout is None:
        timeout = 30.0 * suite_slowdown()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


async def async_wait_for(predicate, timeout=None, interval=0.05):
    """Polls a condition without blocking the event loop, so that the test's other connections
    keep answering; fails when it does not hold within timeout seconds (by default 15 stretched
    for the binary under test)."""
    if timeout is None:
        timeout = 15 * suite_slowdown()
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not met in time"
        await asyncio.sleep(interval)


def rss_kib(pid):
    """The process's resident size in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


# An address-sanitized heap keeps freed blocks in quarantine, which would count as held: a
# server whose resident size a test bounds runs with none.
NO_QUARANTINE = ("quarantine_size_mb=0", "thread_local_quarantine_size_kb=0")


def without_quarantine(env=None):
    """The server environment `env` with the sanitizer's quarantine turned off."""
    env = dict(env or {})
    env["ASAN_OPTIONS"] = ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"),) + NO_QUARANTINE))
    return env


def sanitizer_in(pid):
    """The sanitizer runtime the process runs under ("address" or "thread"), or None."""
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()
    if "libtsan" in maps:
        return "thread"
    if "libasan" in maps:
        return "address"
    return None


def resident_size_unbounded(pid):
    """Why the resident size of the process is no figure to bound, or None when it is: under
    ThreadSanitizer every byte has shadow memory several times its size."""
    if sanitizer_in(pid) == "thread":
        return "ThreadSanitizer's shadow memory is several times what the server holds"
    return None


# How many times the CPU time of the same work a sanitizer's runtime costs, for tests that bound
# the server's CPU time: the bound is scaled by it.
CPU_FACTOR = {None: 1.0, "address": 2.5, "thread": 8.0}


def cpu_factor(pid):
    factor = CPU_FACTOR[sanitizer_in(pid)]
    if factor != 1.0:
        print(f"CPU bounds scaled by {factor} for the {sanitizer_in(pid)} sanitizer")
    return factor


_BINARY_SANITIZERS = {}


def sanitizer_of(binary):
    """The sanitizer runtime a server binary is linked with ("address" or "thread"), or None;
    read from its dynamic section, before any process runs it."""
    key = str(binary)
    if key not in _BINARY_SANITIZERS:
        try:
            out = subprocess.run(["readelf", "-d", key], capture_output=True, text=True,
                                 timeout=30).stdout
        except (OSError, subprocess.SubprocessError):
            out = ""
        _BINARY_SANITIZERS[key] = ("thread" if "libtsan" in out else
                                   "address" if "libasan" in out else None)
    return _BINARY_SANITIZERS[key]


def slowdown(binary):
    """How many times longer the same work takes the server binary: 1 in a plain build. Only
    waits and the server's own deadlines are stretched by it, never what a test asserts of a
    plain build."""
    return CPU_FACTOR[sanitizer_of(binary)]


def scaled(seconds, binary):
    """A wait of `seconds` on a plain build, stretched for the binary's sanitizer."""
    return seconds * slowdown(binary)


def suite_slowdown():
    """The slowdown of the server binary this run tests (MVSERVER, else the build folder's), for
    waits chosen before a test has a server: 1 when there is no such binary."""
    binary = os.environ.get("MVSERVER") or os.path.join(
        os.environ.get("MV_BINARY_DIR", "build"), "mvserver", "mvserver")
    return slowdown(binary) if os.path.exists(binary) else 1.0


# The server's own deadline for a WebSocket logon, which a sanitized server cannot always meet
# for a client that sends its logon at once; stretched unless a test sets it.
WS_LOGON_TIMEOUT_SECONDS = 10


# Settings and variables whose value is a secret (passwords, tokens, keys, partner secrets).
SECRET_NAME = re.compile(r"secret|token|password|private_?key", re.IGNORECASE)
# Shorter values may stand in a log line by chance.
MIN_SECRET = 6


def leaked_secrets(server):
    """The secrets the server was given (the clear-text passwords of main.db's rows, secret
    settings and variables, the set-up secret it wrote) that a file of its log folder or its
    console output holds."""
    texts = [p.read_bytes() for p in server.logs.glob("*") if p.is_file()]
    console = server.root / "stdout.txt"
    if console.exists():
        texts.append(console.read_bytes())
    return sorted(s for s in server.secrets if any(s.encode() in t for t in texts))


# The first line of a report from each sanitizer a test build may carry. ThreadSanitizer and
# undefined-behaviour reports do not stop the server, so the console is read for them.
SANITIZER_REPORTS = (b"WARNING: ThreadSanitizer:", b"ERROR: AddressSanitizer:",
                     b"ERROR: LeakSanitizer:", b"runtime error:")


def sanitizer_report(server, context=4000):
    """The start of the first sanitizer report on the server's console, or ''."""
    console = server.root / "stdout.txt"
    text = console.read_bytes() if console.exists() else b""
    at = min((i for i in (text.find(m) for m in SANITIZER_REPORTS) if i >= 0), default=-1)
    return "" if at < 0 else text[at:at + context].decode(errors="replace")


class Server:
    """One mvserver process in the foreground, with its folders under root. Stopping it fails
    when a log line carries a secret it was given, or its console a sanitizer's report."""

    def __init__(self, binary, root, port=None, address="127.0.0.1", extra="", env=None,
                 preexec_fn=None, cwd=None):
        self.binary = binary
        self.root = pathlib.Path(root)
        self.port = port or free_port()
        self.certs = self.root / "certs"
        self.www = self.root / "www"
        self.logs = self.root / "log"
        # Every database and the object store; the server makes the folder itself.
        self.data = self.root / "data"
        self.main_db = self.data / "main.db"
        self.conf = self.root / "mvserver.conf"
        # A port this harness chose may be taken by another test before the server binds it;
        # start then moves the server to another one.
        self.port_chosen = port is None and not self.conf.exists()
        self.logs.mkdir(parents=True, exist_ok=True)
        (self.www / "content").mkdir(parents=True, exist_ok=True)
        if not self.conf.exists():
            addr = f"Address = {address}\n" if address else ""
            dbs = "".join(f"{key} = {self.data / name}\n" for key, name in DATABASES)
            self.conf.write_text(
                f"[Network]\nPort = {self.port}\n{addr}"
                f"[Security]\nCerts = {self.certs}\n"
                f"[System]\nThreads = 2\n"
                f"[User]\nInstallPath = {self.www}\nLogFilePath = {self.logs}\nLogLevel = 2\n"
                f"[Db]\n{dbs}"
                f"[Storage]\nRoot = {self.data / 'storage'}\n"
                # Relay ports chosen by the system, so that servers never share one.
                + ("" if "[Translator]" in extra else "[Translator]\nStartPort = 0\n")
                + extra)
        self.env = dict(os.environ)
        if slowdown(binary) != 1.0:
            self.env.setdefault("MV_WS_LOGON_TIMEOUT_SECONDS",
                                str(int(scaled(WS_LOGON_TIMEOUT_SECONDS, binary))))
        self.env.update(env or {})
        self.preexec_fn = preexec_fn  # runs in the child before the server starts
        self.cwd = cwd  # the working directory of the process; the test's own by default
        self.proc = None
        self.out = None
        self.secrets = set()

    @property
    def log(self):
        path = self.logs / "mvserver.log"
        return path.read_text(errors="replace") if path.exists() else ""

    @property
    def root_ca(self):
        return str(self.certs / "root" / "rootCA.crt")

    def gather_secrets(self):
        found = {v for k, v in self.env.items() if k.startswith("MV_") and SECRET_NAME.search(k)}
        for line in self.conf.read_text().splitlines():
            key, eq, value = line.partition("=")
            if eq and SECRET_NAME.search(key):
                found.add(value.strip())
        if self.main_db.exists():
            db = sqlite3.connect(self.main_db)
            try:
                found |= {p for (p,) in db.execute("select password from clients")
                          if isinstance(p, str) and not p.startswith("$argon2")}
            except sqlite3.Error:
                pass
            finally:
                db.close()
        setup = self.data / "owner-setup.secret"
        if setup.exists():
            found.add(setup.read_text().strip())
        self.secrets |= {s for s in found if len(s) >= MIN_SECRET and not s.isdigit()}

    def start(self, wait_ready=True):
        for _ in range(3):
            self._start(wait_ready)
            if not (wait_ready and self.port_chosen and self._lost_port()):
                break
            self.out.close()
            old, self.port = self.port, free_port()
            text = self.conf.read_text()
            self.conf.write_text(re.sub(rf"^Port = {old}$", f"Port = {self.port}", text,
                                        count=1, flags=re.MULTILINE))
        if wait_ready:
            ok = self.proc.poll() is None and self.log.count("The service is ready") > self.ready_seen
            assert ok, self.log
            self.ready_seen = self.log.count("The service is ready")
            self.gather_secrets()  # the set-up secret, written at start
        return self

    def _lost_port(self):
        return (self.proc.poll() is not None
                and f"can't listen on port {self.port}" in self.log)

    def _start(self, wait_ready):
        self.gather_secrets()  # before a logon re-hashes a clear-text password
        self.out = open(self.root / "stdout.txt", "ab")
        self.proc = subprocess.Popen([str(self.binary), "/no-service", str(self.conf)],
                                     stdout=self.out, stderr=subprocess.STDOUT, env=self.env,
                                     preexec_fn=self.preexec_fn, cwd=self.cwd)
        if wait_ready:
            wait_for(lambda: self.log.count("The service is ready") > self.ready_seen
                     or self.proc.poll() is not None, timeout=scaled(60, self.binary))

    ready_seen = 0

    def ready_lines(self):
        """How many times the log says the service is ready: once a start, once a restart in
        place."""
        return self.log.count("The service is ready")

    def wait_restarted(self, since, timeout=60):
        """Waits for a readiness line beyond the first `since` (a restart in place writes one),
        counts the lines as seen and returns their number."""
        wait_for(lambda: self.ready_lines() > since, timeout=scaled(timeout, self.binary))
        self.ready_seen = self.ready_lines()
        return self.ready_seen

    def stop(self):
        """SIGTERM; returns (exit status, seconds until exit)."""
        if self.proc is None:
            return None, 0
        started = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=scaled(10, self.binary))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        elapsed = time.monotonic() - started
        self.proc = None
        self.out.close()
        leaked = leaked_secrets(self)
        assert not leaked, f"the log carries secrets: {leaked}"
        report = sanitizer_report(self)
        assert not report, f"the server's sanitizer reported:\n{report}"
        return code, elapsed

    def url(self, path="/", tls=False):
        return f"{'https' if tls else 'http'}://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def start_seeded(server, seed):
    """Starts the server once so that it creates its databases, lets seed(connection) write into
    main.db while it is stopped, then starts it again. Returns the server."""
    server.start()
    code, _ = server.stop()
    assert code == 0
    with sqlite3.connect(server.main_db) as db:
        seed(db)
    db.close()
    server.start()
    return server


def insert_user(db, user_id, name, login, password, number, grants=0):
    """A plain client in the base group (1, made by the schema), where the server's own accounts
    are put: a user with no group at all is restricted and sees and reaches nobody."""
    db.execute("insert into clients (id, name, login, password, number, grants, type) "
               "values (?, ?, ?, ?, ?, ?, 1)", (user_id, name, login, password, number, grants))
    db.execute("insert into client_groups (client_id, group_id) values (?, 1)", (user_id,))


def seed_chat(db, users, number_base, conference_id, name, tag):
    """The users (id, name, login, password; number id - number_base) and a conference founded
    by the first of them with all of them as members."""
    for user in users:
        insert_user(db, *user, user[0] - number_base)
    db.execute("insert into conferences (id, founder_id, name, tag, descr, type, grants) "
               "values (?, ?, ?, ?, '', 0, 0)", (conference_id, users[0][0], name, tag))
    for user in users:
        db.execute("insert into conference_clients (conference_id, client_id, grants, rank) "
                   "values (?, ?, 0, 0)", (conference_id, user[0]))


def insert_row(db, table, row):
    """One row given as {column: value}: only the columns named are written."""
    columns = ", ".join(row)
    marks = ", ".join("?" * len(row))
    db.execute(f"insert into {table} ({columns}) values ({marks})", tuple(row.values()))


# A conference row's columns other than those a test gives.
CONFERENCE_DEFAULTS = {"descr": "", "type": 0, "grants": 0}
MEMBER_COLUMNS = ("conference_id", "client_id", "grants", "rank")


def seed_rows(db, users=(), conferences=(), members=()):
    """users: tuples (id, name, login, password, number[, grants]) of plain clients;
    conferences: {column: value}, with descr, type and grants 0 or empty unless given;
    members: tuples (conference_id, client_id[, grants[, rank]]), or {column: value}; the columns
    left out keep the schema's defaults."""
    for user in users:
        insert_user(db, *user)
    for conference in conferences:
        insert_row(db, "conferences", {**CONFERENCE_DEFAULTS, **conference})
    for member in members:
        row = member if isinstance(member, dict) else dict(zip(MEMBER_COLUMNS, member))
        insert_row(db, "conference_clients", row)


def seeded(root, users=(), conferences=(), members=(), seed=None, prepare=None, binary=None,
           **server_kw):
    """A started server under root (Server's keywords: env, extra, port, ...). With anything to
    seed, it is started once to create its databases; while it is stopped, the rows and then
    seed(connection) are written into main.db and prepare(server) writes what else it will find
    (other databases, files); then it is started again."""
    if binary is None:
        from conftest import MVSERVER
        binary = MVSERVER
    server = Server(binary, root, **server_kw)
    if not (users or conferences or members or seed or prepare):
        return server.start()

    def write(db):
        seed_rows(db, users, conferences, members)
        if seed:
            seed(db)
        if prepare:
            prepare(server)
    return start_seeded(server, write)


def finish(server):
    """The end of a test's server: unless the test stopped it, it must still be running and
    stop cleanly."""
    if server.proc is None:
        return
    alive = server.proc.poll() is None
    code, _ = server.stop()
    assert alive, server.log[-4000:]
    assert code == 0, server.log[-4000:]


@contextlib.contextmanager
def running(server):
    """The server for the length of the block (a fixture's yield), finished after it."""
    try:
        yield server
    finally:
        finish(server)
