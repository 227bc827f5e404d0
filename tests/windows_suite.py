"""The Windows programs of the cross build under Wine, driven from Linux against the same
peers as the Linux system tests (tools/test.d/windows runs this file with TAVRO_BUILD_DIR
naming the Windows build).

The Linux tests whose behaviour is the same on Windows run here unchanged: they are imported
with their tables, and the `appdir` fixture below hands them an application directory of
the Windows programs (tests/wine.py). Tests of their own cover what differs (the PIDs that
Wine shows Linux, Windows paths in the records, the Windows certificate store)."""

import os
import shutil
import subprocess

import pytest

from wine import WINE, WineAppDir, appdir  # noqa: F401  (appdir: the fixture, of the Windows programs)

if WINE is None:
    pytest.skip("wine is not installed", allow_module_level=True)


@pytest.fixture(scope="session", autouse=True)
def wine_display():
    """One X server for every Wine program of the run: Wine's desktop process, shared by all
    programs of the Wine prefix, attaches to the display of the first one, so a window can
    appear only on a display that every program of the run was given."""
    if os.environ.get("TAVRO_WINE_DISPLAY"):  # tools/test.d/windows gave every Wine program one
        yield os.environ["TAVRO_WINE_DISPLAY"]
        return
    if shutil.which("Xvfb") is None:
        yield None
        return
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        number = f.readline().strip()
    old = os.environ.get("DISPLAY")
    os.environ["DISPLAY"] = f":{number}"
    # A Wine server still running from before would keep its desktop on another display.
    subprocess.run(["wineserver", "-w"], timeout=60)
    yield f":{number}"
    subprocess.run(["wineserver", "-w"], timeout=60)
    if old is None:
        os.environ.pop("DISPLAY", None)
    else:
        os.environ["DISPLAY"] = old
    xvfb.kill()
    xvfb.wait()


# --- the Linux tests, on the Windows programs ---------------------------------------------
# Left out, as Wine cannot show them or they test POSIX behaviour:
# - tests that find or kill processes by the PIDs the programs report (Wine's Windows PIDs are
#   not Linux's) or compare records with Linux paths (the records name Z:\... paths): their
#   Windows forms are below;
# - an application made unstartable by its file mode, /proc/PID/fd counts, SIGSTOP and the
#   cgroup freezer, fork-based helpers: POSIX only;
# - a port taken by a Linux listener: Wine's SO_EXCLUSIVEADDRUSE does not see sockets outside
#   Wine, so the bind that Windows refuses succeeds under Wine;
# - system error texts: Windows ends them with a full stop ("Connection refused.");
# - time limits of a second or two on the shutdown: Wine's start-up and shutdown of a program
#   on a busy machine take that long by themselves;
# - a configuration the updater cannot load: the Windows updater's error dialog waits under
#   the offscreen platform instead of ending, as no key can reach it there.

from test_status_api import (  # noqa: E402,F401
    api,
    test_request_table_and_request_records,
    test_restart_after_the_exit_command_is_answered_and_the_app_stays_stopped,
    test_restart_then_restart_again_then_the_loop_starts_a_new_one,
    test_status_bytes_document_and_records,
)
from test_alert_mail import (  # noqa: E402,F401
    certs,
    test_a_partly_refused_mail_still_goes_to_the_others,
    test_alert_is_sent_through_starttls_with_login,
    test_bad_settings_fail_the_sending_not_the_watchdog,
    test_chinese_sender_name_is_an_encoded_word,
    test_login_mechanisms_and_fallback,
    test_refusals_fail_the_sending,
    test_text_sent_before_the_tls_handshake_is_refused,
)
from test_watchdog import (  # noqa: E402,F401
    test_application_that_ends_at_once_is_restarted_without_counting,
    test_interval_of_any_shape_never_crashes,
)
from test_updater_startup import (  # noqa: E402,F401
    server,
    test_a_failed_check_still_starts_the_watchdog,
    test_two_updaters_at_once_leave_exactly_one_watchdog,
)
from wine import wine_updater_class  # noqa: E402


@pytest.fixture
def updater(appdir, tmp_path):
    u = wine_updater_class()(appdir, tmp_path)
    yield u
    u.close()


# --- what differs on Windows --------------------------------------------------------------

import hashlib  # noqa: E402
import io  # noqa: E402
import json  # noqa: E402
import signal  # noqa: E402
import ssl  # noqa: E402
import tarfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

from conftest import ROOT, wait_for  # noqa: E402
from smtp_server import MailServer  # noqa: E402
from test_alert_mail import AFTER, FAILED, SENDING, SENT, account, records_around_alert  # noqa: E402
from wine import WINE, exe, wine_env, windows_path  # noqa: E402


