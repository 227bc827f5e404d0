"""The watchdog's tray icon, menu and status windows on a real X display: Xvfb of its own
per test, the trayer tray host, xdotool for the clicks and keys, ImageMagick's import for
the pixels. Also the watchdog without a tray (offscreen) and without any display."""

import fcntl
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import is_alive, wait_for

SCREEN = (1024, 768)
STATUS_TITLE = "Watchdog 狀態"
# Menu items from the top, as reached with the Down key (the separator is skipped).
STATUS, VIEW_LOG, CLOSE_APP, EXIT = 1, 2, 3, 4
BACKGROUND = (0x0A, 0x0A, 0x0A)
ACCENT = (0x00, 0xFF, 0x41)
WHITE = (0xFF, 0xFF, 0xFF)


class Desktop:
    """An X display of this test's own (Xvfb picks a free number), optionally with a tray."""

    def __init__(self, tmp_path: Path):
        self.tmp = tmp_path
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as f:
            while not number.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    raise AssertionError("Xvfb did not start")
                number += chunk
        self.display = ":" + number.decode().strip()
        runtime = tmp_path / "xdg-runtime"
        runtime.mkdir(mode=0o700, exist_ok=True)
        self.env = {"DISPLAY": self.display, "QT_QPA_PLATFORM": "xcb", "XDG_RUNTIME_DIR": str(runtime),
                    "WAYLAND_DISPLAY": ""}
        self.tray_host = None

    def start_tray_host(self):
        self.tray_host = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"],
            env={**os.environ, **self.env}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        for proc in (self.tray_host, self.xvfb):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()

    # --- X clients -----------------------------------------------------------------------
    def run(self, *args, check=True):
        return subprocess.run(list(args), env={**os.environ, **self.env}, capture_output=True,
                              check=check, timeout=20).stdout

    def xdotool(self, *args, check=True):
        return self.run("xdotool", *args, check=check).decode()

    def windows(self, pid):
        """(id, name, x, y, width, height) of the mapped windows of process `pid`."""
        found = []
        for wid in self.xdotool("search", "--onlyvisible", "--pid", str(pid), check=False).split():
            geometry = dict(line.split("=", 1) for line in
                            self.xdotool("getwindowgeometry", "--shell", wid, check=False).split())
            if not geometry:
                continue  # vanished in between
            name = self.xdotool("getwindowname", wid, check=False).strip()
            found.append((wid, name, int(geometry["X"]), int(geometry["Y"]),
                          int(geometry["WIDTH"]), int(geometry["HEIGHT"])))
        return found

    def status_windows(self, pid):
        return [w for w in self.windows(pid) if w[1] == STATUS_TITLE]

    def tray_icon(self, pid):
        """The icon's window, embedded in the tray host: small and at the top of the screen."""
        icons = [w for w in self.windows(pid) if w[1] != STATUS_TITLE and w[4] <= 64 and w[5] <= 64]
        return icons[0] if icons else None

    def grab(self, x, y, width, height):
        """The screen's pixels in a rectangle: rows of (r, g, b)."""
        data = self.run("import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "-depth", "8", "rgb:-")
        assert len(data) == width * height * 3
        return [[tuple(data[(row * width + col) * 3:(row * width + col) * 3 + 3]) for col in range(width)]
                for row in range(height)]

    def save(self, path, x, y, width, height):
        self.run("import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", str(path))

    def click(self, x, y, button=1, repeat=1):
        # No --sync: xdotool then waits for a motion that never comes when the pointer is
        # already there.
        self.xdotool("mousemove", str(x), str(y), "sleep", "0.05", "click", "--repeat", str(repeat), "--delay", "25",
                     str(button))

    def menus(self, pid):
        """The watchdog's mapped windows that are neither status windows nor the icon nor its
        tooltip: its open menu."""
        return [w for w in self.windows(pid) if w[1] != STATUS_TITLE and w[5] >= 60]

    def open_menu(self, pid):
        icon = wait_for(lambda: self.tray_icon(pid), message="the tray icon")
        wait_for(lambda: not self.menus(pid), message="the last menu to close")
        time.sleep(0.2)  # and to let go of the pointer
        # A click that comes while the last menu is still letting go of the pointer is
        # swallowed by it: click again.
        for attempt in range(5):
            self.click(icon[2] + icon[4] // 2, icon[3] + icon[5] // 2, button=3)
            try:
                menu = wait_for(lambda: self.menus(pid), timeout=3.0, message="the tray menu")[0]
                break
            except AssertionError:
                if attempt == 4:
                    raise
        time.sleep(0.1)  # the menu takes the keyboard once it is mapped
        return menu

    def menu_command(self, pid, item):
        self.open_menu(pid)
        self.xdotool("key", "--delay", "20", *(["Down"] * item), "Return")


@pytest.fixture
def desktop(tmp_path):
    d = Desktop(tmp_path)
    yield d
    d.close()


@pytest.fixture
def wd(appdir, desktop):
    if os.environ.get("TAVRO_TRAY_SCREENSHOTS"):
        appdir.app_name = "kiosk_app.bin"  # a plain name for the pictures in the docs
    appdir.install("watchdog/watchdog")
    appdir.install_app()
    yield appdir
    appdir.kill_everything()  # before the display goes


def start_watchdog(wd, desktop, env=None, **watchdog_settings):
    wd.write_config({"main_app_path": wd.app_name,
                     "watchdog_settings": watchdog_settings or {"health_check_interval_seconds": 0.2}})
    proc = wd.start(env={**desktop.env, **(env or {})})
    wd.wait_record("應用程式已啟動，PID:")
    wait_for(wd.starts, message="the application's own start record")
    return proc


def close_to(pixel, colour, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def bright(pixel):
    """Text drawn in white, smoothing included; the green accent has no red in it."""
    return min(pixel) >= 110


def bands(rows, predicate):
    """(first, last) row of each run of rows that hold a pixel satisfying predicate."""
    out = []
    for y, row in enumerate(rows):
        if any(predicate(p) for p in row):
            if out and out[-1][1] == y - 1:
                out[-1][1] = y
            else:
                out.append([y, y])
    return [tuple(b) for b in out]


def is_lock_free(path):
    with open(path, "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(f, fcntl.LOCK_UN)
        return True


def test_icon_and_status_windows(wd, desktop):
    desktop.start_tray_host()
    proc = start_watchdog(wd, desktop)
    app_pid = wd.starts()[0]

    # The icon: the white square with the dark green W, scaled to the tray's size.
    wid, _, x, y, w, h = wait_for(lambda: desktop.tray_icon(proc.pid), message="the tray icon")
    icon = [p for row in desktop.grab(x, y, w, h) for p in row]
    assert sum(close_to(p, WHITE, 8) for p in icon) > len(icon) // 2
    assert sum(p[1] > 60 and p[0] < 60 and p[2] < 60 for p in icon) >= 20

    # Three clicks well within one poll: three windows, all of the same size and place.
    desktop.click(x + w // 2, y + h // 2, repeat=3)
    windows = wait_for(lambda: len(desktop.status_windows(proc.pid)) == 3 and desktop.status_windows(proc.pid),
                       message="three status windows")
    left, top = SCREEN[0] // 2 - 160, SCREEN[1] // 2 - 70
    assert {tuple(w[2:]) for w in windows} == {(left, top, 320, 140)}

    rows = desktop.grab(left, top, 320, 140)
    for cx, cy in [(0, 0), (319, 0), (0, 139), (319, 139), (10, 70), (310, 70)]:
        assert rows[cy][cx] == BACKGROUND, (cx, cy)
    # The green title above the white lines; below them the close icon, centred.
    title = bands(rows, lambda p: close_to(p, ACCENT, 40))
    assert len(title) == 1 and title[0][0] >= 15
    white = bands(rows, bright)
    assert len(white) == 4, white
    lines, button = white[:3], white[3]
    assert title[0][1] < lines[0][0] and lines[2][1] < button[0] and button[1] < 140
    button_row = rows[(button[0] + button[1]) // 2]
    button_x = [i for i, p in enumerate(button_row) if bright(p)]
    assert abs((button_x[0] + button_x[-1]) / 2 - 160) <= 2
    # The three lines are the snapshot's: all start at one left edge, the PID line the
    # shortest, the start time line the longest.
    extents = []
    for first, last in lines:
        xs = [i for row in rows[first:last + 1] for i, p in enumerate(row) if bright(p)]
        extents.append((min(xs), max(xs)))
    assert max(e[0] for e in extents) - min(e[0] for e in extents) <= 3 and extents[0][0] >= 20
    assert extents[1][1] < extents[0][1] < extents[2][1]
    assert str(app_pid) in wd.messages()[-1] or app_pid in wd.starts()

    shots = os.environ.get("TAVRO_TRAY_SCREENSHOTS")
    if shots:
        desktop.save(Path(shots) / "status-window.png", left, top, 320, 140)

    # The close button ends its own window only.
    desktop.click(left + 160, top + (button[0] + button[1]) // 2)
    wait_for(lambda: len(desktop.status_windows(proc.pid)) == 2, message="one window closed")
    time.sleep(0.3)
    assert len(desktop.status_windows(proc.pid)) == 2

    if shots:
        menu = desktop.open_menu(proc.pid)
        _, _, mx, my, mw, mh = menu
        x0, y0 = min(mx, x) - 8, 0
        desktop.save(Path(shots) / "tray-menu.png", x0, y0, SCREEN[0] - x0, my + mh + 8)
        desktop.xdotool("key", "Escape")

    assert proc.poll() is None
    assert not any("系統匣" in m or "圖示" in m for m in wd.messages())


def test_view_log_opens_the_newest_watchdog_log(wd, desktop, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    opened = tmp_path / "opened"
    opener = bin_dir / "xdg-open"
    # Records its argument and its PID, then stays as a slow opener would.
    opener.write_text('#!/bin/sh\nprintf "%s\\n" "$$" "$1" >> "$OPENED"\nexec sleep 30\n')
    opener.chmod(0o755)
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}", "OPENED": str(opened)}

    def openings():
        if not opened.exists():
            return []
        parts = opened.read_bytes().split(b"\n")[:-1]
        return [(int(parts[i]), parts[i + 1]) for i in range(0, len(parts), 2)]

    logs = wd.path / "logs"
    logs.mkdir()
    later_run = logs / "29990101000000_watchdog.log"  # a later start time in an older file
    later_run.write_text("")
    day_ago = time.time() - 86400
    os.utime(later_run, (day_ago, day_ago))
    (logs / "39990101000000_watchdog.log.1").write_text("")  # a backup is never a candidate
    (logs / "49990101000000_updater.log").write_text("")

    desktop.start_tray_host()
    proc = start_watchdog(wd, desktop, env=env)
    own_log = next(p for p in wd.log_files() if p != later_run)

    def barrier(count):
        """A "狀態" after a command has run once that command has: the tray runs them in order."""
        desktop.menu_command(proc.pid, STATUS)
        wait_for(lambda: len(desktop.status_windows(proc.pid)) == count, message=f"{count} status windows")

    try:
        desktop.menu_command(proc.pid, VIEW_LOG)
        wait_for(openings, message="the opener")
        assert openings()[0][1] == str(later_run).encode()
        wd.wait_record(f"使用者請求查看日誌: {later_run}")
        # The opener is still running, yet the next command is carried out at once.
        assert is_alive(openings()[0][0])
        barrier(1)

        # No logs directory, then one without a candidate: nothing opened, nothing logged.
        moved = wd.path / "logs.moved"
        logs.rename(moved)
        desktop.menu_command(proc.pid, VIEW_LOG)
        barrier(2)
        logs.mkdir()
        (logs / "x_watchdog.log.2").write_text("")
        (logs / "x_updater.log").write_text("")
        desktop.menu_command(proc.pid, VIEW_LOG)
        barrier(3)
        assert len(openings()) == 1
        own_text = (moved / own_log.name).read_text(encoding="utf-8")
        assert own_text.count("使用者請求查看日誌") == 1

        # A name that is not UTF-8 is opened as it is; its record stays valid UTF-8.
        odd = os.fsencode(str(logs)) + b"/\xff\xfe_watchdog.log"
        open(odd, "w").close()
        desktop.menu_command(proc.pid, VIEW_LOG)
        wait_for(lambda: len(openings()) == 2, message="the second opening")
        assert openings()[1][1] == odd
        wait_for(lambda: (moved / own_log.name).read_bytes().decode("utf-8").count("使用者請求查看日誌") == 2,
                 message="the record of the second opening")
        assert proc.poll() is None
    finally:
        for pid, _ in openings():
            # Only while it still is the stand-in (now "sleep 30"): an ended one's PID may
            # belong to another program by now.
            try:
                if Path(f"/proc/{pid}/cmdline").read_bytes() == b"sleep\x0030\x00":
                    os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def test_close_main_app_then_exit(wd, desktop):
    desktop.start_tray_host()
    proc = start_watchdog(wd, desktop, health_check_interval_seconds=0.5, restart_delay_seconds=2)
    first = wd.starts()[0]

    desktop.menu_command(proc.pid, CLOSE_APP)
    wd.wait_record(f"行程 {wd.app_name} 已成功終止。")
    assert not is_alive(first)
    # Inside the restart delay nothing runs, and the command says so.
    desktop.menu_command(proc.pid, CLOSE_APP)
    wd.wait_record("主程式未執行，無需關閉。")
    msgs = wd.messages()
    i = msgs.index("使用者從系統匣選單請求關閉主程式。")
    assert msgs[i + 1] == f"正在終止行程 {wd.app_name} (PID: {first})..."
    assert len(wd.starts()) == 1
    # The monitoring loop starts it again within one interval plus the delay.
    wait_for(lambda: len(wd.starts()) == 2, timeout=2.5 + 2 + 2, message="the restart")
    second = wd.starts()[1]
    wd.wait_record(f"應用程式已啟動，PID: {second}")

    desktop.menu_command(proc.pid, EXIT)
    assert proc.wait(timeout=10) == 0
    msgs = wd.messages()
    tail = msgs[msgs.index("使用者請求退出 Watchdog。"):]
    assert "Watchdog 退出，但主程式將會繼續執行。" in tail
    # The monitoring loop's own last record may come before or after the shutdown's first.
    assert tail[-1] == "Watchdog 已完全關閉。"
    assert [m for m in tail if m != "監控迴圈已停止。"][-2:] == ["Watchdog 正在關閉...", "Watchdog 已完全關閉。"]
    assert tail.index("Watchdog 退出，但主程式將會繼續執行。") < tail.index("Watchdog 正在關閉...")
    assert "監控迴圈已停止。" in tail
    assert is_lock_free(wd.path / "Tavro.lock")
    assert is_alive(second) and wd.live_pids() == [second]


def test_icon_appears_when_a_tray_host_starts_later(wd, desktop):
    proc = start_watchdog(wd, desktop)
    time.sleep(0.5)
    assert desktop.tray_icon(proc.pid) is None
    startup = list(wd.messages())

    desktop.start_tray_host()
    wid, _, x, y, w, h = wait_for(lambda: desktop.tray_icon(proc.pid), message="the late tray icon")
    desktop.click(x + w // 2, y + h // 2)
    wait_for(lambda: len(desktop.status_windows(proc.pid)) == 1, message="a status window")
    # Nothing about the missing tray was logged.
    assert wd.messages()[:len(startup)] == startup
    assert all(not m.startswith(("無法", "系統匣")) for m in wd.messages())

    # The system's exit request still ends the watchdog as the menu does.
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=10) == 0
    assert wd.messages()[-1] == "Watchdog 已完全關閉。"


def test_without_a_tray_or_a_display(wd, desktop):
    # Offscreen: no tray at all; monitoring goes on and nothing is logged about it.
    proc = start_watchdog(wd, desktop, env={"QT_QPA_PLATFORM": "offscreen"})
    first = wd.starts()[0]
    os.kill(first, signal.SIGKILL)
    wait_for(lambda: len(wd.starts()) == 2, message="the restart")
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=10) == 0
    levels = {level for level, _ in wd.records()}
    assert levels <= {"INFO", "WARNING"}
    assert [m for m in wd.messages() if m != "監控迴圈已停止。"][-2:] == ["Watchdog 正在關閉...", "Watchdog 已完全關閉。"]
    _, err = wd.output(proc)
    assert "QObject::connect" not in err and "QSystemTrayIcon" not in err

    # No display at all: status 1 and the reason in the log, the application left running.
    wd.path.joinpath(wd.app_name + ".starts").unlink()
    proc = wd.start(env={**desktop.env, "DISPLAY": "", "WAYLAND_DISPLAY": ""})
    assert proc.wait(timeout=20) == 1
    critical = [m for level, m in wd.records() if level == "CRITICAL"]
    assert len(critical) == 1 and critical[0].startswith("無法建立使用者介面: ")
    assert "display" in critical[0]
    assert all(is_alive(pid) for pid in wd.starts())


def test_a_lost_display_ends_the_watchdog_and_leaves_the_application(wd, desktop):
    desktop.start_tray_host()
    proc = start_watchdog(wd, desktop)
    wait_for(lambda: desktop.tray_icon(proc.pid), message="the tray icon")
    app_pid = wd.starts()[0]
    desktop.close()
    assert proc.wait(timeout=10) == 1
    assert is_alive(app_pid)
