"""Verifies every DKIM-Signature of a message with Debian's dkimpy, DNS replaced by the test's
records.

    dkim_verify.py MESSAGE NAME=RECORD...

NAME is SELECTOR._domainkey.DOMAIN, RECORD the TXT record ("v=DKIM1; k=rsa; p=..."). Prints one
line per signature, "pass" or "fail", and exits 0 only when there is at least one and all pass.
"""
import logging
import sys

import dkim

logging.disable(logging.CRITICAL)


def main():
    with open(sys.argv[1], "rb") as f:
        message = f.read()
    records = {}
    for pair in sys.argv[2:]:
        name, record = pair.split("=", 1)
        records[name.lower() + "."] = record.encode()

    def lookup(name, timeout=5):
        if isinstance(name, bytes):
            name = name.decode()
        name = name.lower()
        if not name.endswith("."):
            name += "."
        return records.get(name)

    checker = dkim.DKIM(message)
    count = message.lower().count(b"\ndkim-signature:") + message.lower().startswith(b"dkim-signature:")
    ok = count > 0
    for index in range(count):
        try:
            good = checker.verify(idx=index, dnsfunc=lookup)
        except Exception as e:  # a verifier exception is a failed check
            good = False
            print("fail", type(e).__name__, e)
            ok = False
            continue
        print("pass" if good else "fail")
        ok = ok and good
    sys.exit(0 if ok else 1)


main()
