#!/usr/bin/env python3
"""Checks that includes flow one way between the source areas: each rule names a folder and the
project folders its files may include. Also keeps each engine's own header inside the folder that
wraps it. Prints every offending line; exits 1 when there is one."""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[1])

# folder -> project prefixes it may include (its own folder is always allowed). Checked in order;
# the first folder that contains a file decides.
LOWER = ["common/"]
# The core's headers that the front end may include.
CORE_SEAMS = ["processor/IProcessor.h", "processor/IWSSession.h", "processor/StaticContent.h",
              "processor/StoredContent.h", "processor/StorageUpload.h"]
RULES = [
    ("common/", []),
    ("transport/http/", LOWER),
    ("transport/", LOWER),
    ("proto/", LOWER),
    # The media bridge joins the peer layer to the relay's sockets, never the core.
    ("rtc/bridge/", LOWER + ["rtc/", "transport/", "proto/"]),
    ("rtc/", LOWER),
    ("auth/", LOWER),
    ("storage/", LOWER),
    # The partner integration sits between the registry and the rest of the core: it calls the
    # core through its interface and reads the conference registry, and the core calls it back.
    # It sends its webhooks with the outbound HTTP pieces of transport/ and hands the worker
    # nodes its recordings through the job seam.
    ("integration/", LOWER + ["processor/IProcessor.h", "processor/can/ICanJobs.h",
                              "processor/registry/", "transport/"]),
    ("Http/security/", LOWER),
    ("api/", LOWER + ["proto/"]),
    # The relay knows packets and sockets, never the core that places streams on it.
    ("translator/", LOWER + ["transport/", "proto/"]),
    # The registry is the lowest layer of the core: the session seam is all it may see above it.
    ("processor/registry/", LOWER + ["proto/", "processor/IWSSession.h"]),
    # The logon area's class sees the registries and the collaborators it is handed, never the
    # core's facade (the area's Processor*.cpp files forward to it).
    ("processor/logon/Logon", LOWER + ["proto/", "auth/", "Http/security/", "processor/logon/",
                                       "processor/registry/", "processor/IWSSession.h",
                                       "processor/core/StaticFiles.h",
                                       "processor/messaging/IMManager.h",
                                       "processor/webrtc/WebRTCServer.h"]),
    ("processor/", LOWER + ["proto/", "transport/", "rtc/", "auth/", "storage/", "integration/",
                            "Http/security/", "translator/", "api/"]),
    # The front end sees the core only through its seams: the interface, the session seam and
    # the records those pass.
    ("Http/", LOWER + ["proto/", "transport/"] + CORE_SEAMS),
]
# The core's facade: only the files that define its forwards (named Processor*, one or more per
# area) and the process entry that makes the core include it; area classes never do.
FACADE = "processor/Processor.h"


def may_include_facade(path):
    return path == "mvserver/main.cpp" or (
        path.startswith("processor/") and pathlib.PurePosixPath(path).name.startswith("Processor"))


PROJECT = ("common/", "transport/", "proto/", "rtc/", "auth/", "storage/", "integration/",
           "Http/", "processor/", "translator/", "api/", "mvserver/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>')
# System header -> the only folder whose files may include it.
WRAPPED = {"sqlite3.h": "common/db/"}


def rule_for(path):
    for folder, allowed in RULES:
        if path.startswith(folder):
            return folder, allowed
    return None, None


def main():
    bad = []
    files = sorted(f for top in {p.split("/")[0] for p in PROJECT}
                   for f in (ROOT / top).rglob("*") if f.suffix in (".h", ".cpp"))
    for file in files:
        rel = file.relative_to(ROOT).as_posix()
        folder, allowed = rule_for(rel)
        for n, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            system = SYSTEM_INCLUDE.match(line)
            if system and not rel.startswith(WRAPPED.get(system.group(1), rel)):
                bad.append(f"{rel}:{n}: only {WRAPPED[system.group(1)]} may include "
                           f"<{system.group(1)}>")
                continue
            m = INCLUDE.match(line)
            if folder is None or not m or not m.group(1).startswith(PROJECT):
                continue
            target = m.group(1)
            if target == FACADE and not may_include_facade(rel):
                bad.append(f"{rel}:{n}: only the facade's own files may include {FACADE}")
                continue
            if target.startswith(folder) or any(target.startswith(a) for a in allowed):
                continue
            bad.append(f"{rel}:{n}: {folder} may not include {target}")
    for line in bad:
        print(line)
    print(f"include direction: {len(bad)} violation(s)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
