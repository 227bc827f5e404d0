"""The watchdog binary end to end: start-up records, the monitoring loop, the single-instance
lock, leftovers, configuration failures, logs, and shutdown on the exit command."""

# ctest-labels: tsan

import os
import re
import signal
import subprocess
import time
from datetime import datetime, timedelta

import pytest

from conftest import RECORD, is_alive, wait_for

LOAD_OK = "設定檔 'Tavro_config.json' 載入成功。"


def config(wd, **watchdog_settings):
    return {"main_app_path": wd.app_name, "watchdog_settings": watchdog_settings}


def start_monitoring(wd, cfg=None, **kw):
    wd.write_config(cfg or config(wd, health_check_interval_seconds=0.2))
    proc = wd.start(**kw)
    wd.wait_record("應用程式已啟動，PID:")
    wait_for(wd.starts, message="the application's own start record")
    return proc


def test_first_start_records_lock_and_app(wd):
    wd.install_app()
    proc = start_monitoring(wd, config(wd, health_check_interval_seconds=0.5))
    d = str(wd.path)
    msgs = wd.messages()
    assert msgs[:8] == [
        LOAD_OK,
        "=" * 40,
        f"Watchdog 啟動於: {d}",
        f"正在檢查是否有殘留的舊主程式 '{wd.app_name}' 行程...",
        "HTTP API 伺服器已在設定檔中被禁用。",
        f"監控迴圈啟動。目標: {wd.app_name}, 間隔: 0.5秒, 重啟延遲: 0秒",
        f"應用程式 '{wd.app_name}' 未執行，準備重新啟動...",
        f"正在啟動應用程式: {d}/{wd.app_name}",
    ]
    pid = wd.starts()[0]
    m = re.fullmatch(r"應用程式已啟動，PID: (\d+)，時間: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)", msgs[8])
    assert m and int(m.group(1)) == pid
    assert wd.live_pids() == [pid]
    assert (wd.path / "Tavro.lock").read_bytes() == str(proc.pid).encode()
    levels = [lvl for lvl, _ in wd.records()]
    assert levels[6] == "WARNING" and set(levels) <= {"INFO", "WARNING"}
    assert re.fullmatch(r"\d{14}_watchdog\.log", wd.log_files()[0].name)


def test_restart_after_kill_and_adoption_of_a_copy(wd):
    wd.install_app()
    start_monitoring(wd)
    first = wd.starts()[0]
    os.kill(first, signal.SIGKILL)
    wait_for(lambda: len(wd.starts()) == 2, message="a restart")
    second = wd.starts()[1]
    assert wd.live_pids() == [second]
    assert wd.messages().count(f"應用程式 '{wd.app_name}' 未執行，準備重新啟動...") == 2

    # A copy started by hand between two rounds is adopted, not duplicated.
    os.kill(second, signal.SIGKILL)
    by_hand = subprocess.Popen([str(wd.path / wd.app_name)], start_new_session=True)
    wd.wait_record(f"偵測到已存在的 '{wd.app_name}' 程序 (PID: {by_hand.pid})，將其納入監控。")
    time.sleep(0.6)
    assert wd.live_pids() == [by_hand.pid]
    assert len(wd.starts()) == 3
    by_hand.kill()
    by_hand.wait()


def test_missing_executable_never_counts(wd):
    wd.write_config(config(wd, health_check_interval_seconds=0.1))
    wd.start()
    target = f"{wd.path}/{wd.app_name}"
    wd.wait_record(f"找不到目標應用程式: {target}，無法啟動。", count=3)
    recs = wd.records()
    assert ("CRITICAL", f"找不到目標應用程式: {target}，無法啟動。") in recs
    assert not [m for lvl, m in recs if lvl == "ERROR"]
    assert not any("閾值" in m for m in wd.messages())