def test_the_watchdog_starts_the_application_again_after_a_kill(appdir):
    appdir.install("watchdog/watchdog", appdir.watchdog_name)
    appdir.install_app()
    appdir.write_config({"main_app_path": appdir.app_name,
                         "watchdog_settings": {"health_check_interval_seconds": 0.2}})
    appdir.start(appdir.watchdog_name)
    wait_for(appdir.starts, 20, message="the application's first start")
    first = appdir.starts()[0]
    assert f"正在啟動應用程式: {windows_path(appdir.path)}\\{appdir.app_name}" in appdir.messages()
    assert f"應用程式已啟動，PID: {first}，" in "\n".join(appdir.messages())
    (linux_pid,) = wait_for(appdir.live_pids, message="the application under Wine")
    os.kill(linux_pid, signal.SIGKILL)
    wait_for(lambda: len(appdir.starts()) == 2, 20, message="a restart")
    assert len(wait_for(appdir.live_pids, message="the new copy")) == 1
    assert appdir.messages().count(f"應用程式 '{appdir.app_name}' 未執行，準備重新啟動...") == 2


@pytest.fixture
def windows_root_store(tmp_path):
    """Adds a CA to the current user's ROOT certificate store of the Wine prefix (a .reg
    import of the store's registry form) and takes it out again afterwards."""
    added = []

    def add(ca_pem):
        der = ssl.PEM_cert_to_DER_cert(Path(ca_pem).read_text())
        thumb = hashlib.sha1(der).hexdigest().upper()
        key = f"HKEY_CURRENT_USER\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\{thumb}"
        # The certificate property (32), stored as: id, 1, length, DER bytes.
        blob = (32).to_bytes(4, "little") + (1).to_bytes(4, "little") + len(der).to_bytes(4, "little") + der
        reg = tmp_path / f"{thumb}.reg"
        reg.write_text("Windows Registry Editor Version 5.00\r\n\r\n"
                       f"[{key}]\r\n\"Blob\"=hex:{','.join(f'{b:02x}' for b in blob)}\r\n", encoding="utf-16")
        subprocess.run([WINE, "regedit", "/S", str(reg)], env=wine_env(), check=True, timeout=60)
        added.append(key)

    yield add
    for key in added:
        subprocess.run([WINE, "reg", "delete", key, "/f"], env=wine_env(), capture_output=True, timeout=60)


def failing_watchdog_without_a_bundle(d, port):
    """The watchdog over an application that cannot start, its alert mail going to `port`,
    with no SSL_CERT_FILE or SSL_CERT_DIR: only the system's store can vouch for the server."""
    d.install("watchdog/watchdog")
    (d.path / d.app_name).write_bytes(b"not a program\n")
    d.write_config({"main_app_path": d.app_name,
                    "watchdog_settings": {"health_check_interval_seconds": 3600},
                    "alert_settings": {"enabled": True, "failure_threshold": 1, "email": account(port)}})
    d.start(env={"SSL_CERT_FILE": None, "SSL_CERT_DIR": None})
    d.wait_record(AFTER, timeout=30)
    return records_around_alert(d)


def test_the_mail_server_is_checked_against_the_windows_root_store(appdir, certs, windows_root_store):
    with MailServer(certs) as server:
        records = failing_watchdog_without_a_bundle(appdir, server.port)
    (error,) = [m for level, m in records if level == "ERROR"]
    assert error.startswith(FAILED) and "certificate" in error, error
    assert not server.messages

    windows_root_store(certs["ca"])
    second = WineAppDir(appdir.path.parent / "second")
    second.path.mkdir()
    try:
        with MailServer(certs) as server:
            records = failing_watchdog_without_a_bundle(second, server.port)
        assert records == [("INFO", SENDING), ("INFO", SENT)]
        assert len(server.messages) == 1
    finally:
        second.kill_everything()


from test_updater_startup import UpdateServer  # noqa: E402
from test_updater_window import (  # noqa: E402,F401
    BACKGROUND, SCREEN_H, SCREEN_W, TROUGH, WIN_H, WIN_W, Shot, find_window, geometry, is_accent)


