"""The server's own address as the certificate set-up takes it: the first IPv4 interface that
is neither "lo" nor a docker bridge. Interfaces are built in a private network namespace
(addresses from the documentation range; no traffic is sent)."""
import os

import pytest

import netns
from conftest import BINARY_DIR

UNIT = BINARY_DIR / "tests" / "unit_common"

pytestmark = pytest.mark.skipif(not netns.can_make_namespaces(),
                                reason="needs root and ip netns to build test interfaces")


def veth(ns, first, second):
    netns.run(ns, "ip", "link", "add", first, "type", "veth", "peer", "name", second)
    netns.run(ns, "ip", "link", "set", first, "up")
    netns.run(ns, "ip", "link", "set", second, "up")


CASES = [
    # (description, setup commands, expected address)
    ("only lo and docker0", [("veth", "vethx", "docker0"), ("addr", "docker0", "192.0.2.1/24")],
     "127.0.0.1"),
    ("docker0 listed before an ethernet interface",
     [("veth", "eth9", "docker0"), ("addr", "docker0", "192.0.2.1/24"), ("addr", "eth9", "192.0.2.2/24")],
     "192.0.2.2"),
    ("only IPv6 besides lo", [("veth", "eth9", "eth8"), ("addr", "eth9", "2001:db8::2/64")],
     "127.0.0.1"),
    ("an alias of lo is not lo", [("addr", "lo", "192.0.2.9/32", "lo:1")], "192.0.2.9"),
]


@pytest.mark.parametrize("desc,setup,expected", CASES, ids=[c[0] for c in CASES])
def test_get_my_ip_in_namespace(desc, setup, expected):
    if not UNIT.exists():
        pytest.fail(f"unit test binary not built: {UNIT}")
    with netns.namespace() as ns:
        for step in setup:
            if step[0] == "veth":
                veth(ns, step[1], step[2])
            else:
                cmd = ["ip", "addr", "add", step[2], "dev", step[1]]
                if len(step) > 3:
                    cmd += ["label", step[3]]
                netns.run(ns, *cmd)
        env = dict(os.environ, MV_TEST_EXPECT_MYIP=expected)
        result = netns.run(ns, str(UNIT), "--gtest_filter=GetMyIPTest.MatchesNamespaceExpectation",
                           env=env, check=False)
        assert result.returncode == 0, result.stdout + result.stderr
        assert "[  PASSED  ] 1 test" in result.stdout