def test_failure_streak_alerts_once_and_rearms(wd):
    app = wd.install_app()
    app.chmod(0o644)  # present but cannot be started
    cfg = config(wd, health_check_interval_seconds=0.1)
    cfg["alert_settings"] = {"failure_threshold": 2}
    wd.write_config(cfg)
    wd.start()
    target = f"{wd.path}/{wd.app_name}"
    wd.wait_record(f"啟動應用程式 '{target}' 失敗 (第 4 次): ")
    msgs = wd.messages()
    alert = "啟動失敗次數 (2) 已達到閾值 (2)，準備發送警報。"
    tried = "警報已嘗試發送。無論發送成功與否，Watchdog 的監控功能將繼續運作。"
    assert msgs.count(alert) == 1 and msgs.count(tried) == 1
    i = msgs.index(alert)
    assert msgs[i - 1].startswith(f"啟動應用程式 '{target}' 失敗 (第 2 次): ")
    assert msgs[i + 1] == tried
    # The failure is logged with details: the record is followed by lines of its own.
    text = wd.log_text()
    failure = text[text.index("失敗 (第 1 次)"):]
    assert not RECORD.match(failure.splitlines()[1])

    app.chmod(0o755)
    wait_for(lambda: wd.live_pids(), message="a successful start")
    wd.wait_record("應用程式啟動成功，將連續失敗計數器從")
    n = re.search(r"計數器從 (\d+) 重設為 0。", wd.log_text()).group(1)
    assert int(n) >= 4

    app.chmod(0o644)
    os.kill(wd.live_pids()[0], signal.SIGKILL)
    wd.wait_record(alert, count=2)  # a new streak alerts again


def test_application_that_ends_at_once_is_restarted_without_counting(wd):
    # It lives a moment: one that ends before its handle is opened counts as a failed start.
    wd.install_app(mode="crash 300")
    wd.write_config(config(wd, health_check_interval_seconds=0.1))
    wd.start()
    wait_for(lambda: len(wd.starts()) >= 4, message="repeated starts")
    assert not any("失敗 (第" in m for m in wd.messages())


def test_restart_delay_and_half_second_interval(wd):
    wd.install_app()
    start_monitoring(wd, config(wd, health_check_interval_seconds=0.5, restart_delay_seconds=0.3))
    assert f"監控迴圈啟動。目標: {wd.app_name}, 間隔: 0.5秒, 重啟延遲: 0.3秒" in wd.messages()
    os.kill(wd.starts()[0], signal.SIGKILL)
    wait_for(lambda: len(wd.starts()) == 2, message="a restart")
    lines = wd.log_text().splitlines()
    stamps = {}
    for line in lines:
        m = RECORD.match(line)
        if m:
            stamps.setdefault(m.group(3), []).append(datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S,%f"))
    delay = "根據設定，將延遲 0.3 秒後重啟..."
    assert len(stamps[delay]) == 2
    starting = stamps[f"正在啟動應用程式: {wd.path}/{wd.app_name}"]
    assert starting[1] - stamps[delay][1] >= timedelta(seconds=0.28)


def test_second_instance_is_refused_and_first_keeps_the_lock(wd):
    wd.install_app()
    first = start_monitoring(wd)
    code, out, _ = wd.run()
    assert code == 0
    refused = [m for lvl, m in wd.records() if lvl == "WARNING" and "偵測到 Watchdog 已有實例在執行" in m]
    assert len(refused) == 1
    assert re.fullmatch(r"本程序 \(PID: \d+\) 偵測到 Watchdog 已有實例在執行 \(無法鎖定 "
                        + re.escape(str(wd.path / "Tavro.lock")) + r"\)，即將退出。", refused[0])
    assert (wd.path / "Tavro.lock").read_bytes() == b""  # emptied by the second opening
    assert first.poll() is None
    code, _, _ = wd.run()
    assert code == 0  # still held by the first
    assert len(wd.starts()) == 1


def test_leftovers_are_killed_at_start(wd):
    wd.install_app()
    copies = [subprocess.Popen([str(wd.path / wd.app_name)], start_new_session=True) for _ in range(2)]
    wait_for(lambda: len(wd.live_pids()) == 2, message="two copies")
    start_monitoring(wd)
    msgs = wd.messages()
    for c in sorted(copies, key=lambda p: p.pid):
        assert f"發現殘留的主程式行程 (PID: {c.pid})，將其強制關閉。" in msgs
        assert f"正在終止行程 {wd.app_name} (PID: {c.pid})..." in msgs
        c.wait(timeout=5)
    assert msgs.count(f"行程 {wd.app_name} 已成功終止。") == 2
    wait_for(lambda: len(wd.starts()) == 3, message="the watchdog's own start")
    assert wd.live_pids() == [wd.starts()[-1]]


@pytest.mark.parametrize("content", [None, b"{not json", b"[1, 2]", b"\xef\xbb\xbf{}", b"", b"{\"a\": \"\xff\"}"],
                         ids=["missing", "syntax", "array", "bom", "empty", "not-utf8"])
def test_configuration_failures_exit_1(wd, content):
    if content is not None:
        wd.write_config(content)
    code, _, _ = wd.run()
    assert code == 1
    recs = wd.records()
    assert len(recs) == 1 and recs[0][0] == "CRITICAL"
    assert recs[0][1].startswith(f"無法載入或解析設定檔 '{wd.path / 'Tavro_config.json'}': ")


@pytest.mark.parametrize("value,shown", [
    ('"abc"', "15"), ("NaN", "NaN"), ("1e400", "Infinity"), ("1e308", "1e+308"), ("true", "15"),
    ("null", "15"), ("[1]", "15"), ("1.0", "1.0"), ("1e-05", "1e-05"),
])
def test_interval_of_any_shape_never_crashes(wd, value, shown):
    wd.install_app()
    wd.write_config('{"main_app_path": "%s", "watchdog_settings": {"health_check_interval_seconds": %s,'
                    ' "restart_delay_seconds": "x"}, "api_settings": "on", "alert_settings": 7}' % (wd.app_name, value))
    proc = wd.start()
    wd.wait_record("應用程式已啟動，PID:")
    assert f"監控迴圈啟動。目標: {wd.app_name}, 間隔: {shown}秒, 重啟延遲: 0秒" in wd.messages()
    assert proc.poll() is None


def test_exit_command_shuts_down_and_leaves_the_app_running(wd):
    wd.install_app()
    proc = start_monitoring(wd)
    app = wd.starts()[0]
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=10) == 0
    tail = wd.messages()[-3:]
    assert "Watchdog 正在關閉..." in tail and tail[-1] == "Watchdog 已完全關閉。"
    assert "監控迴圈已停止。" in wd.messages()
    assert is_alive(app)
    # The lock is free again: the next watchdog takes it and replaces the leftover.
    wd.start()
    wd.wait_record("應用程式已啟動，PID:", count=2)
    wait_for(lambda: len(wd.starts()) == 2, message="the second start")
    assert f"發現殘留的主程式行程 (PID: {app})，將其強制關閉。" in wd.messages()


