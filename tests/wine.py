"""The Windows programs of the cross build (build-windows) run under Wine, as the system
tests' fixtures expect them: `WineAppDir` is conftest's `AppDir` with the .exe programs of
TAVRO_BUILD_DIR started through Wine, and processes found by their Windows path.

A process Wine runs is an ordinary Linux process whose command line is the Windows path of
its program ("Z:\\tmp\\...\\app.exe"); its PID as Linux sees it differs from the one the
program sees (GetCurrentProcessId). Tests kill with the Linux PID and compare the Windows
PIDs the programs write and report."""

import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, AppDir, is_alive

WINE = shutil.which("wine")


def windows_path(path):
    """The Windows form of a Linux path under Wine's drive Z:."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def wine_env(env=None):
    """The environment for a program under Wine; a value of None takes the name out."""
    full = dict(os.environ)
    full.setdefault("WINEDEBUG", "-all")
    full.setdefault("QT_QPA_PLATFORM", "offscreen")
    full.update(env or {})
    return {k: v for k, v in full.items() if v is not None}


def wine_pids(program_path):
    """Linux PIDs of live processes running the Windows program at `program_path`: Wine
    names a program it was given by its Linux path, one started from Windows by its
    Windows path."""
    wanted = {windows_path(program_path).lower(), str(Path(program_path).resolve()).lower(),
              str(program_path).lower()}
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            first = (entry / "cmdline").read_bytes().split(b"\0", 1)[0]
        except OSError:
            continue
        if first.decode("utf-8", "replace").lower() in wanted and is_alive(int(entry.name)):
            found.append(int(entry.name))
    return sorted(found)


def exe(relative):
    """A program of the Windows build, e.g. "watchdog/watchdog" -> build-windows/watchdog/watchdog.exe."""
    path = BUILD / (relative + ".exe")
    if not path.exists():
        pytest.skip(f"{relative}.exe is not built")
    return path


class WinePopen(subprocess.Popen):
    """A program under Wine. Wine turns SIGINT into the console's Ctrl-C event, the request
    to stop that a Windows program gets; SIGTERM would end it without a word, so the stop
    request the POSIX tests send with SIGTERM is sent as SIGINT."""

    def send_signal(self, sig):
        super().send_signal(signal.SIGINT if sig == signal.SIGTERM else sig)

    def terminate(self):
        self.send_signal(signal.SIGTERM)


class WineAppDir(AppDir):
    """An application directory of the Windows programs, run under Wine."""

    _popen = WinePopen
    _pids = staticmethod(wine_pids)
    _built = staticmethod(exe)
    _environment = staticmethod(wine_env)

    def __init__(self, path):
        super().__init__(path)
        self.app_name += ".exe"
        self.watchdog_name += ".exe"

    @staticmethod
    def _program_name(name):
        return name if name.lower().endswith(".exe") else name + ".exe"

    @staticmethod
    def _command(program_path):
        return [WINE, str(program_path)]

    @staticmethod
    def _is_program(entry):
        return entry.suffix.lower() == ".exe"


@pytest.fixture
def appdir(tmp_path):
    """conftest's appdir, of the Windows programs: windows_suite.py imports it in its place."""
    if WINE is None:
        pytest.skip("wine is not installed")
    yield from WineAppDir.for_test(tmp_path)


def wine_updater_class():
    """test_updater_startup's Updater for the Windows programs: names end in .exe and the
    updater runs under Wine."""
    from test_updater_startup import Updater, unique

    class WineUpdater(Updater):
        def __init__(self, appdir, tmp_path):
            super().__init__(appdir, tmp_path)
            self.wd += ".exe"
            self.app += ".exe"

        def start(self, env=None):
            full_env = wine_env(self.env)
            full_env.update(env or {})
            out = open(self.tmp / unique("updater_out_"), "w+b")
            proc = WinePopen([WINE, str(self.path / "updater.exe")], cwd=self.tmp, env=full_env,
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            proc.output_file = out
            self.appdir.procs.append(proc)
            return proc

    return WineUpdater