def release_archive(updater, version):
    """A tar.gz with a newer (Windows) application and a marker of the release."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        tar.add(str(exe("tests/testapp")), arcname=updater.app)
        marker = f"release {version}\n".encode()
        info = tarfile.TarInfo("release.txt")
        info.size = len(marker)
        tar.addfile(info, io.BytesIO(marker))
    return data.getvalue()


def test_the_updater_installs_a_release_in_its_window_and_hands_over_to_one_watchdog(appdir, tmp_path, wine_display):
    if wine_display is None or shutil.which("xdotool") is None or shutil.which("import") is None:
        pytest.skip("Xvfb, xdotool and ImageMagick are needed (tools/install-deps)")
    display = wine_display
    u = wine_updater_class()(appdir, tmp_path)
    # Wine draws the windows of its programs on the X server; Qt uses its Windows platform.
    u.env.update({"DISPLAY": display, "QT_QPA_PLATFORM": None, "WAYLAND_DISPLAY": None})
    u.display = display
    archive = release_archive(u, "2.0.0")
    # Each answer comes after 2 s: the window shows each step meanwhile.
    srv = UpdateServer({
        "/version_info.json": json.dumps({"version": "2.0.0", "files": ["release-2.0.0.tar.gz"]}).encode(),
        "/release-2.0.0.tar.gz": archive,
    }, delay=2.0)
    try:
        (u.path / "version.txt").write_text("1.0.0")
        appdir.write_config(u.config(srv.url))
        proc = u.start()
        window = find_window(u, "應用程式更新", timeout=40)
        left, top, width, height = geometry(u, window)
        assert (width, height) == (WIN_W, WIN_H)
        assert (left, top) == (SCREEN_W // 2 - 200, SCREEN_H // 2 - 65)
        time.sleep(0.5)
        shot = Shot(u)
        win = shot.region(left, top, WIN_W, WIN_H)
        for px, py in [(0, 0), (WIN_W - 1, 0), (0, WIN_H - 1), (WIN_W - 1, WIN_H - 1), (10, 65), (390, 65)]:
            assert win[py][px] == BACKGROUND, (px, py, win[py][px])
        green = [(r, c) for r, row in enumerate(win[18:48]) for c, p in enumerate(row) if is_accent(p)]
        assert len(green) > 150, f"{len(green)} green pixels in the status line"
        bar_rows = [r for r in range(48, 90) if sum(p == TROUGH for p in win[r]) > 100]
        assert bar_rows, "no trough"
        # The close icon is a GIF: white and grey pixels below the bar, not the "Cancel" text
        # drawn in the accent colour.
        below = win[bar_rows[-1] + 1:]
        assert sum(p == (255, 255, 255) for row in below for p in row) > 10, "no close icon"
        assert sum(is_accent(p) for row in below for p in row) < 20, "the text fallback instead of the icon"
        if os.environ.get("TAVRO_SCREENSHOT_DIR"):
            subprocess.run(["import", "-display", display, "-window", "root", "-crop",
                            f"{WIN_W}x{WIN_H}+{left}+{top}", "+repage",
                            str(Path(os.environ["TAVRO_SCREENSHOT_DIR"]) / "updater-window-windows.png")],
                           check=True, timeout=20)

        assert proc.wait(timeout=90) == 0
        assert "/release-2.0.0.tar.gz" in srv.requests
        assert (u.path / "version.txt").read_text() == "2.0.0"
        assert (u.path / "release.txt").read_text() == "release 2.0.0\n"
        assert "本地版本檔案已更新為: 2.0.0" in u.messages()
        wait_for(u.apps, 30, message="the new application started by the watchdog")
        time.sleep(1)
        assert len(u.watchdogs()) == 1 and len(u.apps()) == 1
    finally:
        srv.close()
        u.close()


import test_update_archive  # noqa: E402
import update_server  # noqa: E402


@pytest.fixture
def archive_server(monkeypatch):
    """The update server of the archive tests, whose workers are the Windows update worker."""
    monkeypatch.setattr(update_server, "AppDir", WineAppDir)
    s = update_server.UpdateServer()
    yield s
    s.close()


# Cases whose links the test makes in the application directory beforehand: Wine shows a
# Linux symbolic link to Windows programs as the file or folder it points to, so the Windows
# worker cannot see these links (on Windows they are reparse points, which it refuses).
LINKS_MADE_ON_LINUX = {"overwrites-link-out", "writes-through-dir-link", "dir-through-link"}


def test_hostile_archives_fail_and_write_nothing(tmp_path, archive_server, monkeypatch):
    linux_cases = test_update_archive.hostile_cases
    monkeypatch.setattr(test_update_archive, "hostile_cases", lambda path: {
        name: members for name, members in linux_cases(path).items() if name not in LINKS_MADE_ON_LINUX})
    test_update_archive.test_hostile_archives_fail_and_write_nothing(tmp_path, archive_server)


def test_https_is_checked_against_the_windows_root_store(tmp_path, archive_server, windows_root_store):
    """Without SSL_CERT_FILE the Windows update worker trusts the Windows ROOT store."""
    from test_update_download import assert_installed

    ca, good, _ = update_server.make_certificates(tmp_path / "certs")
    archive = update_server.make_tar([("file", "payload.bin", os.urandom(60000)), ("file", "notes.txt", b"v2")], "gz")
    no_bundle = {"SSL_CERT_FILE": None, "SSL_CERT_DIR": None}
    server = update_server.UpdateServer(tls=good)
    try:
        server.release("1.2.0", archive)
        d = update_server.worker_dir(tmp_path / "unknown" / "app", server, "1.0.0")
        messages, _ = update_server.run_worker(d, no_bundle)
        assert messages[-2].startswith("錯誤: SSL certificate problem: unable to get local issuer"), messages[-3:]
        assert server.requests == []

        windows_root_store(ca)
        d = update_server.worker_dir(tmp_path / "trusted" / "app", server, "1.0.0")
        messages, _ = update_server.run_worker(d, no_bundle)
        assert_installed(d, messages)
    finally:
        server.close()


# --- updating the programs themselves -----------------------------------------------------
# Windows cannot write, replace or remove the file of a running program; it can rename it.
# The new updater is written beside the running one and takes its name, the running file
# moving into Tavro.old, which the next start empties.

from conftest import all_at_once  # noqa: E402
from test_update_self import release  # noqa: E402
from test_updater_startup import assert_in_order  # noqa: E402
from update_server import Route  # noqa: E402
from wine import wine_pids  # noqa: E402

OLD_BUILD = b"\0old build\0"


def installed_old_programs(u):
    """The installed updater and watchdog: the built programs with a marker after their
    image, which still run."""
    for name in ("updater.exe", u.wd):
        with open(u.path / name, "ab") as f:
            f.write(OLD_BUILD)
    (u.path / "version.txt").write_text("1.0.0")


def old_builds(u):
    return sorted(str(p.relative_to(u.path)) for p in u.path.rglob("*")
                  if p.is_file() and p.read_bytes().endswith(OLD_BUILD))


def offer(server, base, files, version="2.0.0"):
    server.add(base + "version_info.json", Route(json.dumps({"version": version, "files": ["r.tar.gz"]}).encode(),
                                                 content_type="application/json"))
    server.add(base + "r.tar.gz", Route(release(files)))


@pytest.fixture
def plain_server():
    s = update_server.UpdateServer()
    yield s
    s.close()


@pytest.mark.parametrize("rollback", [False, True], ids=["plain", "with probation"])
def test_a_release_that_replaces_the_running_updater_installs_and_the_new_watchdog_runs(updater, plain_server, rollback):
    u = updater
    new = {"updater.exe": exe("updater/updater").read_bytes(), u.wd: exe("watchdog/watchdog").read_bytes()}
    installed_old_programs(u)
    offer(plain_server, "", {**new, "release.txt": b"release 2.0.0\n"})
    extra = {"update_settings": {"rollback_after_failed_starts": 3, "probation_seconds": 60}} if rollback else {}
    u.appdir.write_config(u.config(plain_server.url(), **extra))

    status, output = u.run(timeout=90)

    assert status == 0, output
    assert_in_order(u.messages(), ["解壓縮完成。", "本地版本檔案已更新為: 2.0.0", "Watchdog 啟動成功。"])
    for name, payload in new.items():
        assert (u.path / name).read_bytes() == payload, name
    wait_for(u.watchdogs, 30, message="the new watchdog")
    wait_for(u.apps, 30, message="the application started by the new watchdog")
    assert not (u.path / "Tavro.install").exists() and not (u.path / "updater.exe.new").exists()
    # The old updater ran the update: its file moved aside; with probation the backup keeps
    # both old programs for a rollback.
    retired = ["Tavro.old/updater.exe.1"]
    if rollback:
        backup = [p for p in old_builds(u) if p.startswith("Tavro.release")]
        assert len(backup) == 2 and sorted(set(old_builds(u)) - set(backup)) == retired
    else:
        assert old_builds(u) == retired

    # The next start (nothing newer on offer) empties the folder of moved files.
    u.close()
    status, output = u.run(timeout=90)
    assert status == 0, output
    assert not (u.path / "Tavro.old").exists()
    wait_for(u.apps, 30, message="the application started again")


def test_kills_during_an_update_of_the_running_updater_leave_one_whole_release(tmp_path, plain_server):
    """The updater killed at points of installing a release that replaces it: its name holds
    a whole program at every moment, and the next run leaves release 2 whole with one
    watchdog."""
    import functools

    points = [("正在解壓縮", 0.0), ("正在解壓縮", 0.1), ("正在解壓縮", 0.3), ("正在解壓縮", 0.6),
              ("解壓縮完成。", 0.0), ("本地版本檔案已更新為", 0.0)]
    new_updater = exe("updater/updater").read_bytes()
    new_watchdog = exe("watchdog/watchdog").read_bytes()
    data_2 = os.urandom(24 << 20)

    def one(point, delay, u, base):
        old_updater = (u.path / "updater.exe").read_bytes()
        files = {"updater.exe": new_updater, u.wd: new_watchdog, "data.bin": data_2, "release.txt": b"release 2.0.0\n"}
        offer(plain_server, base, files)
        proc = u.start()
        wait_for(lambda: point in u.appdir.log_text("_updater.log") or proc.poll() is not None, 90,
                 interval=0.002, message=point)
        time.sleep(delay)
        for pid in wine_pids(u.path / "updater.exe") + [proc.pid]:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        proc.wait()
        wait_for(lambda: not wine_pids(u.path / "updater.exe"), 20, message="the killed updater gone")
        assert (u.path / "updater.exe").read_bytes() in (old_updater, new_updater), (point, delay)
        u.appdir.kill_everything()
        status, output = u.run(timeout=120)  # the restart
        assert status == 0, output
        for name, payload in files.items():
            assert (u.path / name).read_bytes() == payload, (point, delay, name)
        assert (u.path / "version.txt").read_text() == "2.0.0"
        assert not (u.path / "Tavro.install").exists() and not (u.path / "updater.exe.new").exists()
        wait_for(lambda: len(u.watchdogs()) == 1, 30, message="one watchdog")

    cases = []
    for i, (point, delay) in enumerate(points):
        root = tmp_path / f"k{i}"
        appdir = WineAppDir(root / "app")
        appdir.path.mkdir(parents=True)
        u = wine_updater_class()(appdir, root)
        installed_old_programs(u)
        (u.path / "data.bin").write_bytes(b"release 1 data")
        u.appdir.write_config(u.config(plain_server.url(f"k{i}/")))
        cases.append(((point, delay), functools.partial(one, point, delay, u, f"k{i}/"),
                      functools.partial(lambda u: (u.close(), u.appdir.kill_everything()), u)))
    all_at_once(cases, timeout=300)


def test_the_new_updater_puts_the_old_one_back_over_its_own_running_file_in_a_rollback(updater, plain_server):
    u = updater
    installed_old_programs(u)
    old = {name: (u.path / name).read_bytes() for name in ("updater.exe", u.wd, u.app)}
    offer(plain_server, "", {"updater.exe": exe("updater/updater").read_bytes(),
                             u.wd: exe("watchdog/watchdog").read_bytes(), u.app: b"not a program\n"})
    u.appdir.write_config(u.config(plain_server.url(), watchdog_settings={"watchdog_app_name": u.wd,
                                                                         "health_check_interval_seconds": 0.2},
                                   update_settings={"rollback_after_failed_starts": 2}))

    status, output = u.run(timeout=90)
    assert status == 0, output
    wait_for(lambda: "已回復到版本 1.0.0。" in u.messages() and u.apps(), 90, message="release 1 running again")
    for name, payload in old.items():
        assert (u.path / name).read_bytes() == payload, name
    assert (u.path / "version.txt").read_text() == "1.0.0"
    wait_for(lambda: len(u.watchdogs()) == 1, 30, message="one watchdog")
    # The new updater that did it runs from Tavro.old until it ends; nothing warns of it.
    assert not [m for m in u.messages() if "無法移除" in m]


@pytest.mark.parametrize("member", [("file", "Tavro.old/updater.exe.1", b"MZ not the moved program"),
                                    ("dir", "Tavro.old")])
def test_a_release_cannot_write_the_folder_of_moved_programs(tmp_path, archive_server, member):
    from update_server import listing, make_tar, run_worker, worker_dir
    archive_server.release("2.0.0", make_tar([("file", "good.txt", b"good"), member], "gz"))
    d = worker_dir(tmp_path / "app", archive_server, "1.0.0")
    before = {k: v for k, v in listing(d.path).items() if not k.startswith("logs")}
    messages, _ = run_worker(d)
    assert messages[-2].startswith("錯誤: 壓縮檔成員 '") and "會覆寫更新程式正在使用的檔案" in messages[-2], messages
    after = {k: v for k, v in listing(d.path).items() if not k.startswith("logs") and not k.startswith("release.tar.gz")}
    assert after == before