def test_old_logs_deleted_backups_kept_and_rotation_at_the_limit(wd):
    wd.install_app()
    logs = wd.path / "logs"
    logs.mkdir()
    old = time.time() - 11 * 86400
    for name in ["20000101000000_watchdog.log", "20000101000000_watchdog.log.1", "20000101000000_updater.log"]:
        (logs / name).write_text("old")
        os.utime(logs / name, (old, old))
    # The first record must bring the file to exactly 2097152: prepare the file under every
    # name the next seconds can give.
    first = f"2026-01-01 00:00:00,000 - INFO - {LOAD_OK}"
    size = 2097152 - (len(first) + 1)
    now = datetime.now()
    names = [(now + timedelta(seconds=s)).strftime("%Y%m%d%H%M%S") + "_watchdog.log" for s in range(4)]
    for name in names:
        (logs / name).write_bytes(b"x" * size)
    wd.write_config(config(wd, health_check_interval_seconds=0.2))
    proc = wd.start()
    wait_for(lambda: any((logs / (n + ".1")).exists() for n in names), message="rotation")
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=10)
    out = wd.output(proc)[0]
    assert f"已刪除舊日誌檔案: {logs / '20000101000000_watchdog.log'}" in out
    assert not (logs / "20000101000000_watchdog.log").exists()
    assert (logs / "20000101000000_watchdog.log.1").exists()
    assert (logs / "20000101000000_updater.log").exists()
    used = next(n for n in names if (logs / (n + ".1")).exists())
    assert (logs / (used + ".1")).read_bytes() == b"x" * size
    assert (logs / used).read_text(encoding="utf-8").split("\n")[0].endswith(LOAD_OK)
    # The console gets the same records.
    assert LOAD_OK in out and "Watchdog 已完全關閉。" in out


def test_lock_file_that_cannot_be_opened_runs_unprotected(wd):
    wd.install_app()
    (wd.path / "Tavro.lock").mkdir()
    proc = start_monitoring(wd)
    errors = [m for lvl, m in wd.records() if lvl == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith("檢查 Watchdog 實例時出錯: ")
    assert proc.poll() is None


def test_log_directory_that_cannot_be_made_exits_1(wd):
    wd.write_config(config(wd))
    (wd.path / "logs").write_text("a file where the directory belongs")
    code, _, err = wd.run()
    assert code == 1
    assert err.strip()
