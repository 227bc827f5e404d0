"""Rollback of a release that does not start: with update_settings.rollback_after_failed_starts
the watchdog watches a freshly installed release on probation; when its failure streak reaches
the count, the previous release comes back (files and version.txt), the alert mail says why,
the bad version is never installed again, and a later release installs. A release that runs
through its probation is marked good and its backup removed. The real updater, watchdog and
SMTP server throughout."""

import base64
import io
import json
import tarfile

import pytest

from conftest import AppDir, all_at_once, built, wait_for
from smtp_server import PASSWORD, USER, MailServer, make_certificates
from test_updater_startup import Updater
from update_server import Route, server  # noqa: F401  (server: the fixture)

STATE = "Tavro.release"


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certs"))


def release(app_name, version, app=None, mode=None):
    """A release archive: the application (the test application unless `app` gives bytes that
    cannot run), optionally its mode file, and a marker naming the release."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        def add(name, payload, mode_bits=0o644):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(payload), mode_bits
            tar.addfile(info, io.BytesIO(payload))
        if app is None:
            add(app_name, built("tests/testapp").read_bytes(), 0o755)
        else:
            add(app_name, app, 0o644)
        if mode is not None:
            add(app_name + ".mode", mode.encode())
        add("release.txt", f"release {version}\n".encode())
    return data.getvalue()


def offer(server, version, archive):
    name = f"release-{version}.tar.gz"
    server.add("version_info.json", Route(json.dumps({"version": version, "files": [name]}).encode(),
                                          content_type="application/json"))
    server.add(name, Route(archive))


def installation(path):
    """The installation's own files: what a rollback must bring back byte for byte."""
    skip = {"Tavro.lock", "Tavro_config.json", "logs", STATE}
    try:
        return {p.name: (p.read_bytes(), p.stat().st_mode) for p in sorted(path.iterdir())
                if p.name not in skip and p.is_file() and not p.name.endswith(".starts")}
    except OSError:
        return None  # a file went while it was read: the updater is at work


def mail_text(message):
    _, _, content, _ = message
    head, _, body = content.partition(b"\r\n\r\n")
    return base64.b64decode(b"".join(body.split(b"\r\n"))).decode()


@pytest.fixture
def kiosk(appdir, tmp_path, server, certs):
    """Release 1.0.0 installed, rollback after 3 failed starts within 20 s of probation."""
    u = Updater(appdir, tmp_path)
    (u.path / "version.txt").write_text("1.0.0")
    (u.path / "release.txt").write_text("release 1.0.0\n")
    u.env.update({"SSL_CERT_FILE": str(certs["ca"]), "SSL_CERT_DIR": str(certs["empty_dir"])})
    mail = MailServer(certs)
    mail.__enter__()
    appdir.write_config(u.config(
        server.url(),
        watchdog_settings={"watchdog_app_name": u.wd, "health_check_interval_seconds": 0.2,
                           "crash_loop_seconds": 2},
        update_settings={"rollback_after_failed_starts": 3, "probation_seconds": 20},
        alert_settings={"enabled": True, "email": {
            "smtp_server": "127.0.0.1", "smtp_port": mail.port, "smtp_user": USER, "smtp_password": PASSWORD,
            "sender_name": "Kiosk", "recipient_emails": ["ops@example.test"]}}))
    u.mail = mail
    yield u
    u.close()
    mail.__exit__(None, None, None)


