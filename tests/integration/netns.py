"""Network namespaces made by a test for itself, removed again whatever happens."""
import contextlib
import ctypes
import os
import subprocess
import threading
import uuid


def can_make_namespaces():
    if os.geteuid() != 0:
        return False
    name = "mvprobe" + uuid.uuid4().hex[:6]
    ok = subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode == 0
    if ok:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return ok


@contextlib.contextmanager
def namespace():
    name = "mvt" + uuid.uuid4().hex[:8]
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        run(name, "ip", "link", "set", "lo", "up")
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


def run(ns, *cmd, env=None, check=True):
    return subprocess.run(["ip", "netns", "exec", ns, *cmd], capture_output=True, text=True,
                          env=env, check=check)


# --- entering a namespace ---------------------------------------------------------------------

CLONE_NEWNET = 0x40000000
CLONE_NEWNS = 0x00020000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
LIBC = ctypes.CDLL("libc.so.6", use_errno=True)


def _check(result, what):
    if result != 0:
        raise OSError(ctypes.get_errno(), what)


def enter(ns):
    """Moves the calling thread into the namespace (only its network view changes)."""
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        _check(LIBC.setns(fd, CLONE_NEWNET), "setns")
    finally:
        os.close(fd)


def inside(ns, hosts=None):
    """A preexec_fn that moves the child into the namespace before it runs. With hosts (a file
    in the /etc/hosts form), the child sees that file as /etc/hosts, in a mount namespace of
    its own, so that test names resolve to the namespace's addresses for it alone."""
    def start():
        enter(ns)
        if hosts:
            _check(LIBC.unshare(CLONE_NEWNS), "unshare")
            _check(LIBC.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "mount private")
            _check(LIBC.mount(str(hosts).encode(), b"/etc/hosts", None, MS_BIND, None),
                   "mount hosts")
    return start


def call_inside(ns, fn, *args, timeout=120):
    """fn(*args) on a thread of its own that entered the namespace first (its sockets are the
    namespace's); returns what fn returns, raises what it raises."""
    outcome = {}

    def run_():
        try:
            enter(ns)
            outcome["value"] = fn(*args)
        except BaseException as e:  # handed to the caller's thread
            outcome["error"] = e
    thread = threading.Thread(target=run_, daemon=True)
    thread.start()
    thread.join(timeout)
    if thread.is_alive():
        raise TimeoutError(f"{fn.__name__} did not end inside {ns}")
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")
