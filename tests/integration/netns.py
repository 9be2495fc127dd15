"""Network namespaces made by a test for itself, removed again whatever happens."""
import contextlib
import os
import subprocess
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
