"""Mail peers for the alert tests, all on 127.0.0.1 with a port chosen by the system.

`MailServer` is aiosmtpd with STARTTLS and AUTH (CRAM-MD5, LOGIN, PLAIN) that records
every byte the client sends and every line it answers. `RawServer` is a plain socket
server that runs a script (silent, TLS from the first byte, endless replies).
`make_certificates` makes a CA and server certificates with the openssl command."""

import asyncio
import hmac
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

from aiosmtpd.smtp import SMTP, AuthResult

USER = "alert@example.test"
PASSWORD = "s3cret-Pa55"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certificates(folder: Path):
    """CA, a server certificate for 127.0.0.1, one for another host name, and a
    self-signed one for 127.0.0.1. Returns a dict of paths."""
    folder.mkdir(parents=True, exist_ok=True)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=Tavro Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    for name, san in (("good", "IP:127.0.0.1,DNS:localhost"), ("other", "DNS:mail.other.test")):
        (folder / f"{name}.ext").write_text(
            f"subjectAltName={san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        _openssl("req", *key, "-keyout", f"{name}.key", "-out", f"{name}.csr",
                 "-subj", f"/CN={name}", cwd=folder)
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext",
                 "-out", f"{name}.pem", cwd=folder)
    _openssl("req", "-x509", *key, "-keyout", "self.key", "-out", "self.pem", "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", cwd=folder)
    (folder / "empty").mkdir(exist_ok=True)
    return {
        "ca": folder / "ca.pem",
        "empty_dir": folder / "empty",
        "good": (folder / "good.pem", folder / "good.key"),
        "other": (folder / "other.pem", folder / "other.key"),
        "self": (folder / "self.pem", folder / "self.key"),
    }


class _Recorder(SMTP):
    """aiosmtpd's SMTP that keeps a transcript and can misbehave as its owner says."""

    def __init__(self, owner, *args, **kwargs):
        self.owner = owner
        super().__init__(*args, **kwargs)

    def data_received(self, data):
        self.owner.client_bytes.extend(data)
        super().data_received(data)

    async def push(self, status):
        line = status if isinstance(status, str) else status.decode()
        self.owner.server_lines.append(line)
        await super().push(status)

    async def smtp_QUIT(self, arg):
        if self.owner.quit_reply is None:
            return await super().smtp_QUIT(arg)
        await self.push(self.owner.quit_reply)
        self._handler_coroutine.cancel()
        self.transport.close()

    async def auth_CRAM__MD5(self, _, args):
        challenge = b"<1896.697170952@mail.test>"
        answer = await self.challenge_auth(challenge)
        if not isinstance(answer, bytes):
            return AuthResult(success=False, handled=False)
        login, _, digest = answer.partition(b" ")
        expected = hmac.new(self.owner.password.encode(), challenge, "md5").hexdigest().encode()
        ok = hmac.compare_digest(digest, expected)
        return self._authenticate("CRAM-MD5", (login, ok))


class _Handler:
    def __init__(self, owner):
        self.owner = owner

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        o = self.owner
        if o.refuse_ehlo:
            return ["502 5.5.1 EHLO not accepted here"]
        session.host_name = hostname
        kept = []
        for r in responses:
            body = r[4:]
            if body == "STARTTLS" and not o.offer_starttls:
                continue
            if body.startswith("AUTH"):
                if not o.mechanisms:
                    continue
                r = r[:4] + o.auth_keyword + " ".join(o.mechanisms)
            kept.append(r)
        return kept

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.owner.refused_recipients:
            return f"550 5.1.1 <{address}> unknown here{self.owner.echo}"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.owner.messages.append(
            (envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content,
             list(envelope.mail_options)))
        return "250 2.0.0 Message accepted"