@pytest.mark.parametrize("kind", ["cannot start", "crashes at once"])
def test_a_release_that_does_not_start_is_rolled_back(kiosk, server, kind):
    u = kiosk
    release_1 = installation(u.path)
    if kind == "cannot start":
        bad = release(u.app, "2.0.0", app=b"not a program\n")
    else:
        bad = release(u.app, "2.0.0", mode="exit")
    offer(server, "2.0.0", bad)

    status, output = u.run()
    assert status == 0, output

    # The watchdog gives release 2 up and the updater it starts brings release 1 back.
    wait_for(lambda: (u.path / STATE / "bad_versions.json").exists(), 30, message="the bad version's mark")
    wait_for(lambda: installation(u.path) == release_1 and u.apps(), 30, message="release 1 running again")
    wait_for(lambda: len(u.watchdogs()) == 1, 10, message="one watchdog")
    assert (u.path / "version.txt").read_text() == "1.0.0"
    assert json.loads((u.path / STATE / "bad_versions.json").read_text()) == ["2.0.0"]
    assert not (u.path / STATE / "probation.json").exists()
    assert not (u.path / STATE / "backup").exists()
    watchdog_log = u.appdir.messages()
    given_up = [m for m in watchdog_log if m.startswith("版本 2.0.0 在觀察期內連續啟動失敗 3 次")]
    assert len(given_up) == 1, watchdog_log
    assert "回復到版本 1.0.0" in given_up[0]
    assert "已回復到版本 1.0.0。" in u.messages()

    wait_for(lambda: u.mail.messages, 15, message="the alert mail")
    (message,) = u.mail.messages
    text = mail_text(message)
    assert "新版本 2.0.0 在觀察期內連續啟動失敗 3 次" in text and "將回復到版本 1.0.0" in text
    reason = "啟動後僅執行" if kind == "crashes at once" else "Permission denied"
    assert reason in text, text

    # The next run does not install 2.0.0 again; a newer release installs.
    status, _ = u.run()
    assert status == 0
    assert "版本 2.0.0 曾因無法啟動而被回復，不再安裝，直到發佈更新的版本。" in u.messages()
    assert (u.path / "version.txt").read_text() == "1.0.0"

    offer(server, "3.0.0", release(u.app, "3.0.0"))
    status, _ = u.run()
    assert status == 0
    assert (u.path / "version.txt").read_text() == "3.0.0"
    assert (u.path / "release.txt").read_text() == "release 3.0.0\n"
    assert not (u.path / (u.app + ".mode")).exists()
    wait_for(u.apps, 10, message="release 3 running")


def test_a_release_that_runs_through_probation_is_kept(kiosk, server):
    u = kiosk
    config = json.loads((u.path / "Tavro_config.json").read_text())
    config["update_settings"]["probation_seconds"] = 2
    u.appdir.write_config(config)
    offer(server, "2.0.0", release(u.app, "2.0.0"))

    status, output = u.run()
    assert status == 0, output
    assert (u.path / STATE / "probation.json").exists() or not (u.path / STATE / "backup").exists()
    wait_for(lambda: "版本 2.0.0 已通過觀察期，標記為正常並刪除備份。" in u.appdir.messages(), 20,
             message="the end of probation")
    assert not (u.path / STATE / "probation.json").exists()
    assert not (u.path / STATE / "backup").exists()
    assert (u.path / "version.txt").read_text() == "2.0.0"
    assert u.mail.messages == []


def live(path):
    from conftest import pids_of_exe
    return pids_of_exe(path)


def kill_all(u):
    import os
    import signal
    for name in ("updater", u.wd, u.app):
        for pid in live(u.path / name):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


KILLS = [("watchdog", 0.0), ("watchdog", 0.3), ("watchdog", 0.6), ("watchdog", 1.2),
         ("updater", 0.0), ("updater", 0.02), ("updater", 0.05), ("updater", 0.1), ("updater", 0.2),
         ("updater", 0.4), ("updater", 0.8),
         # Counted from the updater's record that the restoring begins.
         ("restore", 0.0), ("restore", 0.01), ("restore", 0.02), ("restore", 0.04), ("restore", 0.08)]


