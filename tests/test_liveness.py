"""watchdog_settings.liveness with the real watchdog: an application that still runs but no
longer answers (a health URL that stalls or fails, a heartbeat file that stops, a window
whose event loop froze under a real window manager) is killed after the configured failures
in a row and started again; busy or windowless applications that still answer are left alone."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import wait_for

INTERVAL = 0.2
# Limits that a machine loaded by other work keeps: a single slow answer is a failure in
# the log, never a restart.
LIVENESS = {"timeout_seconds": 2, "failures_before_restart": 2, "grace_seconds": 0.3}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Health:
    """A health endpoint on 127.0.0.1 that answers 200 until told to answer otherwise."""

    def __init__(self):
        self.mode = "ok"
        health = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                if health.mode == "stall":
                    time.sleep(3)
                code = 500 if health.mode == "500" else 200
                try:
                    self.send_response(code)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/health"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Heartbeat:
    """Touches a file in the application directory every 0.1 s until stopped."""

    def __init__(self, path):
        self.path = path
        self.beating = threading.Event()
        self.beating.set()
        self.done = threading.Event()
        threading.Thread(target=self._beat, daemon=True).start()

    def _beat(self):
        while not self.done.wait(0.1):
            if self.beating.is_set():
                self.path.write_text(str(time.time()))

    def close(self):
        self.done.set()


class Desktop:
    """Xvfb of this test's own with openbox managing its windows."""

    def __init__(self):
        if shutil.which("Xvfb") is None or shutil.which("openbox") is None:
            pytest.skip("Xvfb and openbox are needed (tools/install-deps)")
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24",
                                      "-nolisten", "tcp"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as f:
            number = f.readline().decode().strip()
        assert number, "Xvfb gave no display number"
        self.env = {"DISPLAY": ":" + number}
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env={**os.environ, **self.env},
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # openbox is up once it has claimed the root window's client list.
        wait_for(lambda: b"_NET_SUPPORTING_WM_CHECK(WINDOW)" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env={**os.environ, **self.env},
            capture_output=True).stdout, message="openbox")

    def close(self):
        for proc in (self.wm, self.xvfb):
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


@pytest.fixture
def peers():
    made = []
    yield made
    for peer in made:
        peer.close()


def status(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/status")
    return json.loads(conn.getresponse().read())


def run_watchdog(wd, liveness, env=None, x11=False):
    if x11:
        wd.install("tests/x11app", wd.app_name)
    else:
        wd.install_app()
    port = free_port()
    wd.write_config({"main_app_path": wd.app_name,
                     "watchdog_settings": {"health_check_interval_seconds": INTERVAL,
                                           "liveness": {**LIVENESS, **liveness}},
                     "api_settings": {"enabled": True, "port": port}})
    wd.start(env=env)
    pid = wait_for(wd.live_pids, timeout=30, message="the first start")[0]
    wd.wait_record("HTTP API 伺服器已在")
    return pid, port


def http_case(mode):
    def arrange(wd, peers):
        health = Health()
        peers.append(health)
        return {"http_url": health.url}, None, lambda pid: setattr(health, "mode", mode)
    return arrange


def heartbeat_case(wd, peers):
    beat = Heartbeat(wd.path / "beat")
    peers.append(beat)
    return {"heartbeat_file": "beat", "max_age_seconds": 1.5}, None, lambda pid: beat.beating.clear()


def window_case(wd, peers):
    desktop = Desktop()
    peers.append(desktop)
    return {"window_ping": True}, desktop.env, lambda pid: os.kill(pid, signal.SIGUSR1)


@pytest.mark.parametrize("arrange, probe, error_part", [
    (http_case("stall"), "http_url", "imed out"),
    (http_case("500"), "http_url", "HTTP status 500"),
    (heartbeat_case, "heartbeat_file", "last changed"),
    (window_case, "window_ping", "did not answer _NET_WM_PING"),
], ids=["http stalls", "http 500", "heartbeat stops", "window freezes"])
def test_an_application_that_stops_answering_is_restarted(wd, peers, arrange, probe, error_part):
    liveness, env, break_it = arrange(wd, peers)
    x11 = probe == "window_ping"
    pid, port = run_watchdog(wd, liveness, env, x11=x11)
    # Answering: past its grace period, several rounds pass without a restart.
    time.sleep(LIVENESS["grace_seconds"] + 5 * INTERVAL)
    assert not any("未回應" in m for m in wd.messages()), wd.messages()
    assert wd.live_pids() == [pid]

    break_it(pid)
    wd.wait_record("將終止其行程樹並重新啟動。", timeout=30)
    new = wait_for(lambda: [p for p in wd.live_pids() if p != pid], timeout=30, message="a new start")[0]
    messages = wd.messages()
    hung_at = next(i for i, m in enumerate(messages) if "未回應" in m)
    failures = [m for m in messages[:hung_at] if m.startswith(f"存活檢查 {probe} 失敗 ")]
    assert [f.split(": ", 1)[0] for f in failures[-2:]] == [f"存活檢查 {probe} 失敗 (1/2)",
                                                           f"存活檢查 {probe} 失敗 (2/2)"]
    assert error_part in failures[-1]
    hung = [m for m in messages if "未回應" in m]
    assert hung[0].startswith(f"應用程式 '{wd.app_name}' (PID: {pid}) 未回應: 存活檢查 {probe} 連續 2 次失敗，最後錯誤: ")
    assert error_part in hung[0]
    assert pid not in wd.live_pids()
    doc = wait_for(lambda: (lambda d: d if d["monitored_app_pid"] == new else None)(status(port)),
                   message="the new start in the status")
    assert doc["liveness"] == {"hung_restart_count": 1}
    assert doc["startup_failure_count"] == 0


@pytest.mark.parametrize("mode", ["busy", "no window"])
def test_a_busy_or_windowless_application_is_never_killed(wd, peers, mode):
    desktop = Desktop()
    peers.append(desktop)
    if mode == "busy":
        (wd.path / (wd.app_name + ".mode")).write_text("busy")
    pid, port = run_watchdog(wd, {"window_ping": True}, desktop.env, x11=(mode == "busy"))
    time.sleep(LIVENESS["grace_seconds"] + 15 * INTERVAL)
    assert not any("未回應" in m for m in wd.messages())
    assert wd.live_pids() == [pid]
    assert status(port)["liveness"] == {"hung_restart_count": 0}
