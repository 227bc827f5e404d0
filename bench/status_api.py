"""GET /status of the watchdog's API under wrk, against two peers measured in the same run:

- a minimal Python http.server (ThreadingHTTPServer) that builds an equal JSON document per
  request and logs each request to a file, as the watchdog does;
- nginx serving a static file of the same size with keep-alive off, logging each request.

Requests per second and p99 latency at 1 and 16 connections, the ratios watchdog / peer,
and the watchdog's resident memory before and after 100 000 requests (after a warm-up that
starts its handler threads; the cold figure is printed too).
BENCH_SECONDS sets each wrk run's length (default 5), NGINX_WORKERS nginx's
worker_processes (default auto). BASELINE_BUILD_DIR names another build (an earlier
version of the watchdog) whose watchdog runs beside this one as one more peer.
BENCH_ROUNDS (default 1) repeats the runs, taking the servers in turn, and prints the
median and the range of each figure and ratio. Everything listens on 127.0.0.1 or
0.0.0.0 on free ports and is stopped at the end."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import benchkit
from benchkit import free_port, rss_kib, wait_port

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("TAVRO_BUILD_DIR", ROOT / "build-bench"))
SECONDS = int(os.environ.get("BENCH_SECONDS", "5"))
BASELINE = os.environ.get("BASELINE_BUILD_DIR")
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "1"))
MEMORY_REQUESTS = 100_000
NGINX_WORKERS = os.environ.get("NGINX_WORKERS", "auto")

PYTHON_PEER = textwrap.dedent('''
    import datetime, json, logging, sys
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    logging.basicConfig(filename=sys.argv[2], level=logging.INFO,
                        format="%(asctime)s - %(levelname)s - %(message)s")

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path != "/status":
                self.send_response(404)
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-type", "application/json")
            self.end_headers()
            doc = {"watchdog_status": "running", "monitored_app_name": "benchapp.bin",
                   "monitored_app_status": "running", "monitored_app_pid": 12345,
                   "last_start_time": "2026-12-24 01:02:03", "startup_failure_count": 0,
                   "health_check_interval_seconds": 15,
                   "timestamp": datetime.datetime.now().isoformat()}
            self.wfile.write(json.dumps(doc, indent=4).encode())

        def log_message(self, format, *args):
            logging.info("HTTP - %s - %s", self.address_string(), args[0] if args else "")

    ThreadingHTTPServer(("0.0.0.0", int(sys.argv[1])), Handler).serve_forever()
''')

NGINX_CONF = '''
worker_processes {workers};
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 4096; }}
http {{
    access_log {dir}/access.log;
    keepalive_timeout 0;
    server {{
        listen 127.0.0.1:{port};
        root {dir}/www;
        location = /status {{ default_type application/json; }}
    }}
}}
'''


def fetch(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /status HTTP/1.0\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.partition(b"\r\n\r\n")[2]


def wrk(port, connections, seconds=SECONDS):
    r = benchkit.wrk(f"http://127.0.0.1:{port}/status", connections, seconds)
    if r["non2xx"]:
        r["errors"] += f" non-2xx {r['non2xx']}"
    return r


def start_watchdog(build, app, procs):
    """Starts the watchdog of `build` in the application directory `app`; returns its port."""
    app.mkdir()
    shutil.copy2(build / "watchdog/watchdog", app / "watchdog")
    shutil.copy2(build / "tests/testapp", app / "benchapp.bin")
    port = free_port()
    (app / "Tavro_config.json").write_text(json.dumps(
        {"main_app_path": "benchapp.bin", "api_settings": {"enabled": True, "port": port},
         "watchdog_settings": {"health_check_interval_seconds": 15}}))
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    procs.append(subprocess.Popen([str(app / "watchdog")], cwd=app, env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    wait_port(port)
    return port


def spread(values):
    values = sorted(values)
    median = values[len(values) // 2] if len(values) % 2 else (values[len(values) // 2 - 1] + values[len(values) // 2]) / 2
    return median, values[0], values[-1]


def main():
    benchkit.require(tools=("wrk", "nginx"))
    work = Path(tempfile.mkdtemp(prefix="bench-status-api-"))
    work.chmod(0o755)  # nginx's workers run as another user and must reach the file
    procs = []
    apps = [work / "app"]
    try:
        wd_port = start_watchdog(BUILD, apps[0], procs)
        wd = procs[0]
        body = fetch(wd_port)
        servers = [("watchdog", wd_port)]
        if BASELINE:
            apps.append(work / "baseline")
            servers.append(("baseline", start_watchdog(Path(BASELINE), apps[1], procs)))

        py_port = free_port()
        py = subprocess.Popen(["/usr/bin/python3", "-c", PYTHON_PEER, str(py_port), str(work / "python.log")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(py)

        nginx_dir = work / "nginx"
        (nginx_dir / "www").mkdir(parents=True)
        (nginx_dir / "www/status").write_bytes(body)
        ng_port = free_port()
        (nginx_dir / "nginx.conf").write_text(NGINX_CONF.format(dir=nginx_dir, port=ng_port, workers=NGINX_WORKERS))
        ng = subprocess.Popen(["nginx", "-c", str(nginx_dir / "nginx.conf"), "-p", str(nginx_dir), "-g", "daemon off;"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(ng)
        wait_port(py_port)
        wait_port(ng_port)
        print(f"nginx worker_processes {NGINX_WORKERS}; wrk counts every answer that ends with the"
              " connection as a read error")
        print(f"body: watchdog {len(body)} bytes, python {len(fetch(py_port))}, nginx {len(fetch(ng_port))}")

        servers += [("python", py_port), ("nginx", ng_port)]
        cold_rss = rss_kib(wd.pid)
        results = {}
        for round_ in range(ROUNDS):
            for connections in (1, 16):
                for name, port in servers:
                    r = wrk(port, connections)
                    results.setdefault((name, connections), []).append(r)
                    print(f"{name:8} c={connections:2}: {r['rps']:9.0f} req/s  p99 {r['p99_ms']:8.2f} ms  {r['errors']}")
        for connections in (1, 16):
            for name, _ in servers:
                runs = results[name, connections]
                rps = spread([r["rps"] for r in runs])
                p99 = spread([r["p99_ms"] for r in runs])
                print(f"{name:8} c={connections:2} over {len(runs)} rounds: {rps[0]:9.0f} req/s ({rps[1]:.0f}-{rps[2]:.0f})  "
                      f"p99 {p99[0]:.2f} ms ({p99[1]:.2f}-{p99[2]:.2f})")
        for connections in (1, 16):
            w = results["watchdog", connections]
            for peer, _ in servers[1:]:
                p = results[peer, connections]
                rps = spread([a["rps"] / b["rps"] for a, b in zip(w, p)])
                p99 = spread([a["p99_ms"] / b["p99_ms"] for a, b in zip(w, p)])
                print(f"ratio watchdog/{peer} c={connections:2}: throughput {rps[0]:6.2f} ({rps[1]:.2f}-{rps[2]:.2f})  "
                      f"p99 {p99[0]:6.2f} ({p99[1]:.2f}-{p99[2]:.2f})")

        before = rss_kib(wd.pid)
        done = 0
        while done < MEMORY_REQUESTS:
            done += wrk(wd_port, 16, seconds=2)["requests"]
        after = rss_kib(wd.pid)
        print(f"watchdog RSS: cold {cold_rss} KiB, before {before} KiB, after {done} requests {after} KiB, "
              f"growth {after - before} KiB ({(after - before) / 1024:.2f} MiB)")
        wd.send_signal(signal.SIGTERM)
        wd.wait(timeout=10)
    finally:
        benchkit.stop(procs, timeout=5)
        benchkit.kill_programs(*(app / "benchapp.bin" for app in apps))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
