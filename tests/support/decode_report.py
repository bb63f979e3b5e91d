#!/usr/bin/python3
"""Reads a delivery report (multipart/report) with Python's email package, the decoder the
tests trust, and writes what it found to standard output, one item a line, fields separated
by tabs, with backslash, tab, CR and LF in values written \\\\, \\t, \\r and \\n:

    type TYPE                       the top level's content type
    param NAME VALUE                its parameters
    defect TEXT                     every defect found, any part
    top NAME VALUE                  each top-level field in order
    part TYPE                       each part of the report, in order
    text TEXT                       the first text/plain part, decoded
    dsn BLOCK NAME VALUE            the fields of the delivery-status part, block 0 first
    headers BYTES                   the text/rfc822-headers part, decoded, as bytes
    original NAME VALUE             each field of that header block, read as a header
"""
import email
import email.policy
import re
import sys


def unfold(value):
    return re.sub(r"\r?\n(?=[ \t])", "", str(value))


def esc(value):
    return (str(value).replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\r", "\\r").replace("\n", "\\n"))


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.compat32)
    out = []
    out.append(("type", msg.get_content_type()))
    for name, value in msg.get_params()[1:]:
        out.append(("param", name, value))
    for name, value in msg.items():
        out.append(("top", name, unfold(value)))
    for part in msg.walk():
        for d in part.defects:
            out.append(("defect", repr(d)))
    text_done = False
    if msg.is_multipart():
        for part in msg.get_payload():
            kind = part.get_content_type()
            out.append(("part", kind))
            if kind == "text/plain" and not text_done:
                text_done = True
                out.append(("text", part.get_payload(decode=True).decode("ascii")))
            elif kind == "message/delivery-status":
                for i, block in enumerate(part.get_payload()):
                    for name, value in block.items():
                        out.append(("dsn", str(i), name, unfold(value)))
            elif kind == "text/rfc822-headers":
                data = part.get_payload(decode=True)
                out.append(("headers", data.decode("utf-8", "surrogateescape")))
                original = email.message_from_bytes(data, policy=email.policy.compat32)
                for name, value in original.items():
                    out.append(("original", name, unfold(value)))
    for item in out:
        line = "\t".join(esc(v) for v in item) + "\n"
        sys.stdout.buffer.write(line.encode("utf-8", "surrogateescape"))


if __name__ == "__main__":
    sys.exit(main())
