"""The include check against wrong includes: a copy of the source tree passes it, and each
include that breaks a rule, written into the copy, is named by it. Run by ctest
(layout.include_rules) with /usr/bin/python3 -m pytest."""
import pathlib
import shutil
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
CHECK = SOURCE / "scripts" / "check_includes.py"
# The folders the check reads.
FOLDERS = ("common", "transport", "proto", "rtc", "auth", "security", "storage", "integration",
           "Http", "processor", "translator", "api", "mvserver")

# (what is wrong, file written into the copy, the include it gets, what the check says of it).
# A file that exists in the tree gets the include appended; any other is made with it alone. An
# include in angle brackets is written so; any other in quotes.
WRONG = [
    ("an area includes an area above it", "processor/media/Media.cpp",
     "processor/conference/Conferences.h", "back-arrow"),
    ("a core file includes an area", "processor/core/WorkTimer.cpp",
     "processor/logon/Logon.h", "back-arrow"),
    ("a core header includes an area", "processor/core/CoreSettings.h",
     "processor/directory/Directory.h", "back-arrow"),
    ("a Processor* file of an area includes the parts", "processor/media/ProcessorMediaMore.cpp",
     "processor/root/CoreParts.h", "back-arrow"),
    ("a Processor* file of the core includes an area", "processor/core/ProcessorExtra.cpp",
     "processor/conference/Conferences.h", "back-arrow"),
    ("a Processor* file of an area includes the facade", "processor/logon/ProcessorLogonMore.cpp",
     "processor/root/Processor.h", "back-arrow"),
    ("a seam includes the registry", "processor/IProcessor.h",
     "processor/registry/Client.h", "back-arrow"),
    ("the registry includes the core's helpers", "processor/registry/UserList.cpp",
     "processor/core/CoreSettings.h", "back-arrow"),
    ("an area includes a peer area not in its list", "processor/notify/MailText.cpp",
     "processor/messaging/IMManager.h", "processor/notify/ may not include"),
    ("the front end includes the facade", "Http/WsDispatch.cpp",
     "processor/root/Processor.h", "only processor/root/ and mvserver/main.cpp may include"),
    ("the front end includes the parts", "Http/WsDispatch.cpp",
     "processor/root/CoreParts.h", "Http/ may not include"),
    ("the peer layer includes the bridge above it", "rtc/Candidate.cpp",
     "rtc/bridge/LibDataChannelBridge.h", "rtc/ may not include"),
    # The same headers however the include is written: relative to the file, climbing back out
    # of the folder it names, in angle brackets.
    ("a relative include reaches an area above", "processor/media/MediaDevices.cpp",
     "../conference/Conferences.h", "back-arrow"),
    ("a path back out of the own folder reaches the facade", "processor/conference/StreamOffer.cpp",
     "processor/conference/../root/Processor.h", "back-arrow"),
    ("an angle-bracket include reaches an area above", "processor/core/StaticFiles.cpp",
     "<processor/logon/Logon.h>", "back-arrow"),
    # Its file is named once more, for its folder.
    ("a folder of the core outside the layers", "processor/wiring/Parts.cpp",
     "processor/admin/API.h", "processor/ may not include"),
]
UNPLACED = "processor/wiring/Parts.cpp: its folder has no place among the core's layers"
# Includes the rules allow: the composition root sees every area and the seams.
RIGHT = [
    ("processor/root/CoreParts.cpp", "processor/admin/API.h"),
    ("processor/root/ProcessorMedia.cpp", "processor/IWSSession.h"),
    ("processor/root/CoreLinks.cpp", "processor/registry/UserList.h"),
]


def run_check(tree):
    done = subprocess.run([sys.executable, str(CHECK), str(tree)], capture_output=True,
                          text=True, timeout=300)
    return done.returncode, done.stdout


def add_include(tree, rel, target):
    path = tree / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    text = path.read_text() if path.exists() else ""
    if text and not text.endswith("\n"):
        text += "\n"
    written = target if target.startswith("<") else f'"{target}"'
    path.write_text(text + f"#include {written}\n")
    return len((text + "x").splitlines())


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    copy = tmp_path_factory.mktemp("tree")
    for folder in FOLDERS:
        shutil.copytree(SOURCE / folder, copy / folder,
                        ignore=shutil.ignore_patterns("*.txt", "*.py", "*.md", "*.in"))
    return copy


def test_wrong_includes_are_each_named(tree):
    status, out = run_check(tree)
    assert status == 0, out
    for rel, target in RIGHT:
        add_include(tree, rel, target)
    status, out = run_check(tree)
    assert status == 0, out

    lines = {}
    for name, rel, target, _ in WRONG:
        lines[name] = add_include(tree, rel, target)
    status, out = run_check(tree)
    assert status == 1
    for name, rel, target, said in WRONG:
        found = [l for l in out.splitlines() if l.startswith(f"{rel}:{lines[name]}: ")]
        assert found, f"{name}: {rel} including {target} passed\n{out}"
        assert said in found[0], f"{name}: {found[0]}"
    assert UNPLACED in out.splitlines(), out
    assert f"include direction: {len(WRONG) + 1} violation(s)" in out, out
