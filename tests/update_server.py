"""A real HTTP update server on 127.0.0.1 for the update worker's tests, and helpers that
build release archives and run the worker driver in an application directory.

The server implements what Python's http.server does not: byte ranges with If-Range, and
on request a range ignored (200), fixed statuses (416, 304, 204, 404, ...), redirect
chains, gzip bodies, bodies without Content-Length, bodies cut short, stalls and slow
trickles."""

import gzip
import io
import ssl
import json
import subprocess
import tarfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from conftest import AppDir

DRIVER = "updater/update_worker_driver"


class Route:
    """What the server answers for one path.

    body: bytes, or a Path read in pieces (for large files).
    status: a fixed status instead of the file (the body is then sent as is).
    ignore_range: answer 200 with the whole file even to a ranged request.
    gzip: send the selected bytes gzip-coded (Content-Encoding: gzip).
    no_length: no Content-Length; the body ends when the connection closes.
    cut_at: announce the whole length but close after this many body bytes.
    stall_at, stall_seconds: pause once after this many body bytes.
    trickle: (bytes, seconds): send the body in pieces of `bytes` every `seconds`.
    redirect_to: answer 302 with this Location."""

    def __init__(self, body=b"", *, status=None, ignore_range=False, gzip=False, no_length=False,
                 cut_at=None, stall_at=None, stall_seconds=0.0, trickle=None, redirect_to=None,
                 etag=None, last_modified=None, content_type="application/octet-stream", headers=None):
        self.body = body
        self.status = status
        self.ignore_range = ignore_range
        self.gzip = gzip
        self.no_length = no_length
        self.cut_at = cut_at
        self.stall_at = stall_at
        self.stall_seconds = stall_seconds
        self.trickle = trickle
        self.redirect_to = redirect_to
        self.etag = etag
        self.last_modified = last_modified
        self.content_type = content_type
        self.headers = headers or {}

    def size(self):
        return self.body.stat().st_size if isinstance(self.body, Path) else len(self.body)

    def read(self, start):
        if isinstance(self.body, Path):
            with open(self.body, "rb") as f:
                f.seek(start)
                while True:
                    piece = f.read(1 << 20)
                    if not piece:
                        return
                    yield piece
        else:
            yield self.body[start:]


