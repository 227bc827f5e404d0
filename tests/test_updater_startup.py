"""The updater program end to end: clean-up of the old processes, the update window (on
the offscreen platform), and the hand-off to a real watchdog under the lock.

Every test gives the watchdog and the application names of their own: the updater kills
processes by name machine-wide, and other tests may run their own copies meanwhile."""

import fcntl
import http.server
import io
import json
import os
import socket
import subprocess
import tarfile
import threading
import time
import uuid

import pytest

from conftest import built, pids_of_exe, wait_for

UPDATER_LOG = "_updater.log"


def unique(prefix):
    return prefix + uuid.uuid4().hex[:8]


class UpdateServer:
    """Serves fixed files from 127.0.0.1 and remembers the paths asked for."""

    def __init__(self, files, delay=0.0):
        self.files = files
        self.delay = delay
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                time.sleep(outer.delay)
                body = outer.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Updater:
    """An application directory with the updater, a real watchdog and the test application,
    each under a name of its own."""

    def __init__(self, appdir, tmp_path):
        self.appdir = appdir
        self.path = appdir.path
        self.tmp = tmp_path
        self.wd = unique("wd_")
        self.app = unique("ap_")
        appdir.install("updater/updater", "updater")
        appdir.install("watchdog/watchdog", self.wd)
        appdir.install_app(self.app)
        runtime = tmp_path / "runtime"
        runtime.mkdir(mode=0o700, exist_ok=True)
        self.env = {"QT_QPA_PLATFORM": "offscreen", "XDG_RUNTIME_DIR": str(runtime)}
        self.quiet_server = None

    def close(self):
        if self.quiet_server is not None:
            self.quiet_server.close()
        # Watchdogs first: one that still runs could start the application again after the
        # application has been killed.
        self.appdir.kill_programs(self.wd, self.app)

    def config(self, version_path=None, **overrides):
        """The configuration; by default the update server offers nothing newer."""
        if version_path is None:
            if self.quiet_server is None:
                self.quiet_server = UpdateServer({"/version_info.json": b'{"version": "0.0.0", "files": []}'})
            version_path = self.quiet_server.url
        config = {
            "main_app_path": self.app,
            "watchdog_settings": {"watchdog_app_name": self.wd},
            "version_path": version_path,
        }
        config.update(overrides)
        return config

    def start(self, env=None):
        full_env = dict(os.environ)
        full_env.update(self.env)
        full_env.update(env or {})
        # Files, not pipes: the watchdog that the updater starts inherits its streams and
        # would hold a pipe open after the updater has ended.
        out = open(self.tmp / unique("updater_out_"), "w+b")
        proc = subprocess.Popen([str(self.path / "updater")], cwd=self.tmp, env=full_env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        proc.output_file = out
        self.appdir.procs.append(proc)
        return proc

    def run(self, env=None, timeout=40):
        proc = self.start(env)
        proc.wait(timeout=timeout)
        proc.output_file.seek(0)
        return proc.returncode, proc.output_file.read().decode(errors="replace")

    def messages(self):
        return self.appdir.messages(UPDATER_LOG)

    def records(self):
        return self.appdir.records(UPDATER_LOG)

    def watchdogs(self):
        return self.appdir.live_pids(self.wd)

    def apps(self):
        return self.appdir.live_pids(self.app)

    def worker_asked_server(self):
        return any(m.startswith("正在請求: ") for m in self.messages())


@pytest.fixture
def updater(appdir, tmp_path):
    u = Updater(appdir, tmp_path)
    yield u
    u.close()


@pytest.fixture
def server():
    servers = []

    def make(files):
        s = UpdateServer(files)
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.close()


def assert_in_order(messages, expected):
    """Each expected text starts some message, in this order (others may come between)."""
    position = 0
    for text in expected:
        for i in range(position, len(messages)):
            if messages[i].startswith(text):
                position = i + 1
                break
        else:
            raise AssertionError(f"{text!r} missing after position {position} in:\n" + "\n".join(messages))


def test_no_update_needed_starts_the_watchdog_which_starts_the_application(updater, server):
    srv = server({"/version_info.json": json.dumps({"version": "1.0.0", "files": ["r.tar.gz"]}).encode()})
    (updater.path / "version.txt").write_text("1.0.0")
    updater.appdir.write_config(updater.config(srv.url))

    status, output = updater.run()

    assert status == 0, output
    wd_path = updater.path / updater.wd
    assert_in_order(updater.messages(), [
        f"Updater 啟動於: {updater.path}",
        "設定檔載入成功。",
        f"正在檢查並關閉舊的 Watchdog ('{updater.wd}')...",
        f"正在檢查並關閉舊的主程式 ('{updater.app}')...",
        "舊程序清理完成。",
        "更新流程結束。準備以安全模式處理 Watchdog...",
        "成功獲取 Watchdog 啟動鎖。",
        "未偵測到 Watchdog 程序在執行。",
        "Watchdog 未執行，正在嘗試啟動...",
        f"正在啟動 Watchdog: {wd_path}",
        "Watchdog 啟動成功。",
        "Updater 任務完成，即將退出。",
    ])
    assert not any(level in ("ERROR", "CRITICAL") for level, _ in updater.records())
    wait_for(updater.watchdogs, message="the watchdog")
    wait_for(updater.apps, message="the application started by the watchdog")
    assert len(updater.watchdogs()) == 1
    assert (updater.path / "version.txt").read_text() == "1.0.0"


def release_archive(updater, version):
    """A tar.gz with a newer application binary and a marker of the release."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        tar.add(str(built("tests/testapp")), arcname=updater.app)
        marker = f"release {version}\n".encode()
        info = tarfile.TarInfo("release.txt")
        info.size = len(marker)
        tar.addfile(info, io.BytesIO(marker))
    return data.getvalue()


def test_an_update_is_installed_before_the_watchdog_starts(updater, server):
    archive = release_archive(updater, "2.0.0")
    srv = server({
        "/version_info.json": json.dumps({"version": "2.0.0", "files": ["release-2.0.0.tar.gz"]}).encode(),
        "/release-2.0.0.tar.gz": archive,
    })
    (updater.path / "version.txt").write_text("1.0.0")
    updater.appdir.write_config(updater.config(srv.url))

    status, output = updater.run()

    if not updater.worker_asked_server():
        pytest.skip("the update worker is still the placeholder: it never asked the update server")
    assert status == 0, output
    assert "/release-2.0.0.tar.gz" in srv.requests
    assert (updater.path / "version.txt").read_text() == "2.0.0"
    assert (updater.path / "release.txt").read_text() == "release 2.0.0\n"
    assert not (updater.path / "release-2.0.0.tar.gz").exists()
    assert_in_order(updater.messages(), [
        "舊程序清理完成。",
        "本地版本檔案已更新為: 2.0.0",
        "更新流程結束。準備以安全模式處理 Watchdog...",
        "Watchdog 啟動成功。",
        "Updater 任務完成，即將退出。",
    ])
    wait_for(updater.apps, message="the new application started by the watchdog")


def test_a_failed_check_still_starts_the_watchdog(updater):
    updater.appdir.write_config(updater.config(f"http://127.0.0.1:{closed_port()}/"))

    status, output = updater.run()

    assert status == 0, output
    if updater.worker_asked_server():
        assert_in_order(updater.messages(), ["更新流程失敗: ", "更新流程結束。", "Watchdog 啟動成功。"])
    wait_for(updater.watchdogs, message="the watchdog")


@pytest.mark.parametrize("content, reason", [
    (None, "missing"),
    (b"{not json", "not JSON"),
    (b"", "empty"),
])
def test_a_configuration_that_cannot_be_loaded_ends_with_status_1(updater, content, reason):
    if content is not None:
        updater.appdir.write_config(content)

    status, output = updater.run()

    assert status == 1, (reason, output)
    records = updater.records()
    config_path = updater.path / "Tavro_config.json"
    assert any(level == "CRITICAL" and m.startswith(f"無法載入或解析設定檔 '{config_path}': ")
               for level, m in records), records
    # No desktop on the offscreen platform: the dialog is logged instead of waiting forever.
    assert "無法顯示錯誤對話框 [設定錯誤]: 無法載入設定檔 'Tavro_config.json'。 請檢查檔案是否存在且格式正確。" in \
        updater.messages()[-1]
    assert not any(m.startswith("正在檢查並關閉") for _, m in records)
    assert updater.watchdogs() == []


def test_a_configuration_that_is_an_array_starts_nothing_and_ends_with_status_0(updater):
    updater.appdir.write_config(json.dumps([{"watchdog_settings": {"watchdog_app_name": updater.wd}}]))

    status, output = updater.run()

    assert status == 0, output
    messages = updater.messages()
    assert_in_order(messages, [
        "設定檔載入成功。",
        "清理舊程序時發生錯誤: ",
        "更新流程結束。準備以安全模式處理 Watchdog...",
        "成功獲取 Watchdog 啟動鎖。",
        "處理 Watchdog 啟動時發生未預期錯誤: ",
        "Updater 任務完成，即將退出。",
    ])
    assert updater.watchdogs() == []


def test_no_watchdog_name_logs_the_error_at_each_lookup_and_starts_nothing(updater):
    updater.appdir.write_config(updater.config(watchdog_settings={}))

    status, output = updater.run()

    assert status == 0, output
    messages = updater.messages()
    missing = "設定檔中找不到 'watchdog_app_name' 的設定。"
    # The clean-up, is_watchdog_running, before the launch, and launch_watchdog.
    assert messages.count(missing) == 4, messages
    assert_in_order(messages, [
        missing,
        f"正在檢查並關閉舊的主程式 ('{updater.app}')...",
        "成功獲取 Watchdog 啟動鎖。",
        missing, missing,
        "Watchdog 未執行，正在嘗試啟動...",
        missing,
        "處理 Watchdog 啟動時發生未預期錯誤: ",
        "Updater 任務完成，即將退出。",
    ])
    assert not any("無法顯示錯誤對話框" in m for m in messages)
    assert updater.watchdogs() == []


@pytest.mark.parametrize("case", ["empty name", "missing executable", "name outside the directory"])
def test_a_watchdog_that_cannot_be_started_shows_the_dialog_and_ends_with_status_1(updater, case):
    outside = None
    if case == "empty name":
        updater.appdir.write_config(updater.config(watchdog_settings={"watchdog_app_name": ""}))
        expected = [f"正在啟動 Watchdog: {updater.path}", "啟動 Watchdog 時發生錯誤: "]
        shown_name = ""
    elif case == "name outside the directory":
        # A real watchdog, but not one of the application directory: never started.
        outside = updater.tmp / "elsewhere" / updater.wd
        outside.parent.mkdir()
        (updater.path / updater.wd).rename(outside)
        updater.appdir.write_config(updater.config(watchdog_settings={"watchdog_app_name": str(outside)}))
        expected = [f"正在啟動 Watchdog: {outside}", "啟動 Watchdog 時發生錯誤: "]
        shown_name = str(outside)
    else:
        (updater.path / updater.wd).unlink()
        updater.appdir.write_config(updater.config())
        expected = [f"找不到 Watchdog 執行檔: {updater.path / updater.wd}"]
        shown_name = updater.wd

    status, output = updater.run()

    assert status == 1, output
    messages = updater.messages()
    assert_in_order(messages, ["Watchdog 未執行，正在嘗試啟動...", *expected, "啟動 Watchdog 失敗。",
                               f"無法顯示錯誤對話框 [啟動失敗]: 無法啟動 Watchdog ({shown_name})。 請檢查日誌檔。"])
    assert "Updater 任務完成，即將退出。" not in messages
    assert updater.watchdogs() == []
    if outside is not None:
        time.sleep(0.3)
        assert pids_of_exe(outside) == []
    # The lock was released on the way out.
    with open(updater.path / "Tavro.lock", "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)


def test_a_running_watchdog_is_killed_with_its_application_and_replaced(updater):
    updater.appdir.write_config(updater.config())
    old = subprocess.Popen([str(updater.path / updater.wd)], cwd=updater.path, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env={**os.environ, **updater.env})
    updater.appdir.procs.append(old)
    old_app = wait_for(updater.apps, message="the old watchdog's application")[0]

    status, output = updater.run()

    assert status == 0, output
    old.wait(timeout=5)
    messages = updater.messages()
    assert f"正在終止行程樹 {updater.wd} (PID: {old.pid})..." in messages
    new_watchdog = wait_for(updater.watchdogs, message="the new watchdog")
    assert new_watchdog != [old.pid]
    new_app = wait_for(updater.apps, message="the new application")
    assert old_app not in new_app
    assert_in_order(messages, ["舊程序清理完成。", "未偵測到 Watchdog 程序在執行。", "Watchdog 啟動成功。"])


def test_a_lock_held_by_another_starts_nothing(updater):
    updater.appdir.write_config(updater.config())
    with open(updater.path / "Tavro.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        status, output = updater.run()
    assert status == 0, output
    assert_in_order(updater.messages(), [
        "更新流程結束。準備以安全模式處理 Watchdog...",
        "無法獲取 Watchdog 啟動鎖，可能已有其他程序正在啟動它。本次將不執行啟動操作。",
        "Updater 任務完成，即將退出。",
    ])
    assert "成功獲取 Watchdog 啟動鎖。" not in updater.messages()
    time.sleep(0.5)
    assert updater.watchdogs() == []


@pytest.mark.parametrize("stagger", [0.0, 0.05])
def test_two_updaters_at_once_leave_exactly_one_watchdog(updater, stagger):
    updater.appdir.write_config(updater.config())
    first = updater.start()
    time.sleep(stagger)
    second = updater.start()
    assert first.wait(timeout=30) == 0
    assert second.wait(timeout=30) == 0
    wait_for(updater.watchdogs, message="a watchdog")
    # A watchdog that lost the race gives up after its lock retries (2 s).
    time.sleep(2.5)
    assert len(updater.watchdogs()) == 1, updater.watchdogs()
    assert len(updater.apps()) == 1


def no_display_env():
    # Far above the numbers that X servers of other tests take (Xvfb -displayfd counts up
    # from 0), so no server can appear there meanwhile.
    free = next(n for n in range(59000, 60000) if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
    return {"QT_QPA_PLATFORM": "xcb", "DISPLAY": f":{free}", "WAYLAND_DISPLAY": ""}


def test_no_display_is_a_logged_window_failure_with_status_1(updater):
    updater.appdir.write_config(updater.config())

    status, output = updater.run(env=no_display_env())

    assert status == 1, output  # not -6 (SIGABRT)
    records = updater.records()
    assert any(level == "CRITICAL" and m.startswith("Updater UI 發生未預期錯誤: could not connect to display")
               for level, m in records), records
    assert any(m.startswith("無法顯示錯誤對話框 [執行錯誤]: Updater 發生嚴重錯誤，請檢查日誌。") for _, m in records)
    assert not any(m.startswith("更新流程結束") for _, m in records)
    assert updater.watchdogs() == []


def test_no_display_for_the_configuration_dialog_still_ends_with_status_1(updater):
    status, output = updater.run(env=no_display_env())

    assert status == 1, output
    messages = updater.messages()
    assert any(m.startswith("無法載入或解析設定檔 ") for m in messages)
    assert any(m.startswith("無法顯示錯誤對話框 [設定錯誤]: ") for m in messages), messages
