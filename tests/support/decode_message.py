#!/usr/bin/python3
"""Decodes a stored message with Python's email package, the decoder the tests trust.

    decode_message.py MESSAGE OUTDIR

Writes one file per decoded item into OUTDIR, the bytes as they are (text as UTF-8):
    subject, message-id, defects (one per line, every part),
    FIELD.N.name and FIELD.N.address for from, to, cc, reply-to,
    FIELD.decoded for the same fields: the value as RFC 2047 shows it (the blanks between
        adjacent encoded words dropped, which the address parser keeps in a display name),
    text (the payload of the first part without a file name, transfer encoding undone),
    text.type, text.charset,
    att.N.name, att.N.type, att.N.data for every other leaf part,
    header-names (the header names of the top level in order, one per line),
    header.NAME for every top-level field named X-..., NAME in lower case (unfolded, decoded).
"""
import email
import email.header
import email.policy
import os
import sys


def main():
    path, out = sys.argv[1:3]
    with open(path, "rb") as f:
        data = f.read()
    msg = email.message_from_bytes(data, policy=email.policy.default)
    raw = email.message_from_bytes(data)  # the fields as written, folds and all

    def put(name, data):
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    put("subject", str(msg["subject"] or ""))
    put("message-id", str(msg["message-id"] or ""))
    put("header-names", "\n".join(msg.keys()))
    for field in ("from", "to", "cc", "reply-to"):
        header = msg[field]
        if header is None:
            continue
        try:
            decoded = email.header.make_header(email.header.decode_header(str(raw[field])))
            put("%s.decoded" % field, str(decoded))
        except Exception:  # raw 8-bit bytes: the parsed fields above say what they hold
            pass
        for i, address in enumerate(header.addresses):
            put("%s.%d.name" % (field, i), address.display_name)
            put("%s.%d.address" % (field, i), address.addr_spec)
    for name in msg.keys():
        if name.lower().startswith("x-"):
            put("header." + name.lower(), str(msg[name]))
    defects = []
    text_done = False
    attachment = 0
    for part in msg.walk():
        defects.extend(repr(d) for d in part.defects)
        if part.is_multipart():
            continue
        name = part.get_filename()
        if name is None and not text_done:
            text_done = True
            put("text", part.get_payload(decode=True) or b"")
            put("text.type", part.get_content_type())
            put("text.charset", str(part.get_param("charset") or ""))
            continue
        put("att.%d.name" % attachment, name or "")
        put("att.%d.type" % attachment, part.get_content_type())
        put("att.%d.data" % attachment, part.get_payload(decode=True) or b"")
        attachment += 1
    put("defects", "\n".join(defects))


if __name__ == "__main__":
    sys.exit(main())
