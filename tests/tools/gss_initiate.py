"""Prints the first Base64 initiator token of alice for host@localhost (python3-gssapi).

Environment: KRB5_CONFIG and KRB5CCNAME point at the test realm's files.
"""
import base64
import sys

import gssapi

name = gssapi.Name("host@localhost", gssapi.NameType.hostbased_service)
ctx = gssapi.SecurityContext(name=name, usage="initiate",
                             flags=[gssapi.RequirementFlag.mutual_authentication])
sys.stdout.write(base64.b64encode(ctx.step()).decode())
