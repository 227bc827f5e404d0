"""The release packages of tools/package, unpacked into a temporary folder and started the way
a kiosk's start-up starts them: on Linux through the command of the XDG autostart entry that
install.sh writes, on Windows (under Wine) through the logon task that install.cmd registers.
Each time the whole path runs: the updater installs a release from a local update server and
hands over to the watchdog, which starts the application.

TAVRO_PACKAGES names the folder of the packages, TAVRO_PACKAGE_VERSION their version. The
programs kill processes by name machine-wide, so each test gives the watchdog and the
application names of their own (the configuration names them) instead of the shipped
"watchdog"."""

import configparser
import io
import json
import os
import re
import shlex
import subprocess
import tarfile
import uuid
import zipfile
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, pids_of_exe, wait_for
from test_updater_startup import UpdateServer

PACKAGES = Path(os.environ.get("TAVRO_PACKAGES", BUILD / "packages"))
VERSION = os.environ.get("TAVRO_PACKAGE_VERSION", "")
WINDOWS_BUILD = Path(os.environ.get("WINDOWS_BUILD_DIR", str(BUILD) + "-windows"))


def package(suffix):
    found = sorted(PACKAGES.glob(f"tavro-guard-{VERSION}*-{suffix}"))
    found = [p for p in found if "relink" not in p.name]
    if not found:
        pytest.skip(f"no tavro-guard-*-{suffix} in {PACKAGES} (tools/package makes it)")
    return found[-1]


def release(app_name, app_binary):
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        tar.add(str(app_binary), arcname=app_name)
        marker = b"release 2.0.0\n"
        info = tarfile.TarInfo("release.txt")
        info.size = len(marker)
        tar.addfile(info, io.BytesIO(marker))
    return data.getvalue()


def serve_release(app_name, app_binary):
    return UpdateServer({
        "/version_info.json": json.dumps({"version": "2.0.0", "files": ["r-2.0.0.tar.gz"]}).encode(),
        "/r-2.0.0.tar.gz": release(app_name, app_binary),
    })


def prepare(folder, server, watchdog, app, app_binary):
    """The unpacked folder as an application directory: the shipped watchdog under a name of
    its own, version 1.0.0 of the application, and the configuration."""
    (folder / watchdog).write_bytes((folder / ("watchdog" + Path(watchdog).suffix)).read_bytes())
    (folder / watchdog).chmod(0o755)
    (folder / app).write_bytes(Path(app_binary).read_bytes())
    (folder / app).chmod(0o755)
    (folder / "version.txt").write_text("1.0.0")
    example = json.loads((folder / "Tavro_config.example.json").read_text())
    example.update({"main_app_path": app, "version_path": server.url})
    example["watchdog_settings"]["watchdog_app_name"] = watchdog
    example["watchdog_settings"]["health_check_interval_seconds"] = 0.5
    (folder / "Tavro_config.json").write_text(json.dumps(example))


def assert_whole_path_ran(folder, server, live_pids, watchdog, app):
    assert "/r-2.0.0.tar.gz" in server.requests
    assert (folder / "version.txt").read_text() == "2.0.0"
    assert (folder / "release.txt").read_text() == "release 2.0.0\n"
    wait_for(lambda: live_pids(app), 30, message="the application started by the watchdog")
    assert len(live_pids(watchdog)) == 1


