"""The watchdog and an application that ends soon after its start: with crash_loop_seconds each early end
is a failed start (its own record, the streak, the alert), with max_restart_delay_seconds the
wait before each start doubles up to the cap, and a start that lives long enough ends both."""

# ctest-labels: tsan

import os
import re
import signal
from datetime import datetime

from conftest import RECORD, wait_for


def config(wd, **watchdog_settings):
    return {"main_app_path": wd.app_name,
            "watchdog_settings": {"health_check_interval_seconds": 0.05, **watchdog_settings},
            "alert_settings": {"failure_threshold": 3}}


def timed_records(wd):
    """(time, message) of every record."""
    out = []
    for line in wd.log_text().splitlines():
        m = RECORD.match(line)
        if m:
            out.append((datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S,%f"), m.group(3)))
    return out


# Ends 50 ms after its start: late enough that its handle is always opened first (a start
# whose process is gone before that is a failed start of its own).
QUICK_END = "crash 50"

CRASH = re.compile(r"應用程式 '(.*)' 啟動後僅執行 (\d+\.\d) 秒就結束 \(第 (\d+) 次\)。")


def test_crash_loop_counts_alerts_once_and_backs_off_up_to_the_cap(wd):
    wd.install_app(mode=QUICK_END)
    wd.write_config(config(wd, crash_loop_seconds=3, restart_delay_seconds=0.1,
                           max_restart_delay_seconds=0.4, restart_on_exit=True))
    wd.start()
    wd.wait_record("秒就結束 (第 5 次)。", timeout=30)

    records = timed_records(wd)
    messages = [m for _, m in records]
    crashes = [CRASH.fullmatch(m) for m in messages if CRASH.fullmatch(m)]
    assert [int(c.group(3)) for c in crashes[:5]] == [1, 2, 3, 4, 5]
    assert all(c.group(1) == str(wd.path / wd.app_name) for c in crashes)
    assert all(float(c.group(2)) < 3 for c in crashes)
    # One alert for the streak, at the threshold, and the streak is never reset meanwhile.
    assert messages.count("啟動失敗次數 (3) 已達到閾值 (3)，準備發送警報。") == 1
    assert sum("已達到閾值" in m for m in messages) == 1
    assert not any("重設為 0" in m for m in messages)
    # The first start and the one after the first failure wait the configured 0.1 s, the
    # next ones 0.2, 0.4, 0.4 s: doubled with each failure, then capped.
    delays = [m for m in messages if m.startswith("根據設定，將延遲 ")]
    assert delays[:5] == [f"根據設定，將延遲 {d} 秒後重啟..." for d in ("0.1", "0.1", "0.2", "0.4", "0.4")]
    # ... and the starts really are that far apart.
    starts = [t for t, m in records if m.startswith("正在啟動應用程式: ")]
    gaps = [(b - a).total_seconds() for a, b in zip(starts, starts[1:])]
    for gap, delay in zip(gaps, (0.1, 0.2, 0.4, 0.4)):
        assert gap >= delay - 0.002, gaps


def test_a_start_that_lives_past_the_limit_ends_the_streak_and_the_back_off(wd):
    wd.install_app(mode=QUICK_END)
    wd.write_config(config(wd, crash_loop_seconds=0.5, restart_delay_seconds=0.1,
                           max_restart_delay_seconds=0.8))
    wd.start()
    wd.wait_record("秒就結束 (第 4 次)。", timeout=30)
    (wd.path / (wd.app_name + ".mode")).write_text("")  # the next start keeps running
    wd.wait_record("重設為 0。", timeout=30)
    reset = [m for m in wd.messages() if "重設為 0" in m]
    assert re.fullmatch(r"應用程式啟動成功，將連續失敗計數器從 (\d+) 重設為 0。", reset[0])
    survivor = wd.live_pids()
    assert len(survivor) == 1
    before = len(wd.messages())
    # Its end after the limit is an ordinary exit: no crash record, the configured delay again.
    os.kill(survivor[0], signal.SIGKILL)
    wait_for(lambda: len(wd.live_pids()) == 1 and wd.live_pids() != survivor, timeout=30,
             message="a new start")
    after = wd.messages()[before:]
    assert not any(CRASH.fullmatch(m) for m in after)
    assert "根據設定，將延遲 0.1 秒後重啟..." in after


def test_without_crash_loop_seconds_every_start_is_a_success(wd):
    wd.install_app(mode=QUICK_END)
    wd.write_config(config(wd, max_restart_delay_seconds=0.4))
    wd.start()
    wait_for(lambda: len(wd.starts()) >= 5, timeout=30, message="five starts")
    messages = wd.messages()
    assert not any("秒就結束" in m or "已達到閾值" in m for m in messages)
    # No failed start, so no back-off either: no delay record at all.
    assert not any(m.startswith("根據設定") for m in messages)
