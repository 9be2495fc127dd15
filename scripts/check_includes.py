#!/usr/bin/env python3
"""Checks that includes flow one way between the source areas: each rule names a folder and the
project folders its files may include. Inside the core, the areas are layered, and an include
from a lower layer to a higher one (a back-arrow) fails whatever the rules allow. The core's
composition root (processor/root/) is the one folder that sees every area; no file is exempt by
its name. Also keeps each engine's own header inside the folder that wraps it. Prints every
offending line and the count of back-arrows; exits 1 when there is a violation.

After the violations it reports, without failing, the source files over 600 lines and the
functions of .cpp files over 60 lines: the sizes past which a unit is split."""
import pathlib
import posixpath
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[1])

# folder -> project prefixes it may include. Checked in order; the first folder that contains a
# file decides. A file's own folder is always allowed, but not a folder below it that has a rule
# of its own.
LOWER = ["common/"]
# The core's seams (its top folder): what the front end may include of the core.
CORE_SEAMS = ["processor/IProcessor.h", "processor/IWSSession.h", "processor/StaticContent.h",
              "processor/StoredContent.h", "processor/StorageUpload.h"]
# The core's composition root: the facade (Processor) and the parts it builds, starts and stops
# (CoreParts, CoreLinks). It builds every area and links them, so it sees them all; nothing in
# the core sees it.
COMPOSITION_ROOT = "processor/root/"
# The core's layers, lowest first. "processor/" stands for the files of the core's top folder
# (the seams), not for the folders below it. A file includes from its own layer or below; the
# composition root alone stands above every area.
LAYERS = [
    ["processor/"],
    ["processor/registry/"],
    ["processor/core/"],
    ["processor/notify/", "processor/media/", "processor/can/", "processor/messaging/",
     "processor/directory/", "processor/content/"],
    ["processor/webrtc/", "processor/conference/", "processor/logon/"],
    ["processor/admin/"],
    [COMPOSITION_ROOT],
]
# Every area of the core sees the lower folders, the wire records, the session seam and the
# registry. What else each may include is listed here; an area's own folder is always allowed.
# An include across areas names the one header it needs, in the area's layer or below.
AREA = LOWER + ["proto/", "processor/IWSSession.h", "processor/registry/"]
AREAS = {
    # The lowest shared helpers of the core: settings, start-up checks, database paths, the
    # secret checks' shares. The vendor link makes outbound calls; the work timer calls the core
    # back through its interface.
    # The server information document is written by its API record.
    "core": ["processor/IProcessor.h", "transport/http/", "api/ServerInfo.h",
             # The secret checks shared by the logon and the directory (the password queue's
             # shares, the per-user guesses, the address's allowance) count toward the bans.
             "security/"],
    "notify": ["transport/http/"],
    # The pool of relays the core places streams on; the blob channel's frames go to the blob
    # manager.
    "media": ["translator/", "transport/", "processor/messaging/BlobManager.h"],
    # The worker-node link counts refused tokens toward the address bans.
    "can": ["security/"],
    # A delivery's result is the interface's; its pushes go through the push sender.
    "messaging": ["processor/IProcessor.h", "processor/notify/PushNotificationSender.h"],
    # Group and profile passwords are secrets checked like logon passwords: their failures
    # count toward the address's ban. A stored new password ends the tokens issued before it.
    "directory": ["auth/", "processor/IProcessor.h", "security/",
                  "processor/core/AddressAttempt.h", "processor/core/PasswordCheckShares.h",
                  "processor/core/UserGuesses.h", "processor/core/CoreSettings.h",
                  "processor/core/TokenFloors.h", "processor/media/Media.h"],
    # The store's default root is beneath the installation folder.
    "content": ["storage/", "processor/StorageUpload.h", "processor/StoredContent.h",
                "processor/core/DatabasePaths.h"],
    # The worker-node gateway places browser endpoints as jobs on the node manager; signalling
    # binds offers to the relay through the media area.
    "webrtc": ["rtc/", "processor/can/CanManager.h", "processor/can/CanText.h",
               "processor/media/Media.h", "processor/media/TranslatorPool.h", "translator/Proof.h"],
    # Conferences ring invitees through push and place streams on the relays; the partner
    # integration's side of a join they reach through their own ConferenceIntegrationHooks,
    # never the integration's folder.
    "conference": ["processor/IProcessor.h", "translator/",
                   "processor/notify/PushNotificationSender.h", "processor/media/TranslatorPool.h",
                   "processor/media/Media.h"],
    # The logon sees the registries and the collaborators it is handed, never the core's facade
    # (the composition root forwards to it).
    "logon": ["auth/", "security/", "processor/core/StaticFiles.h",
              "processor/core/PasswordCheckShares.h", "processor/core/TokenFloors.h",
              "processor/messaging/IMManager.h", "processor/webrtc/WebRTCServer.h",
              "processor/media/Media.h"],
    # The administration API sits above the areas whose records it serves.
    "admin": ["processor/IProcessor.h", "api/", "auth/", "integration/",
              "processor/logon/ClientGrants.h", "processor/core/TokenFloors.h",
              "processor/core/DatabasePaths.h", "processor/core/ServerSettings.h",
              "processor/can/ICanJobs.h"],
}
# What the composition root may include outside the core; inside it, every folder.
CORE = LOWER + ["proto/", "transport/", "rtc/", "auth/", "storage/", "integration/",
                "security/", "translator/", "api/"]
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
    # It sends its webhooks with the outbound HTTP pieces of transport/, hands the worker
    # nodes its recordings through the job seam and is the conferences' partner-room side
    # through theirs.
    ("integration/", LOWER + ["processor/IProcessor.h", "processor/can/ICanJobs.h",
                              "processor/conference/ConferenceIntegrationHooks.h",
                              "processor/registry/", "transport/"]),
    # The address bans sit beneath both the core that counts failed secrets and the front end
    # that refuses banned addresses.
    ("security/", LOWER),
    ("api/", LOWER + ["proto/"]),
    # The relay knows packets and sockets, never the core that places streams on it.
    ("translator/", LOWER + ["transport/", "proto/"]),
    # The registry is the lowest layer of the core: the session seam is all it may see above it.
    ("processor/registry/", LOWER + ["proto/", "processor/IWSSession.h"]),
] + [(f"processor/{area}/", AREA + allowed) for area, allowed in AREAS.items()] + [
    (COMPOSITION_ROOT, CORE + ["processor/"]),
    # The seams name the records they pass and the entry points a failed secret counts for.
    ("processor/", LOWER + ["proto/", "security/"]),
    # The front end's certificate authority needs nothing of the rest of the front end.
    ("Http/security/", LOWER),
    # The front end sees the core only through its seams: the interface, the session seam and
    # the records those pass.
    ("Http/", LOWER + ["proto/", "transport/", "security/", "Http/security/"] + CORE_SEAMS),
]
# Ties no file of a folder may make: folder -> project prefixes its files never include.
NEVER = {
    # The conference area reaches the partner integration through ConferenceIntegrationHooks.
    "processor/conference/": ["integration/"],
}
# The core's facade: only the composition root and the process entry that makes the core
# include it.
FACADE = COMPOSITION_ROOT + "Processor.h"


