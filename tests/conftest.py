"""Shared fixtures for the system tests: a temporary application directory holding copies
of the real binaries, its configuration, its logs, and the processes started from it."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("TAVRO_BUILD_DIR", ROOT / "build"))

RECORD = re.compile(
    r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) - (INFO|WARNING|ERROR|CRITICAL) - (.*)$")


def built(relative):
    path = BUILD / relative
    if not path.exists():
        pytest.skip(f"{relative} is not built")
    return path


def wait_for(predicate, timeout=10.0, interval=0.02, message="condition"):
    """Polls until predicate() is truthy; returns its value or fails the test."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {message}")
        time.sleep(interval)


def all_at_once(cases, timeout=180):
    """Runs every case's `run` on a thread of its own, all at once (kill tests spend most of
    their time waiting for the programs), then every case's `cleanup`. `cases` holds
    (name, run, cleanup); fails with the errors of every case that failed, by name."""
    import threading

    errors = {}

    def body(name, run):
        try:
            run()
        except BaseException as e:  # reported below, with its case
            errors[name] = e

    threads = [threading.Thread(target=body, args=(name, run)) for name, run, _ in cases]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout)
    finally:
        for _, _, cleanup in cases:
            cleanup()
    assert not errors, errors


def process_state(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2]


def is_alive(pid):
    state = process_state(pid)
    return state is not None and state not in "ZX"


def pids_of_exe(path):
    """PIDs of live processes whose executable is `path`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(entry / "exe") == str(path) and is_alive(int(entry.name)):
                found.append(int(entry.name))
        except OSError:
            pass
    return sorted(found)


class AppDir:
    """An application directory with the programs copied in."""

    def __init__(self, path: Path):
        self.path = path
        self.procs = []
        # The programs find and kill processes by name across the whole machine, so every
        # directory gets names of its own: tests running in parallel never touch each
        # other's processes.
        token = uuid.uuid4().hex[:6]
        self.app_name = f"app{token}.bin"
        self.watchdog_name = f"wd{token}"
        # The program start() and run() start when none is named.
        self.default_program = "watchdog"

    # --- files -------------------------------------------------------------------------
    def install(self, relative_binary, name=None):
        """Copies a built program in, under `name` or its own name."""
        source = self._built(relative_binary)
        target = self.path / (self._program_name(name) if name else source.name)
        shutil.copy2(source, target)
        return target

    def install_app(self, name=None, mode=None):
        """The test application under the configured name, optionally with a mode file."""
        name = name or self.app_name
        target = self.install("tests/testapp", name)
        if mode is not None:
            (self.path / (name + ".mode")).write_text(mode)
        return target

    def write_config(self, config):
        text = config if isinstance(config, (str, bytes)) else json.dumps(config, ensure_ascii=False)
        data = text.encode() if isinstance(text, str) else text
        (self.path / "Tavro_config.json").write_bytes(data)

    def starts(self, name=None):
        name = name or self.app_name
        path = self.path / (name + ".starts")
        return [int(x) for x in path.read_text().split()] if path.exists() else []

    def log_files(self, suffix="_watchdog.log"):
        logs = self.path / "logs"
        return sorted(logs.glob("*" + suffix)) if logs.exists() else []

    def log_text(self, suffix="_watchdog.log"):
        return "".join(p.read_text(encoding="utf-8") for p in self.log_files(suffix))

    def records(self, suffix="_watchdog.log"):
        """(level, message) of every record, detail lines left out."""
        out = []
        for line in self.log_text(suffix).splitlines():
            m = RECORD.match(line)
            if m:
                out.append((m.group(2), m.group(3)))
        return out

    def messages(self, suffix="_watchdog.log"):
        return [m for _, m in self.records(suffix)]

    def wait_record(self, text, timeout=10.0, suffix="_watchdog.log", count=1):
        return wait_for(lambda: sum(text in m for m in self.messages(suffix)) >= count,
                        timeout, message=f"log record {text!r} x{count}")

    # --- processes ---------------------------------------------------------------------
    def start(self, program=None, env=None, **kwargs):
        """Starts a program of the directory. Its standard output and error go to files
        beside the directory (a started application inherits them and may outlive it)."""
        program = self._program_name(program or self.default_program)
        n = len(self.procs)
        stem = self.path.parent / f"{self.path.name}.{program}.{n}"
        out = open(f"{stem}.out", "wb")
        err = open(f"{stem}.err", "wb")
        proc = self._popen(self._command(self.path / program), cwd=self.path, env=self._environment(env),
                           stdout=out, stderr=err, stdin=subprocess.DEVNULL, **kwargs)
        out.close()
        err.close()
        proc.out_path = Path(f"{stem}.out")
        proc.err_path = Path(f"{stem}.err")
        self.procs.append(proc)
        return proc

    @staticmethod
    def output(proc):
        """(stdout, stderr) of a started program as text."""
        return (proc.out_path.read_text(encoding="utf-8", errors="replace"),
                proc.err_path.read_text(encoding="utf-8", errors="replace"))

    def run(self, program=None, timeout=30, env=None):
        proc = self.start(program, env=env)
        proc.wait(timeout=timeout)
        out, err = self.output(proc)
        return proc.returncode, out, err

    def live_pids(self, name=None):
        return self._pids(self.path / self._program_name(name or self.app_name))

    def kill_programs(self, *names):
        """Kills every process of the named programs of the directory, in this order, and
        waits until each has ended."""
        for name in names:
            for pid in self.live_pids(name):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            wait_for(lambda: not self.live_pids(name), 5, message=f"{name} to end")

    def kill_everything(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for entry in self.path.iterdir():
            if self._is_program(entry):
                for pid in self._pids(entry):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass

    @classmethod
    def for_test(cls, tmp_path):
        """For a fixture: a new directory `app` in tmp_path; every process started from it
        is killed when the test is done."""
        d = cls(tmp_path / "app")
        d.path.mkdir()
        yield d
        d.kill_everything()

    # --- what a platform changes: where the programs come from, their names, how one is
    # started, and how its processes are found ---------------------------------------------
    _popen = subprocess.Popen
    _pids = staticmethod(pids_of_exe)

    @staticmethod
    def _built(relative_binary):
        return built(relative_binary)

    @staticmethod
    def _program_name(name):
        return name

    @staticmethod
    def _command(program_path):
        return [str(program_path)]

    @staticmethod
    def _environment(env):
        full_env = dict(os.environ)
        full_env.setdefault("QT_QPA_PLATFORM", "offscreen")
        full_env.update(env or {})
        return full_env

    @staticmethod
    def _is_program(entry):
        return entry.is_file() and os.access(entry, os.X_OK)


@pytest.fixture
def appdir(tmp_path):
    yield from AppDir.for_test(tmp_path)


@pytest.fixture
def wd(appdir):
    """The application directory with the watchdog, under its own name, as the program
    start() and run() start."""
    appdir.install("watchdog/watchdog", appdir.watchdog_name)
    appdir.default_program = appdir.watchdog_name
    return appdir