def test_linux_package_started_by_its_autostart_entry(tmp_path):
    tarball = package("linux-x64.tar.gz")
    with tarfile.open(tarball) as tar:
        names = tar.getnames()
        top = names[0].split("/")[0]
        assert all(n == top or n.startswith(top + "/") for n in names)
        assert {f"{top}/{n}" for n in ("watchdog", "updater", "install.sh", "tavro-guard-updater.desktop",
                                       "tavro-guard-updater.service", "Tavro_config.example.json")} <= set(names)
        tar.extractall(tmp_path / "unpacked")
    folder = tmp_path / "unpacked" / top
    token = uuid.uuid4().hex[:6]
    watchdog, app = f"wd{token}", f"app{token}"
    server = serve_release(app, BUILD / "tests/testapp")
    procs = []
    try:
        prepare(folder, server, watchdog, app, BUILD / "tests/testapp")
        config = tmp_path / "config"
        env = {**os.environ, "XDG_CONFIG_HOME": str(config), "QT_QPA_PLATFORM": "offscreen"}
        subprocess.run([str(folder / "install.sh")], env=env, check=True, timeout=30, capture_output=True)
        entry = configparser.ConfigParser(interpolation=None)
        entry.read(config / "autostart/tavro-guard-updater.desktop")
        desktop = entry["Desktop Entry"]
        assert Path(desktop["Path"]) == folder
        command = shlex.split(desktop["Exec"])
        assert command == [str(folder / "updater")]

        # The start-up runs the entry's command in its folder.
        procs.append(subprocess.Popen(command, cwd=desktop["Path"], env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        assert procs[0].wait(timeout=60) == 0
        assert_whole_path_ran(folder, server, lambda name: pids_of_exe(folder / name), watchdog, app)

        # The systemd form starts the same command in the same folder.
        subprocess.run([str(folder / "install.sh"), "--systemd"], env=env, check=True, timeout=30,
                       capture_output=True)
        unit = (config / "systemd/user/tavro-guard-updater.service").read_text()
        assert f"WorkingDirectory={folder}\n" in unit
        assert f'ExecStart="{folder}/updater"\n' in unit
        subprocess.run([str(folder / "install.sh"), "--remove"], env=env, check=True, timeout=30,
                       capture_output=True)
        assert not list(config.rglob("tavro-guard-updater.*"))
    finally:
        server.close()
        for name in (watchdog, app):
            for pid in pids_of_exe(folder / name):
                os.kill(pid, 9)


def test_windows_package_started_by_its_logon_task(tmp_path):
    from wine import WINE, wine_env, wine_pids

    if WINE is None:
        pytest.skip("wine is not installed")
    app_binary = WINDOWS_BUILD / "tests/testapp.exe"
    if not app_binary.exists():
        pytest.skip(f"{app_binary} is not built")
    archive = package("windows-x64.zip")
    with zipfile.ZipFile(archive) as z:
        names = z.namelist()
        top = names[0].split("/")[0]
        assert {f"{top}/{n}" for n in ("watchdog.exe", "updater.exe", "install.cmd", "tavro-guard-task.xml",
                                       "LICENSES.txt", "Tavro_config.example.json")} <= set(names)
        z.extractall(tmp_path / "unpacked")
    folder = tmp_path / "unpacked" / top
    token = uuid.uuid4().hex[:6]
    watchdog, app = f"wd{token}.exe", f"app{token}.exe"
    server = serve_release(app, app_binary)
    env = wine_env({"QT_QPA_PLATFORM": "offscreen"})
    prefix = Path(env.get("WINEPREFIX", Path.home() / ".wine"))
    task_file = prefix / "drive_c/windows/system32/tasks/Tavro Guard"
    try:
        prepare(folder, server, watchdog, app, app_binary)
        done = subprocess.run([WINE, "cmd", "/c", "install.cmd"], cwd=folder, env=env, timeout=120,
                              capture_output=True, text=True, errors="replace")
        assert done.returncode == 0, done.stdout + done.stderr
        # Wine registers the task, but its task scheduler keeps neither the logon trigger nor
        # the action (it stores <Triggers/> and <Exec/>) and runs no logon tasks: the test takes
        # the action from the XML that install.cmd registered and starts it as Windows would.
        assert task_file.exists(), "no task registered"
        text = (folder / "tavro-guard-task.xml").read_text(encoding="utf-8")
        command = re.search(r"<Command>(.*?)</Command>", text).group(1)
        workdir = re.search(r"<WorkingDirectory>(.*?)</WorkingDirectory>", text).group(1)
        assert re.search(r"<LogonTrigger>", text)

        def unix(path):
            assert path.startswith("Z:\\"), path
            return Path(path[2:].replace("\\", "/"))

        assert unix(command) == folder / "updater.exe" and unix(workdir) == folder
        updater = subprocess.Popen([WINE, str(unix(command))], cwd=unix(workdir), env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert updater.wait(timeout=120) == 0
        assert_whole_path_ran(folder, server, lambda name: wine_pids(folder / name), watchdog, app)

        removed = subprocess.run([WINE, "cmd", "/c", "install.cmd", "/remove"], cwd=folder, env=env,
                                 timeout=120, capture_output=True)
        assert removed.returncode == 0 and not task_file.exists()
    finally:
        server.close()
        for name in (watchdog, app):
            for pid in wine_pids(folder / name):
                os.kill(pid, 9)
