#!/usr/bin/env python3
"""A scripted SMTP server for one conversation, for the install test.

Listens on 127.0.0.1 on a free port and prints the port as its first line; answers every
command as a willing server would, and at the end writes the message it got (the lines
between DATA and the final ".") to the file named by its argument. Each wait has a deadline,
so a client that never comes or never ends cannot keep it running.
"""
import socket
import sys

DEADLINE = 30  # seconds for each wait


def main():
    out = sys.argv[1]
    with socket.create_server(("127.0.0.1", 0)) as server:
        server.settimeout(DEADLINE)
        print(server.getsockname()[1], flush=True)
        conn, _ = server.accept()
        conn.settimeout(DEADLINE)
        with conn, conn.makefile("rwb") as wire:
            def reply(*lines):
                wire.write(b"".join(line.encode() + b"\r\n" for line in lines))
                wire.flush()

            reply("220 example.test ESMTP")
            data, in_data = [], False
            for raw in wire:
                line = raw.rstrip(b"\r\n")
                if in_data:
                    if line == b".":
                        in_data = False
                        reply("250 2.0.0 queued")
                    else:
                        data.append(line)
                    continue
                verb = line.split(b" ", 1)[0].upper()
                if verb == b"EHLO":
                    reply("250-example.test", "250 8BITMIME")
                elif verb == b"DATA":
                    in_data = True
                    reply("354 go ahead")
                elif verb == b"QUIT":
                    reply("221 2.0.0 bye")
                    break
                else:
                    reply("250 2.0.0 ok")
    with open(out, "wb") as f:
        f.write(b"\n".join(data) + b"\n")


if __name__ == "__main__":
    main()