def may_include_facade(path):
    return path == "mvserver/main.cpp" or path.startswith(COMPOSITION_ROOT)


PROJECT = ("common/", "transport/", "proto/", "rtc/", "auth/", "security/", "storage/",
           "integration/", "Http/", "processor/", "translator/", "api/", "mvserver/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>')
# System header -> the only folder whose files may include it.
WRAPPED = {"sqlite3.h": "common/db/"}


def resolve(rel, target, quoted):
    """The project path an include names, as the compiler finds it: a quoted one beside the
    including file first (when it is there, or written relative with "." or ".."), else from
    the top of the tree; with every "." and ".." step taken out. An include cannot reach
    another folder by climbing out of the one it names."""
    if quoted:
        local = posixpath.normpath(posixpath.join(posixpath.dirname(rel), target))
        if target.startswith(".") or (ROOT / local).is_file():
            return local
    return posixpath.normpath(target)


def rule_for(path):
    for folder, allowed in RULES:
        if path.startswith(folder):
            return folder, allowed
    return None, None


def in_own_folder(folder, target):
    """Whether target is in folder and not in a folder below it that has a rule of its own."""
    return target.startswith(folder) and not any(
        f != folder and f.startswith(folder) and target.startswith(f) for f, _ in RULES)


def core_layer(path):
    """The layer (index into LAYERS) of a path inside the core, or None outside it."""
    if not path.startswith("processor/"):
        return None
    parts = path.split("/")
    folder = "processor/" if len(parts) == 2 else f"processor/{parts[1]}/"
    for n, folders in enumerate(LAYERS):
        if folder in folders:
            return n
    return None


def is_back_arrow(path, target):
    """An include from a lower layer of the core to a higher one."""
    low, high = core_layer(path), core_layer(target)
    return low is not None and high is not None and high > low


def main():
    bad = []
    back_arrows = 0
    files = sorted(f for top in {p.split("/")[0] for p in PROJECT}
                   for f in (ROOT / top).rglob("*") if f.suffix in (".h", ".cpp"))
    for file in files:
        rel = file.relative_to(ROOT).as_posix()
        folder, allowed = rule_for(rel)
        if rel.startswith("processor/") and core_layer(rel) is None:
            bad.append(f"{rel}: its folder has no place among the core's layers")
        for n, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            system = SYSTEM_INCLUDE.match(line)
            if system and not rel.startswith(WRAPPED.get(system.group(1), rel)):
                bad.append(f"{rel}:{n}: only {WRAPPED[system.group(1)]} may include "
                           f"<{system.group(1)}>")
                continue
            # A project header is held to the rules however it is written: in angle brackets,
            # relative to the file, or with steps back out of a folder.
            m = INCLUDE.match(line) or system
            if folder is None or not m:
                continue
            target = resolve(rel, m.group(1), quoted=m is not system)
            if not target.startswith(PROJECT):
                continue
            never = [p for f, ps in NEVER.items() if rel.startswith(f) for p in ps]
            if any(target.startswith(p) for p in never):
                bad.append(f"{rel}:{n}: no file of its folder may include {target}")
                continue
            if is_back_arrow(rel, target):
                back_arrows += 1
                bad.append(f"{rel}:{n}: back-arrow: {target} is in a layer of the core above "
                           f"{folder}")
                continue
            if target == FACADE and not may_include_facade(rel):
                bad.append(f"{rel}:{n}: only {COMPOSITION_ROOT} and mvserver/main.cpp may "
                           f"include {FACADE}")
                continue
            if in_own_folder(folder, target) or any(target.startswith(a) for a in allowed):
                continue
            bad.append(f"{rel}:{n}: {folder} may not include {target}")
    for line in bad:
        print(line)
    print(f"include direction: {len(bad)} violation(s), {back_arrows} back-arrow(s) in "
          f"processor/")
    report_sizes(files)
    return 1 if bad else 0


MAX_FILE_LINES = 600
MAX_FUNCTION_LINES = 60
# Text that holds no braces of the code: preprocessor lines, comments, string and character
# literals (raw strings included).
NOISE = re.compile(r'(?m:^[ \t]*#(?:[^\n]*\\\n)*[^\n]*)|//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'
                   r"'(?:\\.|[^'\\\n])*'", re.S)
NOT_A_FUNCTION = re.compile(r"^\s*(?:namespace|extern|class|struct|union|enum|template\s*<[^>]*>"
                            r"\s*(?:class|struct))\b|=\s*$|=\s*[\w:<>]*\s*$")


def blank(match):
    """The match with everything but its line breaks blanked, so that lines keep their numbers."""
    return re.sub(r"[^\n]", " ", match.group(0))


def long_functions(text):
    """(first line, lines, head) of each function body over MAX_FUNCTION_LINES lines: a brace
    block at namespace or class level whose head has a parameter list and no '=' before it.
    Blocks inside a function (lambdas, loops) count toward that function."""
    code = NOISE.sub(blank, text)
    found = []
    stack = []  # per open brace: (kind, first line of its head, head)
    head_start = 0
    for pos, ch in enumerate(code):
        if ch not in "{};":
            continue
        in_function = any(kind == "function" for kind, _, _ in stack)
        if ch == "{":
            head = code[head_start:pos]
            kind = "block"
            if not in_function:
                paren = head.find("(")
                assigned = "=" in head[:paren].replace("operator=", "")
                kind = "scope" if NOT_A_FUNCTION.search(head) or paren < 0 or assigned \
                    else "function"
            first = code.count("\n", 0, head_start + len(head) - len(head.lstrip())) + 1
            stack.append((kind, first, " ".join(head.split())))
            head_start = pos + 1
        elif ch == "}":
            if stack:
                kind, first, head = stack.pop()
                last = code.count("\n", 0, pos) + 1
                if kind == "function" and last - first + 1 > MAX_FUNCTION_LINES:
                    found.append((first, last - first + 1, head))
            head_start = pos + 1
        elif not in_function:
            head_start = pos + 1
    return found


def report_sizes(files):
    """Prints, without failing, the files and functions past the sizes STYLE sets."""
    long_files = []
    long_fns = []
    for file in files:
        rel = file.relative_to(ROOT).as_posix()
        text = file.read_text(errors="replace")
        count = text.count("\n")
        if count > MAX_FILE_LINES:
            long_files.append(f"{rel}: {count} lines")
        if file.suffix == ".cpp":
            for first, length, head in long_functions(text):
                name = head.split("(")[0].split()[-1] if head.split("(")[0].split() else head
                long_fns.append(f"{rel}:{first}: {name} ({length} lines)")
    print(f"report (not a failure): {len(long_files)} file(s) over {MAX_FILE_LINES} lines")
    for line in long_files:
        print(f"  {line}")
    print(f"report (not a failure): {len(long_fns)} function(s) over {MAX_FUNCTION_LINES} lines")
    for line in long_fns:
        print(f"  {line}")


if __name__ == "__main__":
    sys.exit(main())
