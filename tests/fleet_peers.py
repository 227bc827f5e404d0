"""Peers for the fleet tests, all on 127.0.0.1 with ports chosen here: a real Prometheus
and a real Alertmanager (Debian's packages, started with their data in a temporary folder
and stopped at the end), a small HTTP server that records what is posted to it, and the
watchdog with its status API."""

import json
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from conftest import wait_for

STARTED = "HTTP API 伺服器已在 http://{}:{} 啟動。"


def free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} is not installed (tools/install-deps installs it)")
    return path


def http(method, url, headers=None, body=None, timeout=10):
    """(status, headers as a list of pairs, body bytes); never raises for an HTTP status."""
    request = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as resp:
            return resp.status, resp.getheaders(), resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.items(), e.read()


def start_watchdog(d, api=None, alert=None, app=True, mode=None, interval=0.2, env=None, **top):
    """The watchdog with its API on (api_settings given by `api`, port chosen here when
    absent); waits for the API and the application's first start."""
    d.install("watchdog/watchdog")
    if app:
        d.install_app(mode=mode)
    api = dict(api or {})
    api.setdefault("enabled", True)
    api.setdefault("port", free_port())
    config = {"main_app_path": d.app_name,
              "watchdog_settings": {"health_check_interval_seconds": interval},
              "api_settings": api, **top}
    if alert is not None:
        config["alert_settings"] = alert
    d.write_config(config)
    d.api_port = api["port"]
    proc = d.start(env=env)
    d.wait_record("HTTP API 伺服器")
    if app and mode is None:
        wait_for(d.starts, message="the application's first start")
    return proc


class Recorder:
    """An HTTP server on 127.0.0.1 that answers every POST with `status` and keeps what was
    posted as (path, headers, body)."""

    def __init__(self, status=200, delay=0.0):
        self.posts = []
        self.status = status
        self.delay = delay
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                owner.posts.append((self.path, dict(self.headers.items()), body))
                time.sleep(owner.delay)
                self.send_response(owner.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def documents(self):
        return [json.loads(body) for _, _, body in self.posts]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


class Daemon:
    """A peer program started in `folder`, its output kept in a file there."""

    def __init__(self, folder: Path, name, args, ready_url):
        folder.mkdir(parents=True, exist_ok=True)
        self.folder = folder
        self.log_path = folder / f"{name}.out"
        with open(self.log_path, "wb") as out:
            self.proc = subprocess.Popen(args, cwd=folder, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        try:
            wait_for(lambda: self._ready(ready_url), timeout=60, interval=0.1,
                     message=f"{name} to answer at {ready_url}")
        except AssertionError:
            self.stop()
            raise AssertionError(self.log_path.read_text(errors="replace")[-3000:])

    def _ready(self, url):
        if self.proc.poll() is not None:
            raise AssertionError(self.log_path.read_text(errors="replace")[-3000:])
        try:
            return http("GET", url, timeout=2)[0] == 200
        except OSError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Prometheus(Daemon):
    """Prometheus scraping `targets` ([(host:port, labels)]) every second with the bearer
    token in a file; `rule_files` are copied beside its configuration."""

    def __init__(self, folder: Path, targets, token=None, scrape_interval="1s", rule_files=()):
        folder.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        (folder / "targets.json").write_text(json.dumps(
            [{"targets": [t], "labels": labels} for t, labels in targets]))
        job = {"job_name": "tavro", "metrics_path": "/metrics", "scrape_interval": scrape_interval,
               "scrape_timeout": scrape_interval,
               "file_sd_configs": [{"files": [str(folder / "targets.json")], "refresh_interval": "1s"}]}
        if token is not None:
            (folder / "token").write_text(token)
            job["authorization"] = {"type": "Bearer", "credentials_file": str(folder / "token")}
        rules = []
        for rule_file in rule_files:
            shutil.copy(rule_file, folder / Path(rule_file).name)
            rules.append(Path(rule_file).name)
        # JSON is YAML: Prometheus reads it as it is.
        config = {"global": {"scrape_interval": scrape_interval, "evaluation_interval": "1s"},
                  "rule_files": rules, "scrape_configs": [job]}
        (folder / "prometheus.yml").write_text(json.dumps(config, indent=2))
        super().__init__(folder, "prometheus", [
            tool("prometheus"), f"--config.file={folder / 'prometheus.yml'}",
            f"--storage.tsdb.path={folder / 'data'}", f"--web.listen-address=127.0.0.1:{self.port}",
            "--log.level=warn"], self.url + "/-/ready")

    def query(self, expr):
        """The instant vector of `expr` as {instance: value}, keyed by (instance, reason) when
        the series have a reason label."""
        status, _, body = http("GET", self.url + "/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
        assert status == 200, body
        out = {}
        for series in json.loads(body)["data"]["result"]:
            metric = series["metric"]
            key = metric.get("instance")
            if "reason" in metric:
                key = (key, metric["reason"])
            out[key] = float(series["value"][1])
        return out

    def targets(self):
        status, _, body = http("GET", self.url + "/api/v1/targets")
        return json.loads(body)["data"]["activeTargets"]


class Alertmanager(Daemon):
    """Alertmanager without clustering, sending every notification (firing and resolved)
    at once to the `receiver` URL."""

    def __init__(self, folder: Path, receiver_url):
        folder.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        config = {"route": {"receiver": "test", "group_by": ["alertname", "instance"],
                            "group_wait": "1s", "group_interval": "1s", "repeat_interval": "1h"},
                  "receivers": [{"name": "test", "webhook_configs": [
                      {"url": receiver_url, "send_resolved": True}]}]}
        (folder / "alertmanager.yml").write_text(json.dumps(config, indent=2))
        super().__init__(folder, "alertmanager", [
            tool("prometheus-alertmanager"), f"--config.file={folder / 'alertmanager.yml'}",
            f"--storage.path={folder / 'data'}", f"--web.listen-address=127.0.0.1:{self.port}",
            "--cluster.listen-address=", "--log.level=warn"], self.url + "/-/ready")

    def alerts(self, **filters):
        query = "?" + urllib.parse.urlencode(filters) if filters else ""
        status, _, body = http("GET", self.url + "/api/v2/alerts" + query)
        assert status == 200, body
        return json.loads(body)