def test_kills_during_a_rollback_leave_one_whole_release_and_one_watchdog(tmp_path, server):
    """The watchdog or the updater that restores release 1 is SIGKILLed at a point of the
    rollback, then the machine restarts (everything else killed, the updater run): release 1
    comes back whole, with one watchdog, whatever the point."""
    import functools
    import os
    import signal
    import time

    data_1, data_2 = os.urandom(48 << 20), os.urandom(48 << 20)

    def one(victim, delay, u, base):
        (u.path / "data.bin").write_bytes(data_1)
        release_1 = installation(u.path)
        data = io.BytesIO()
        with tarfile.open(fileobj=data, mode="w") as tar:
            for name, payload, mode in ((u.app, b"not a program\n", 0o644), ("data.bin", data_2, 0o644),
                                        ("release.txt", b"release 2.0.0\n", 0o644)):
                info = tarfile.TarInfo(name)
                info.size, info.mode = len(payload), mode
                tar.addfile(info, io.BytesIO(payload))
        server.add(base + "version_info.json", Route(json.dumps({"version": "2.0.0", "files": ["r.tar"]}).encode(),
                                                     content_type="application/json"))
        server.add(base + "r.tar", Route(data.getvalue()))
        assert u.run()[0] == 0
        if victim == "watchdog":
            time.sleep(delay)
            for pid in live(u.path / u.wd):
                os.kill(pid, signal.SIGKILL)
        else:
            if victim == "restore":
                wait_for(lambda: "正在回復到版本 1.0.0" in u.appdir.log_text("_updater.log"), 20, interval=0.002,
                         message="the restoring")
            else:
                wait_for(lambda: live(u.path / "updater"), 20, interval=0.002, message="the rollback's updater")
            time.sleep(delay)
            for pid in live(u.path / "updater"):
                os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not live(u.path / "updater"), 30, message="the updaters to end")
        kill_all(u)  # the restart
        assert u.run()[0] == 0
        wait_for(lambda: installation(u.path) == release_1 and len(u.watchdogs()) == 1 and u.apps()
                 and not live(u.path / "updater"), 60, message=f"release 1 whole after a kill ({victim} {delay})")
        assert not (u.path / "Tavro.install").exists()
        assert not (u.path / STATE / "rollback.json").exists()
        assert json.loads((u.path / STATE / "bad_versions.json").read_text()) == ["2.0.0"]

    cases = []
    for i, (victim, delay) in enumerate(KILLS):
        root = tmp_path / f"k{i}"
        appdir = AppDir(root / "app")
        appdir.path.mkdir(parents=True)
        u = Updater(appdir, root)
        (u.path / "version.txt").write_text("1.0.0")
        (u.path / "release.txt").write_text("release 1.0.0\n")
        base = f"k{i}/"
        appdir.write_config(u.config(
            server.url(base),
            watchdog_settings={"watchdog_app_name": u.wd, "health_check_interval_seconds": 0.2},
            update_settings={"rollback_after_failed_starts": 3, "probation_seconds": 60}))
        cases.append(((victim, delay), functools.partial(one, victim, delay, u, base),
                      functools.partial(lambda u: (kill_all(u), u.close()), u)))
    all_at_once(cases)


@pytest.mark.parametrize("member", [("file", STATE + "/rollback.json", b'{"version": "1.0.0", "reason": "x"}'),
                                    ("file", STATE + "/bad_versions.json", b'["3.0.0"]'),
                                    ("symlink", STATE, "elsewhere")])
def test_a_release_cannot_write_the_release_state(tmp_path, server, member):
    from update_server import listing, make_tar, run_worker, worker_dir
    server.release("2.0.0", make_tar([("file", "good.txt", b"good"), member], "gz"))
    d = worker_dir(tmp_path / "app", server, "1.0.0")
    (d.path / STATE).mkdir()
    (d.path / STATE / "bad_versions.json").write_text('["2.5.0"]')
    before = {k: v for k, v in listing(d.path).items() if not k.startswith("logs")}
    messages, _ = run_worker(d)
    assert messages[-2].startswith("錯誤: 壓縮檔成員 '") and "會覆寫更新程式正在使用的檔案" in messages[-2], messages
    after = {k: v for k, v in listing(d.path).items() if not k.startswith("logs") and not k.startswith("release.tar.gz")}
    assert after == before
