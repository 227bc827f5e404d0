#!/usr/bin/python3
"""Download benchmark: the update worker's download path (download_tool) against
`curl -o` of the same file from the same local nginx, in the same run, and the worker's
peak memory for a 1 GiB download against a 100 MiB one.

Prints:  speed ratio (curl time / worker time; goal >= 0.9) and the peak-memory difference
(goal: within 2 MiB). Usage: bench/download.py [BUILD_DIR]  (built with -DTAVRO_BENCH=ON)."""

import os
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

from benchkit import free_port, scratch, timed

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TAVRO_BUILD_DIR", ROOT / "build"))
TOOL = BUILD / "bench" / "download_tool"
ROUNDS = 3


def make_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)


def start_nginx(work, root):
    port = free_port()
    conf = work / "nginx.conf"
    conf.write_text(f"""
daemon off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log;
{"user root;" if os.geteuid() == 0 else ""}
events {{ worker_connections 64; }}
http {{
    access_log off;
    sendfile on;
    client_body_temp_path {work}/tmp;
    proxy_temp_path {work}/tmp;
    fastcgi_temp_path {work}/tmp;
    uwsgi_temp_path {work}/tmp;
    scgi_temp_path {work}/tmp;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
""")
    (work / "tmp").mkdir()
    proc = subprocess.Popen(["nginx", "-p", str(work), "-c", str(conf)], stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("nginx did not start")


def worker(url, out):
    """(seconds, peak RSS in KiB) of one download_tool run."""
    proc = subprocess.Popen([str(TOOL), url, str(out)], stdout=subprocess.PIPE, text=True)
    text, _ = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit("download_tool failed")
    seconds, rss = text.split()
    return float(seconds), int(rss)


def main():
    if not TOOL.exists():
        raise SystemExit(f"{TOOL} is missing: configure with -DTAVRO_BENCH=ON and build download_tool")
    with scratch("bench-download-") as work:
        files = work / "files"
        files.mkdir()
        make_file(files / "big.bin", 1 << 30)
        make_file(files / "small.bin", 100 << 20)
        nginx, port = start_nginx(work, files)
        try:
            big_url = f"http://127.0.0.1:{port}/big.bin"
            out = work / "out.bin"
            ours, theirs = [], []
            for _ in range(ROUNDS):
                out.unlink(missing_ok=True)
                theirs.append(timed(["curl", "-s", "-o", str(out), big_url]))
                out.unlink(missing_ok=True)
                ours.append(worker(big_url, out)[0])
                if out.stat().st_size != 1 << 30:
                    raise SystemExit("incomplete download")
            out.unlink(missing_ok=True)
            _, rss_small = worker(f"http://127.0.0.1:{port}/small.bin", out)
            out.unlink(missing_ok=True)
            _, rss_big = worker(big_url, out)
        finally:
            nginx.terminate()
            nginx.wait()
        t_ours, t_curl = statistics.median(ours), statistics.median(theirs)
        print(f"download 1 GiB: worker {t_ours:.2f} s, curl -o {t_curl:.2f} s (medians of {ROUNDS})")
        print(f"download speed ratio (curl time / worker time): {t_curl / t_ours:.2f}  (goal >= 0.9)")
        print(f"peak memory: 100 MiB download {rss_small / 1024:.1f} MiB, 1 GiB download {rss_big / 1024:.1f} MiB, "
              f"difference {(rss_big - rss_small) / 1024:+.2f} MiB  (goal: within 2 MiB)")


if __name__ == "__main__":
    main()
