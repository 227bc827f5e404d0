"""A kiosk for the hostile-input system tests: an application directory with the real
updater, a real watchdog and the test application (each under a name of its own), release
1.0.0 installed, a folder beside it that no run may touch, and an update server on
127.0.0.1 whose answers each test scripts freely (bodies that never end, announced lengths
that lie, raw header bytes, drip feeds, redirects)."""

import io
import json
import os
import shutil
import ssl
import stat
import subprocess
import tarfile
import uuid
from http.server import ThreadingHTTPServer
from pathlib import Path

from conftest import AppDir, wait_for
from update_server import LocalServer, RecordingHandler

UPDATER_LOG = "_updater.log"
WATCHDOG_LOG = "_watchdog.log"
ARCHIVE = "release.tar.gz"

OLD_FILES = {"version.txt": b"1.0.0", "data/shared.txt": b"release 1\n", "data/old.txt": b"only in 1\n"}
GOOD_MEMBERS = [("data/shared.txt", b"release 2\n"), ("data/new.txt", b"added by 2\n")]


def tar_gz(members):
    """A .tar.gz of (name, bytes) regular files."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            info.mtime = 1_600_000_000
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


class _Handler(RecordingHandler):
    def do_GET(self):
        answer = self.record()
        if answer is None:
            answer = lambda h: h.simple(404, b"no such file")
        try:
            answer(self)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def simple(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def raw_head(self, status_line, headers):
        """Sends the status line and headers as bytes, as a hostile server would."""
        lines = [status_line] + [k + b": " + v for k, v in headers]
        self.wfile.write(b"\r\n".join(lines) + b"\r\n\r\n")
        self.wfile.flush()


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def handle_error(self, request, client_address):
        pass


class Server(LocalServer):
    """routes: path -> callable(handler). requests: (path, lower-case headers) as asked."""

    server_class = _Server

    def __init__(self, tls=None):
        super().__init__(_Handler, tls)

    def answer(self, path, fn):
        self.routes["/" + path] = fn

    def file(self, path, body, headers=None, status=200):
        self.answer(path, lambda h: h.simple(status, body, headers))

    def info(self, version, files=(ARCHIVE,)):
        self.file("version_info.json", json.dumps({"version": version, "files": list(files)}).encode(),
                  {"Content-Type": "application/json"})

    def good_release(self):
        """Release 2.0.0: one file overwritten, one added."""
        self.info("2.0.0")
        self.file(ARCHIVE, tar_gz(GOOD_MEMBERS))

    def asked(self, path):
        return [h for p, h in self.requests if p == "/" + path]


def entry(path):
    """What stands at `path`, for comparisons: type, mode and content or link target."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISDIR(st.st_mode):
        return ("dir", stat.S_IMODE(st.st_mode))
    if stat.S_ISREG(st.st_mode):
        return ("file", stat.S_IMODE(st.st_mode), Path(path).read_bytes())
    return ("other", stat.S_IFMT(st.st_mode))


def tree(root, skip=()):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = [d for d in dirnames if os.path.normpath(os.path.join(rel_dir, d)) not in skip]
        for name in dirnames + filenames:
            rel = os.path.normpath(os.path.join(rel_dir, name))
            if rel not in skip:
                out[rel] = entry(os.path.join(dirpath, name))
    return out