class RecordingHandler(BaseHTTPRequestHandler):
    """HTTP/1.1, quiet; record() notes the request in its LocalServer's `requests` and
    gives the server's route for the path (None when there is none)."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        server = self.server.owner
        server.requests.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
        return server.routes.get(self.path)


class _Handler(RecordingHandler):
    def do_GET(self):
        route = self.record()
        if route is None:
            return self._simple(404, b"no such file")
        if route.redirect_to is not None:
            return self._simple(302, b"", {"Location": route.redirect_to})
        if route.status is not None:
            return self._simple(route.status, route.body if isinstance(route.body, bytes) else b"")

        size = route.size()
        start, status, extra = 0, 200, {}
        wanted = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if if_range is not None and if_range not in (route.etag, route.last_modified):
            wanted = None  # the copy changed: the whole file, as 200
        if wanted and not route.ignore_range:
            start = int(wanted.removeprefix("bytes=").split("-")[0])
            if start >= size:
                return self._simple(416, b"", {"Content-Range": f"bytes */{size}"})
            status = 206
            extra["Content-Range"] = f"bytes {start}-{size - 1}/{size}"
        if route.etag:
            extra["ETag"] = route.etag
        if route.last_modified:
            extra["Last-Modified"] = route.last_modified
        extra.update(route.headers)

        pieces = route.read(start)
        length = size - start
        if route.gzip:
            data = gzip.compress(b"".join(pieces))
            pieces, length = iter([data]), len(data)
            extra["Content-Encoding"] = "gzip"
        self.send_response(status)
        self.send_header("Content-Type", route.content_type)
        for k, v in extra.items():
            self.send_header(k, v)
        if route.no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        self._send_body(route, pieces)

    def _send_body(self, route, pieces):
        sent = 0
        stalled = False
        try:
            for piece in pieces:
                while piece:
                    step = len(piece)
                    if route.trickle:
                        step = min(step, route.trickle[0])
                    if route.cut_at is not None:
                        step = min(step, route.cut_at - sent)
                    if route.stall_at is not None and not stalled:
                        if sent >= route.stall_at:
                            time.sleep(route.stall_seconds)
                            stalled = True
                        else:
                            step = min(step, route.stall_at - sent)
                    if step <= 0 and route.cut_at is not None and sent >= route.cut_at:
                        self.close_connection = True
                        return
                    if step > 0:
                        self.wfile.write(piece[:step])
                        self.wfile.flush()
                        piece = piece[step:]
                        sent += step
                    if route.trickle:
                        time.sleep(route.trickle[1])
            if route.cut_at is not None:
                self.close_connection = True
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _simple(self, status, body, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status not in (204, 304) and body:
            self.wfile.write(body)


class _QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up (a cancelled or killed worker) are part of the tests


class LocalServer:
    """A threaded HTTP server on 127.0.0.1 with `handler` (a RecordingHandler), serving
    until close(). routes: path -> what the handler answers; requests: (path, lower-case
    headers) as asked."""

    server_class = _QuietServer

    def __init__(self, handler, tls=None):
        """tls: (certificate file, key file) to serve HTTPS instead of HTTP."""
        self.routes = {}
        self.requests = []
        self._server = self.server_class(("127.0.0.1", 0), handler)
        self.scheme = "http"
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
            self.scheme = "https"
        self._server.owner = self
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def url(self, path=""):
        return f"{self.scheme}://127.0.0.1:{self.port}/{path}"

    def close(self):
        self._server.shutdown()
        self._server.server_close()


class UpdateServer(LocalServer):
    def __init__(self, tls=None):
        """tls: (certificate file, key file) to serve HTTPS instead of HTTP."""
        super().__init__(_Handler, tls)

    def add(self, path, route):
        self.routes["/" + path.lstrip("/")] = route if isinstance(route, Route) else Route(route)

    def release(self, version, archive_bytes, name="release.tar.gz", base="", **route_options):
        """version_info.json under `base` naming `name`, and the archive itself."""
        self.add(base + "version_info.json",
                 Route(json.dumps({"version": version, "files": [name]}).encode(),
                       content_type="application/json"))
        self.add(base + name, Route(archive_bytes, **route_options))

    def redirect_chain(self, path, hops, final_path):
        """`hops` redirects from `path` that end at `final_path`."""
        names = [path] + [f"{path}.hop{i}" for i in range(1, hops)]
        for i, name in enumerate(names):
            target = names[i + 1] if i + 1 < len(names) else final_path
            self.add(name, Route(redirect_to=self.url(target)))

    def requests_for(self, path):
        return [h for p, h in self.requests if p == "/" + path.lstrip("/")]


@pytest.fixture
def server():
    """An UpdateServer for the test; a test module imports it to use it."""
    s = UpdateServer()
    yield s
    s.close()


def make_certificates(folder):
    """A private CA and two server certificates it signs: one for 127.0.0.1, one for
    another name. Gives (ca.pem, (cert, key) for 127.0.0.1, (cert, key) for the other)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Update Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    pairs = []
    for name, san in (("ip", "IP:127.0.0.1"), ("other", "DNS:other.example")):
        run("req", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        (folder / f"{name}.ext").write_text(f"subjectAltName={san}\n")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext")
        pairs.append((str(folder / f"{name}.pem"), str(folder / f"{name}.key")))
    return str(folder / "ca.pem"), pairs[0], pairs[1]


# --- archives ----------------------------------------------------------------------------

def make_tar(members, compression=""):
    """Tar bytes from (kind, name, value[, mode]) tuples: ("file", name, bytes),
    ("dir", name), ("symlink", name, target), ("hardlink", name, target)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:" + compression, format=tarfile.PAX_FORMAT) as tar:
        for member in members:
            kind, name = member[0], member[1]
            info = tarfile.TarInfo(name)
            info.mtime = 1_600_000_000
            data = None
            if kind == "file":
                data = member[2]
                info.size = len(data)
                info.mode = member[3] if len(member) > 3 else 0o644
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = member[2] if len(member) > 2 else 0o755
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = member[2]
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = member[2]
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return buffer.getvalue()


# --- the worker driver ---------------------------------------------------------------------

def worker_dir(path, server, version_txt=None, base="", config=None):
    """An application directory with the driver and a configuration naming the server."""
    path.mkdir(parents=True, exist_ok=True)
    d = AppDir(path)
    d.install(DRIVER)
    d.write_config(config if config is not None else {"version_path": server.url(base)})
    if version_txt is not None:
        (path / "version.txt").write_bytes(version_txt.encode() if isinstance(version_txt, str) else version_txt)
    return d


def start_worker(d, env=None):
    # A proxy set for the machine must not stand between the worker and the test server.
    return d.start("update_worker_driver", env={"no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1", **(env or {})})


def finish_worker(d, proc, timeout=60):
    proc.wait(timeout=timeout)
    _, out = d.output(proc)  # the driver's own lines; the log's console copy is on stdout
    return [line[4:] for line in out.splitlines() if line.startswith("MSG ")], out


def run_worker(d, env=None, timeout=60):
    """Runs the driver to its end; gives (messages, the driver's whole output)."""
    return finish_worker(d, start_worker(d, env), timeout)


def records(d):
    return d.records("_updater.log")


def log_messages(d):
    return d.messages("_updater.log")


def listing(path):
    """Every entry below `path` (relative names), links shown with their target."""
    out = {}
    for p in sorted(Path(path).rglob("*")):
        rel = str(p.relative_to(path))
        if p.is_symlink():
            out[rel] = "-> " + str(p.readlink())
        elif p.is_dir():
            out[rel] = "dir"
        else:
            out[rel] = p.read_bytes()
    return out