class MailServer:
    """An SMTP server on 127.0.0.1 run on a thread of its own.

    cert: "good", "other" or "self" (see make_certificates); mechanisms: what AUTH
    offers, in this order; refused_mechanisms: refused even with the right password;
    echo_password: refusals repeat the password and its base64 forms; auth_keyword
    "AUTH=" announces the mechanisms in the old form of some servers."""

    def __init__(self, certs, cert="good", mechanisms=("CRAM-MD5", "LOGIN", "PLAIN"),
                 refused_mechanisms=(), offer_starttls=True, refuse_ehlo=False,
                 refused_recipients=(), quit_reply=None, user=USER, password=PASSWORD,
                 echo_password=False, auth_keyword="AUTH "):
        self.mechanisms = list(mechanisms)
        self.auth_keyword = auth_keyword
        self.refused_mechanisms = set(refused_mechanisms)
        self.offer_starttls = offer_starttls
        self.refuse_ehlo = refuse_ehlo
        self.refused_recipients = set(refused_recipients)
        self.quit_reply = quit_reply
        self.user = user
        self.password = password
        self.echo = ""
        if echo_password:
            import base64
            self.echo = " (" + password + " " + base64.b64encode(password.encode()).decode() + " " + \
                base64.b64encode(b"\0" + user.encode() + b"\0" + password.encode()).decode() + ")"
        self.client_bytes = bytearray()
        self.server_lines = []
        self.messages = []
        self.logins = []
        cert_file, key_file = certs[cert]
        self.tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.tls.load_cert_chain(str(cert_file), str(key_file))
        self.loop = asyncio.new_event_loop()
        self.port = None
        self._thread = None
        self._server = None

    def _authenticator(self, server, session, envelope, mechanism, auth_data):
        if mechanism == "CRAM-MD5":
            login, ok = auth_data
        else:
            login, ok = auth_data.login, auth_data.password == self.password.encode()
        ok = ok and login == self.user.encode() and mechanism not in self.refused_mechanisms
        self.logins.append((mechanism, ok))
        if ok:
            return AuthResult(success=True)
        return AuthResult(success=False, handled=False,
                          message="535 5.7.8 Authentication credentials invalid" + self.echo)

    def _factory(self):
        return _Recorder(self, _Handler(self), tls_context=self.tls, authenticator=self._authenticator,
                         hostname="mail.test", timeout=60)

    def __enter__(self):
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self._server = self.loop.run_until_complete(
                self.loop.create_server(self._factory, host="127.0.0.1", port=0))
            self.port = self._server.sockets[0].getsockname()[1]
            ready.set()
            self.loop.run_forever()

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        ready.wait(10)
        return self

    def __exit__(self, *exc):
        def shut():
            self._server.close()
            self.loop.stop()
        self.loop.call_soon_threadsafe(shut)
        self._thread.join(10)

    def client_lines(self):
        """What the client sent, line by line (DATA content included)."""
        return bytes(self.client_bytes).decode("ascii", errors="replace").split("\r\n")[:-1]

    def commands(self):
        """The client's command lines, without the message and the login answers."""
        out, in_data = [], False
        for line in self.client_lines():
            if in_data:
                in_data = line != "."
                continue
            out.append(line)
            in_data = line == "DATA"
        return out


class RawServer:
    """A TCP server on 127.0.0.1 that runs `script(conn)` for each connection on a thread.
    The connection stays open until the script returns and the server is closed."""

    def __init__(self, script):
        self.script = script
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.received = bytearray()
        self._stop = threading.Event()
        self._threads = []

    def __enter__(self):
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def _accept(self):
        self.listener.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _serve(self, conn):
        with conn:
            try:
                self.script(self, conn)
            except OSError:
                pass
            # Hold the connection open (reading what comes) until the test ends.
            while not self._stop.is_set():
                try:
                    conn.settimeout(0.2)
                    data = conn.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    break
                if not data:
                    break
                self.received.extend(data)

    def stopped(self):
        return self._stop.is_set()

    def __exit__(self, *exc):
        self._stop.set()
        self.listener.close()
        for t in self._threads:
            t.join(5)


def silent(server, conn):
    """Accepts and never says anything."""


def tls_first(certs):
    """A port that expects TLS from its first byte: it waits for a ClientHello."""
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(*(str(p) for p in certs["good"]))

    def script(server, conn):
        conn.settimeout(60)
        try:
            with ctx.wrap_socket(conn, server_side=True) as tls:
                tls.recv(1)
        except (ssl.SSLError, OSError):
            pass
    return script


def endless_reply(server, conn):
    """A greeting whose continuation lines never end."""
    conn.sendall(b"220-mail.test greets you\r\n")
    deadline = time.monotonic() + 20
    while not server.stopped() and time.monotonic() < deadline:
        conn.sendall(b"220-and goes on\r\n" * 64)


def enormous_line(server, conn):
    """A greeting line of a megabyte without a line end."""
    conn.sendall(b"220 " + b"x" * (1 << 20))


def trickle(server, conn):
    """A greeting one byte every half second: never silent, never done."""
    while not server.stopped():
        conn.sendall(b"2")
        time.sleep(0.5)


def text_after_starttls(server, conn):
    """Answers STARTTLS and adds a reply of its own in the same packet, before any TLS:
    what a man in the middle would do to have it read as if it came through TLS."""
    reader = conn.makefile("rb")
    conn.sendall(b"220 mail.test ready\r\n")
    reader.readline()
    conn.sendall(b"250-mail.test\r\n250 STARTTLS\r\n")
    reader.readline()
    conn.sendall(b"220 go ahead\r\n250-mail.test\r\n250 AUTH PLAIN\r\n")
