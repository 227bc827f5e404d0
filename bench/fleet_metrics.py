"""The metrics endpoint under load, measured against GET /status of the same watchdog in the
same run, and the cost of being scraped in a fleet.

1. GET /metrics and GET /status under wrk (bearer token on, as a fleet runs it), 1 and 16
   connections, each run twice in alternation: requests per second, p99 latency and the
   ratio metrics / status; the watchdog's resident memory before and after 100 000 scrapes.
2. FLEET_SIZE watchdogs (default 50) on 127.0.0.1, first left alone for IDLE_SECONDS
   (default 30), then scraped by one Prometheus every second for SCRAPE_SECONDS (default
   60): each watchdog's CPU time per second in both phases (from /proc/<pid>/stat), so the
   scrape's own cost is the difference, and Prometheus's scrape durations.
BENCH_SECONDS sets each wrk run's length (default 5). Everything listens on 127.0.0.1 on
free ports and is stopped at the end."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from pathlib import Path

import benchkit
from benchkit import free_port, rss_kib, wait_port

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("TAVRO_BUILD_DIR", ROOT / "build-bench"))
SECONDS = int(os.environ.get("BENCH_SECONDS", "5"))
FLEET_SIZE = int(os.environ.get("FLEET_SIZE", "50"))
IDLE_SECONDS = int(os.environ.get("IDLE_SECONDS", "30"))
SCRAPE_SECONDS = int(os.environ.get("SCRAPE_SECONDS", "60"))
MEMORY_REQUESTS = 100_000
TOKEN = "bench-token-4f9a"
TICKS = os.sysconf("SC_CLK_TCK")


def wrk(port, path, connections, seconds=SECONDS):
    r = benchkit.wrk(f"http://127.0.0.1:{port}{path}", connections, seconds, [f"Authorization: Bearer {TOKEN}"])
    if r["non2xx"]:
        raise SystemExit(f"{path}: {r['non2xx']} answers were not 200\n{r['output']}")
    return r


def cpu_seconds(pid):
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def start_watchdog(work, name, port):
    folder = work / name
    folder.mkdir()
    shutil.copy2(BUILD / "watchdog/watchdog", folder / "watchdog")
    shutil.copy2(BUILD / "tests/testapp", folder / f"{name}.bin")
    (folder / "version.txt").write_text("2.4.0\n")
    (folder / "Tavro_config.json").write_text(json.dumps(
        {"main_app_path": f"{name}.bin",
         "api_settings": {"enabled": True, "port": port, "bind": "127.0.0.1", "metrics": True, "token": TOKEN},
         "watchdog_settings": {"health_check_interval_seconds": 15}}))
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    proc = subprocess.Popen([str(folder / "watchdog")], cwd=folder, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.folder = folder
    return proc


def under_wrk(work, procs):
    port = free_port()
    wd = start_watchdog(work, "single", port)
    procs.append(wd)
    wait_port(port)
    results = {}
    for connections in (1, 16):
        for round_ in range(2):
            for path in ("/metrics", "/status"):
                r = wrk(port, path, connections)
                results.setdefault((path, connections), []).append(r)
                print(f"{path:8} c={connections:2} run {round_ + 1}: {r['rps']:8.0f} req/s  p99 {r['p99_ms']:6.2f} ms")
    for connections in (1, 16):
        m = results["/metrics", connections]
        s = results["/status", connections]
        rps = [a["rps"] / b["rps"] for a, b in zip(m, s)]
        p99 = [a["p99_ms"] / b["p99_ms"] for a, b in zip(m, s)]
        print(f"ratio metrics/status c={connections:2}: throughput {min(rps):.2f}-{max(rps):.2f}, "
              f"p99 {min(p99):.2f}-{max(p99):.2f}")
    before = rss_kib(wd.pid)
    done = 0
    while done < MEMORY_REQUESTS:
        done += wrk(port, "/metrics", 16, seconds=2)["requests"]
    after = rss_kib(wd.pid)
    print(f"watchdog RSS over {done} scrapes: {before} KiB -> {after} KiB ({after - before:+d} KiB)")


def prometheus_query(url, expr):
    with urllib.request.urlopen(url + "/api/v1/query?" + urllib.parse.urlencode({"query": expr}), timeout=10) as r:
        return json.loads(r.read())["data"]["result"]


def fleet(work, procs):
    ports = [free_port() for _ in range(FLEET_SIZE)]
    fleet_procs = [start_watchdog(work, f"kiosk{i:03}", port) for i, port in enumerate(ports)]
    procs.extend(fleet_procs)
    for port in ports:
        wait_port(port)
    time.sleep(2)  # past the start-up
    pids = [p.pid for p in fleet_procs]

    def per_second(seconds):
        start = [cpu_seconds(pid) for pid in pids]
        time.sleep(seconds)
        return [(cpu_seconds(pid) - s) / seconds for pid, s in zip(pids, start)]

    idle = per_second(IDLE_SECONDS)

    prom_dir = work / "prometheus"
    prom_dir.mkdir()
    (prom_dir / "token").write_text(TOKEN)
    (prom_dir / "targets.json").write_text(json.dumps([{"targets": [f"127.0.0.1:{p}" for p in ports]}]))
    (prom_dir / "prometheus.yml").write_text(json.dumps({
        "global": {"scrape_interval": "1s", "scrape_timeout": "1s"},
        "scrape_configs": [{"job_name": "tavro", "authorization": {"credentials_file": str(prom_dir / "token")},
                            "file_sd_configs": [{"files": [str(prom_dir / "targets.json")]}]}]}))
    prom_port = free_port()
    prom = subprocess.Popen(["prometheus", f"--config.file={prom_dir / 'prometheus.yml'}",
                             f"--storage.tsdb.path={prom_dir / 'data'}",
                             f"--web.listen-address=127.0.0.1:{prom_port}", "--log.level=error"],
                            stdout=open(prom_dir / "prometheus.out", "wb"), stderr=subprocess.STDOUT)
    procs.append(prom)
    url = f"http://127.0.0.1:{prom_port}"
    deadline = time.monotonic() + 30
    while len(prometheus_query_safe(url, 'up == 1')) < FLEET_SIZE:
        if time.monotonic() > deadline:
            raise SystemExit("Prometheus did not see the whole fleet up")
        time.sleep(0.5)
    scraped = per_second(SCRAPE_SECONDS)
    if prom.poll() is not None:
        raise SystemExit("Prometheus ended early:\n" + (prom_dir / "prometheus.out").read_text()[-3000:])
    scrapes = prometheus_query(url, f'sum(count_over_time(up[{SCRAPE_SECONDS}s]))')
    duration = prometheus_query(url, f'avg(avg_over_time(scrape_duration_seconds[{SCRAPE_SECONDS}s]))')

    def pct(values):
        return [v * 100 for v in values]

    cost = [s - i for s, i in zip(scraped, idle)]
    print(f"{FLEET_SIZE} watchdogs, idle {IDLE_SECONDS} s then scraped every second for {SCRAPE_SECONDS} s "
          f"({float(scrapes[0]['value'][1]):.0f} scrapes, mean scrape {float(duration[0]['value'][1]) * 1000:.2f} ms)")
    for name, values in (("idle", idle), ("scraped", scraped), ("scrape cost", cost)):
        v = pct(values)
        print(f"  CPU per watchdog, {name:11}: mean {statistics.mean(v):.4f} %  median {statistics.median(v):.4f} %  "
              f"max {max(v):.4f} % of a core")
    mean_cost = statistics.mean(pct(cost))
    print(f"  goal under 0.1 % of a core per watchdog: {'met' if mean_cost < 0.1 else 'NOT met'}")


def prometheus_query_safe(url, expr):
    try:
        return prometheus_query(url, expr)
    except OSError:
        return []


def main():
    benchkit.require(tools=("wrk", "prometheus"))
    procs = []
    with benchkit.scratch("bench-fleet-") as work:
        try:
            under_wrk(work, procs)
            fleet(work, procs)
        finally:
            benchkit.stop(procs)
            benchkit.kill_programs(*work.glob("*/*.bin"))


if __name__ == "__main__":
    sys.exit(main())
