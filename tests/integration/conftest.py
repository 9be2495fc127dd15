"""Shared fixtures: paths to the built binaries, free ports, temporary data folders."""
import os
import pathlib
import socket

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("MV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("MV_BINARY_DIR", SOURCE_DIR / "build"))
MVSERVER = pathlib.Path(os.environ.get("MVSERVER", BINARY_DIR / "mvserver" / "mvserver"))


@pytest.fixture
def mvserver_binary():
    if not MVSERVER.exists():
        pytest.fail(f"server binary not built: {MVSERVER}")
    return MVSERVER


@pytest.fixture
def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
