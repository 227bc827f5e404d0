"""What the benchmark scripts of bench/ share: free ports, wrk runs, figures read from /proc,
an X display, a scratch folder, and stopping what a run started. A folder of its own, so
that tools/bench, which runs every bench/*.py, does not take it for a benchmark."""

import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def require(tools=(), built=()):
    """Ends the run with the reason when a tool is not installed or a program not built."""
    for tool in tools:
        if shutil.which(tool) is None:
            raise SystemExit(f"needs {tool} (INSTALL_BENCH_DEPS=1 tools/install-deps)")
    for path in built:
        if not Path(path).exists():
            raise SystemExit(f"{path} is not built (tools/bench builds it)")


@contextlib.contextmanager
def scratch(prefix, dir=None):
    """A fresh temporary folder, removed with everything in it at the end."""
    work = Path(tempfile.mkdtemp(prefix=prefix, dir=dir))
    try:
        yield work
    finally:
        shutil.rmtree(work, ignore_errors=True)


def timed(cmd, **kwargs):
    """Seconds that `cmd` takes to run to its end (its standard output thrown away)."""
    start = time.monotonic()
    subprocess.run([str(part) for part in cmd], check=True, stdout=subprocess.DEVNULL, **kwargs)
    return time.monotonic() - start


def to_ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk(url, connections, seconds, headers=()):
    """One wrk run (up to 4 threads) against `url`: requests per second, p99 latency in ms,
    the count of requests, wrk's socket errors ("" when none), the count of answers that
    were not 2xx or 3xx, and wrk's whole output."""
    cmd = ["wrk", f"-t{min(connections, 4)}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    for header in headers:
        cmd += ["-H", header]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "p99_ms": to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)),
            "requests": int(re.search(r"(\d+) requests in", out).group(1)),
            "errors": errors.group(1) if errors else "",
            "non2xx": int(non2xx.group(1)) if non2xx else 0,
            "output": out}


def rss_kib(pid):
    return int(re.search(r"^VmRSS:\s+(\d+)", Path(f"/proc/{pid}/status").read_text(), re.M).group(1))


def cpu_seconds(pid):
    """CPU time of all the process's threads, from the scheduler's nanosecond counters (the
    tick counts of /proc/PID/stat are too coarse for an idle minute)."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, IndexError, ValueError):
            pass  # a thread that ended in between
    return total / 1e9


def pids_of(path):
    """PIDs of the processes whose executable is the file `path` or lies below the folder
    `path`."""
    path = str(path)
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                exe = os.readlink(entry / "exe")
            except OSError:
                continue
            if exe == path or exe.startswith(path + "/"):
                found.append(int(entry.name))
    return found


def kill_programs(*paths, timeout=5):
    """Kills every process that runs one of `paths` (see pids_of) and waits, up to
    `timeout` seconds, until none is left: copies that a supervisor of the run left behind."""
    for path in paths:
        for pid in pids_of(path):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass  # ended in between
    deadline = time.monotonic() + timeout
    while any(pids_of(path) for path in paths) and time.monotonic() < deadline:
        time.sleep(0.01)


def stop(procs, timeout=10):
    """Asks every process of `procs` that still runs to stop (SIGTERM, or what its
    terminate() sends), then waits for each, killing one that takes longer than `timeout`."""
    for proc in procs:
        if proc.poll() is None:
            proc.terminate()
    for proc in procs:
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_xvfb(screen="1024x768x24"):
    """An Xvfb server on a free display: (display, its process)."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        number = f.readline().decode().strip()
    if not number:
        xvfb.kill()
        xvfb.wait()
        raise SystemExit("Xvfb did not start")
    return ":" + number, xvfb
