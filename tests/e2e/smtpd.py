#!/usr/bin/python3
"""A real SMTP server for the end-to-end tests, on loopback only.

    smtpd.py [--host ADDR ...] [--port P] [--starttls P:CERT:KEY ...]
             [--implicit P:CERT:KEY ...] --spool DIR [--auth-user U --auth-password-file F]

Each port is listened on at every --host, a loopback address (127.0.0.1 when none is given;
add --host ::1 for IPv6), with the same port number.

--port listens without TLS. Each --starttls listens with STARTTLS offered, presenting the
certificate CERT (PEM, with its key KEY); each --implicit speaks TLS from the first byte.
KEY may be followed by :clients=CAFILE: the server then asks every client for a certificate
signed by CAFILE and turns away one without.

Each accepted message becomes one JSON file in DIR, written under a temporary name and
renamed, so a reader never sees half a file:
    {"mail_from": ..., "rcpt_tos": [...], "mail_options": [...], "auth_login": ... or null,
     "content_hex": the message bytes as received, after the server removed the
                    dot-stuffing, in hex,
     "content": the same bytes as text, for people reading the spool}
A recipient in the domain refuse.invalid is refused with 550. With --auth-user the server
offers LOGIN, PLAIN and CRAM-MD5 and refuses MAIL until the client has logged in; on a
STARTTLS port it offers them only after STARTTLS.
"""
import argparse
import asyncio
import binascii
import hashlib
import hmac
import itertools
import json
import logging
import os
import signal
import ssl
import sys
import tempfile
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, MISSING

REFUSED_DOMAIN = "@refuse.invalid"
CRAM_MD5_CHALLENGE = b"<1896.697170952@ravenpost-e2e.test>"


class SpoolHandler:
    def __init__(self, spool):
        self.spool = spool
        self.sequence = itertools.count(1)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().endswith(REFUSED_DOMAIN):
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        content = envelope.original_content or b""
        login = session.login_data
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "mail_options": list(envelope.mail_options),
            "auth_login": login.decode("latin-1") if isinstance(login, bytes) else login,
            "content_hex": binascii.hexlify(content).decode("ascii"),
            "content": content.decode("latin-1"),
        }
        name = "%d-%06d.json" % (os.getpid(), next(self.sequence))
        fd, temp = tempfile.mkstemp(prefix=".incoming-", dir=self.spool)
        with os.fdopen(fd, "w") as out:
            json.dump(record, out)
        os.replace(temp, os.path.join(self.spool, name))
        return "250 2.0.0 OK: queued as " + name


class Server(SMTP):
    """aiosmtpd's server with a CRAM-MD5 mechanism beside its LOGIN and PLAIN."""

    def __init__(self, handler, account, **kwargs):
        self.account = account  # (user, password) as bytes, or None
        super().__init__(handler, **kwargs)

    # A dash in a mechanism's name is written as two underscores.
    async def auth_CRAM__MD5(self, _, args):
        if self.account is None:
            return AuthResult(success=False, handled=False)
        response = await self.challenge_auth(CRAM_MD5_CHALLENGE)
        if response is MISSING:
            return AuthResult(success=False, handled=True)  # challenge_auth has answered
        user, _, digest = response.partition(b" ")
        expected = hmac.new(self.account[1], CRAM_MD5_CHALLENGE, hashlib.md5).hexdigest()
        if user == self.account[0] and hmac.compare_digest(digest, expected.encode("ascii")):
            return AuthResult(success=True, auth_data=LoginPassword(user, b""))
        # Returning nothing would leave the client waiting for an answer.
        return AuthResult(success=False, handled=False)


def make_authenticator(account):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (account is not None and isinstance(auth_data, LoginPassword)
              and auth_data.login == account[0]
              and hmac.compare_digest(auth_data.password, account[1]))
        return AuthResult(success=ok, auth_data=auth_data if ok else None, handled=False)
    return authenticate


def tls_listener(text):
    """PORT:CERT:KEY[:clients=CAFILE] as (port, server context presenting that certificate)."""
    port, cert, key, *option = text.split(":")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if option:
        if len(option) > 1 or not option[0].startswith("clients="):
            raise argparse.ArgumentTypeError("unknown TLS option " + ":".join(option))
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(option[0][len("clients="):])
    return int(port), context


async def serve(args, account):
    loop = asyncio.get_running_loop()
    handler = SpoolHandler(args.spool)

    def factory(starttls_context=None):
        return lambda: Server(handler, account,
                              hostname="ravenpost-e2e.test",
                              authenticator=make_authenticator(account),
                              auth_required=account is not None,
                              # Before STARTTLS no login; elsewhere the connection is as
                              # protected as it will get.
                              auth_require_tls=starttls_context is not None,
                              tls_context=starttls_context,
                              loop=loop)

    servers, ports = [], []

    async def listen(make, port, **kwargs):
        for host in args.host:
            servers.append(await loop.create_server(make(), host=host, port=port, **kwargs))

    if args.port:
        await listen(factory, args.port)
        ports.append("%d" % args.port)
    for port, context in args.starttls:
        await listen(lambda: factory(context), port)
        ports.append("%d (STARTTLS)" % port)
    for port, context in args.implicit:
        await listen(factory, port, ssl=context)
        ports.append("%d (TLS)" % port)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    print("smtpd: listening on %s port %s, spool %s%s" % (
        " and ".join(args.host), ", ".join(ports), args.spool,
        ", login required" if account else ""), flush=True)
    await stop.wait()
    for server in servers:
        server.close()
        await server.wait_closed()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", action="append", choices=["127.0.0.1", "::1"])
    parser.add_argument("--port", type=int)
    parser.add_argument("--starttls", type=tls_listener, action="append", default=[])
    parser.add_argument("--implicit", type=tls_listener, action="append", default=[])
    parser.add_argument("--spool", required=True)
    parser.add_argument("--auth-user")
    parser.add_argument("--auth-password-file")
    args = parser.parse_args()
    if bool(args.auth_user) != bool(args.auth_password_file):
        parser.error("--auth-user and --auth-password-file go together")
    if not (args.port or args.starttls or args.implicit):
        parser.error("give at least one port to listen on")
    args.host = args.host or ["127.0.0.1"]
    account = None
    if args.auth_user:
        with open(args.auth_password_file, "rb") as f:
            account = (args.auth_user.encode("utf-8"), f.read())
    os.makedirs(args.spool, exist_ok=True)
    # Logging in without TLS is what the tests want; say so once here, not per connection.
    warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    asyncio.run(serve(args, account))


if __name__ == "__main__":
    sys.exit(main())
