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

    def __init__(self, path):
        super().__init__(path)
        self.app_name += ".exe"
        self.watchdog_name += ".exe"

    def install(self, relative_binary, name=None):
        source = exe(relative_binary)
        if name and not name.lower().endswith(".exe"):
            name += ".exe"
        target = self.path / (name or source.name)
        shutil.copy2(source, target)
        return target

    def install_app(self, name=None, mode=None):
        name = name or self.app_name
        target = self.install("tests/testapp", name)
        if mode is not None:
            (self.path / (name + ".mode")).write_text(mode)
        return target

    def start(self, program=None, env=None, **kwargs):
        program = program or self.default_program
        if not program.lower().endswith(".exe"):
            program += ".exe"
        n = len(self.procs)
        stem = self.path.parent / f"{self.path.name}.{program}.{n}"
        out = open(f"{stem}.out", "wb")
        err = open(f"{stem}.err", "wb")
        proc = WinePopen([WINE, str(self.path / program)], cwd=self.path, env=wine_env(env),
                                stdout=out, stderr=err, stdin=subprocess.DEVNULL, **kwargs)
        out.close()
        err.close()
        proc.out_path = Path(f"{stem}.out")
        proc.err_path = Path(f"{stem}.err")
        self.procs.append(proc)
        return proc

    def live_pids(self, name=None):
        name = name or self.app_name
        if not name.lower().endswith(".exe"):
            name += ".exe"
        return wine_pids(self.path / name)

    def kill_everything(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for entry in self.path.iterdir():
            if entry.suffix.lower() == ".exe":
                for pid in wine_pids(entry):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass


@pytest.fixture
def wine_appdir(tmp_path):
    if WINE is None:
        pytest.skip("wine is not installed")
    d = WineAppDir(tmp_path / "app")
    d.path.mkdir()
    yield d
    d.kill_everything()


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
