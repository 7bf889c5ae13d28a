"""The SMTP server the mail tests talk to: aiosmtpd on a given address and port.

Modes: "starttls" (plain, offers STARTTLS), "plain" (no TLS at all), "implicit" (TLS from the
first byte). AUTH is offered in the clear too, so a client that would send its login without
TLS is caught. Every AUTH command, every login and every accepted mail is written as one JSON
line to <out>/auth.jsonl and <out>/mail.jsonl. Prints "READY" once listening; ends when its
standard input closes.
"""
import argparse
import hashlib
import hmac
import json
import os
import ssl
import sys
from base64 import b64decode
from email import message_from_bytes, policy

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

parser = argparse.ArgumentParser()
parser.add_argument("--host", required=True)
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--mode", choices=["starttls", "plain", "implicit"], required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--user", default="alice")
parser.add_argument("--password", default="s3cret")
parser.add_argument("--mechanisms", default="LOGIN,PLAIN",
                    help="comma-separated AUTH mechanisms to offer (LOGIN, PLAIN, CRAM-MD5)")
parser.add_argument("--out", required=True)
args = parser.parse_args()
offered = set(args.mechanisms.split(","))


def is_tls(server):
    return server.transport.get_extra_info("ssl_object") is not None


def record(name, entry):
    with open(os.path.join(args.out, name), "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler:
    async def handle_DATA(self, server, session, envelope):
        mail = message_from_bytes(envelope.original_content, policy=policy.default)
        record("mail.jsonl", {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "from": str(mail["From"]),
            "to": str(mail["To"]),
            "subject": str(mail["Subject"]),
            "raw_subject": envelope.original_content.decode("ascii", "replace")
                .split("Subject: ", 1)[1].split("\r\n")[0],
            "content_type": mail.get_content_type(),
            "body": mail.get_content().replace("\r\n", "\n"),
            "tls": is_tls(server),
            "login": session.login_data.decode() if session.login_data else None,
        })
        return "250 OK"

    async def auth_CRAM__MD5(self, server, _args):
        challenge = b"<1896.697170952@peer.test>"
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes):
            return AuthResult(success=False, handled=False)
        user, _, digest = answer.decode().partition(" ")
        good = hmac.new(args_password(), challenge, hashlib.md5).hexdigest()
        ok = user == args.user and hmac.compare_digest(digest, good)
        record("auth.jsonl", {"mechanism": "CRAM-MD5", "login": user, "ok": ok,
                              "tls": is_tls(server)})
        return AuthResult(success=ok, handled=False, auth_data=user.encode())


def args_password():
    return args.password.encode()


def authenticator(server, session, envelope, mechanism, auth_data):
    login, password = auth_data.login.decode(), auth_data.password.decode()
    ok = login == args.user and password == args.password
    record("auth.jsonl", {"mechanism": mechanism, "login": login, "password": password,
                          "ok": ok, "tls": is_tls(server)})
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


class RecordingSMTP(SMTP):
    async def smtp_AUTH(self, arg):
        record("auth.jsonl", {"command": arg.split()[0] if arg else "",
                              "tls": is_tls(self)})
        return await super().smtp_AUTH(arg)


class PeerController(Controller):
    def factory(self):
        return RecordingSMTP(self.handler, **self.SMTP_kwargs)


tls = None
if args.cert:
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(args.cert, args.key)

all_mechanisms = {"LOGIN", "PLAIN", "CRAM-MD5"}
kwargs = dict(authenticator=authenticator, auth_require_tls=False,
              auth_exclude_mechanism=sorted(all_mechanisms - offered))
if args.mode == "starttls":
    kwargs["tls_context"] = tls
controller = PeerController(Handler(), hostname=args.host, port=args.port,
                            ssl_context=tls if args.mode == "implicit" else None,
                            server_hostname=None, **kwargs)
controller.start()
print("READY", flush=True)
sys.stdin.read()
controller.stop()