class Kiosk:
    def __init__(self, tmp_path, root=None):
        root = Path(root or tmp_path)
        self.tmp = Path(tmp_path)
        self.appdir = AppDir(root / "app")
        self.appdir.path.mkdir()
        self.path = self.appdir.path
        token = uuid.uuid4().hex[:6]
        self.wd = f"wd_{token}"
        self.app = f"ap_{token}"
        self.appdir.install("updater/updater", "updater")
        self.appdir.install("watchdog/watchdog", self.wd)
        self.appdir.install_app(self.app)
        for name, data in OLD_FILES.items():
            (self.path / name).parent.mkdir(parents=True, exist_ok=True)
            (self.path / name).write_bytes(data)
        # What no run may change: a folder beside the application directory.
        self.outside = root / "outside"
        self.outside.mkdir()
        (self.outside / "precious.txt").write_bytes(b"keep me\n")
        (self.outside / "version.txt").write_bytes(b"0.1")
        runtime = self.tmp / "runtime"
        runtime.mkdir(mode=0o700, exist_ok=True)
        self.env = {"QT_QPA_PLATFORM": "offscreen", "XDG_RUNTIME_DIR": str(runtime),
                    "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1"}
        self.runs = 0

    # --- configuration and files ------------------------------------------------------
    def config(self, version_path, **overrides):
        config = {"main_app_path": self.app,
                  "watchdog_settings": {"watchdog_app_name": self.wd, "health_check_interval_seconds": 0.2},
                  "version_path": version_path}
        config.update(overrides)
        self.appdir.write_config(config)

    def installation(self):
        """Every entry of the application directory, apart from what a run adds by design
        (logs, the lock, the test application's start list) and the download's own files."""
        skip = {"logs", "Tavro.lock", self.app + ".starts", ARCHIVE, ARCHIVE + ".download"}
        return tree(self.path, skip)

    def outside_tree(self):
        return tree(self.outside)

    # --- runs -------------------------------------------------------------------------
    def run_updater(self, env=None, timeout=90, fresh_logs=True):
        """Runs the updater to its end; gives (status, output). Each run gets a fresh
        logs folder (unless fresh_logs is false), so records() are this run's."""
        self.stop()
        logs = self.path / "logs"
        if fresh_logs and logs.exists():
            shutil.move(logs, self.tmp / f"logs.{self.runs}")
        self.runs += 1
        full_env = dict(os.environ)
        full_env.update(self.env)
        full_env.update(env or {})
        # A file, not a pipe: the watchdog inherits the updater's streams.
        out = open(self.tmp / f"updater.{self.runs}.out", "w+b")
        proc = subprocess.Popen([str(self.path / "updater")], cwd=self.tmp, env=full_env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.appdir.procs.append(proc)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise AssertionError(f"the updater hung; its records: {self.messages()}")
        out.seek(0)
        return proc.returncode, out.read().decode(errors="replace")

    def run_watchdog(self, timeout=20):
        self.stop()
        return self.appdir.run(self.wd, timeout=timeout, env=self.env)

    def records(self, suffix=UPDATER_LOG):
        return self.appdir.records(suffix)

    def messages(self, suffix=UPDATER_LOG):
        return self.appdir.messages(suffix)

    def log_lines(self):
        return self.appdir.log_text(UPDATER_LOG).splitlines()

    def wait_application(self):
        """The hand-off started the watchdog, and the watchdog the application."""
        wait_for(lambda: self.appdir.live_pids(self.wd), 30, message="the watchdog")
        wait_for(lambda: self.appdir.live_pids(self.app), 30, message="the application")

    def stop(self):
        self.appdir.kill_programs(self.wd, self.app)

    def close(self):
        self.stop()
        self.appdir.kill_everything()


def assert_failed_cleanly(kiosk, error):
    """The update failed through the normal path, with `error` in its description, and the
    installed version was started anyway."""
    messages = kiosk.messages()
    failures = [m for level, m in kiosk.records() if level == "ERROR" and m.startswith("更新流程失敗: ")]
    assert len(failures) == 1, messages
    assert error in failures[0], failures[0]
    assert "Watchdog 啟動成功。" in messages, messages
    assert "UPDATE_COMPLETE" not in messages
    kiosk.wait_application()


def assert_good_release_installed(kiosk, status):
    assert status == 0, kiosk.messages()
    assert "本地版本檔案已更新為: 2.0.0" in kiosk.messages(), kiosk.messages()
    assert (kiosk.path / "version.txt").read_bytes() == b"2.0.0"
    for name, data in GOOD_MEMBERS:
        assert (kiosk.path / name).read_bytes() == data
    assert not (kiosk.path / ARCHIVE).exists() and not (kiosk.path / (ARCHIVE + ".download")).exists()
    kiosk.wait_application()
