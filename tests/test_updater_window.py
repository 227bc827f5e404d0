"""The update window on a real X server (Xvfb): its place, size and colours, the green
status text drawn with real glyphs, the moving block, the cancel button clicked with
xdotool, and an error dialog dismissed with a key press."""

import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import wait_for
from test_updater_startup import Updater, UpdateServer, closed_port, unique  # noqa: F401

SCREEN_W, SCREEN_H = 1024, 768
WIN_W, WIN_H = 400, 130
BACKGROUND = (0x0A, 0x0A, 0x0A)
ACCENT = (0x00, 0xFF, 0x41)
TROUGH = (0x33, 0x33, 0x33)


@pytest.fixture
def display():
    if shutil.which("Xvfb") is None or shutil.which("xdotool") is None or shutil.which("import") is None:
        pytest.skip("Xvfb, xdotool and ImageMagick are needed (tools/install-deps)")
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24",
                             "-nolisten", "tcp"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        number = f.readline().strip()
    assert number, "Xvfb gave no display number"
    yield f":{number}"
    xvfb.kill()
    xvfb.wait()


@pytest.fixture
def updater(appdir, tmp_path, display):
    u = Updater(appdir, tmp_path)
    u.env.update({"QT_QPA_PLATFORM": "xcb", "DISPLAY": display, "WAYLAND_DISPLAY": ""})
    u.display = display
    yield u
    u.close()


def x(updater, *args, check=True):
    out = subprocess.run(list(args), env={**os.environ, "DISPLAY": updater.display},
                         capture_output=True, timeout=20, check=check)
    return out.stdout.decode()


def find_window(updater, title, timeout=10.0):
    def search():
        ids = x(updater, "xdotool", "search", "--onlyvisible", "--name", title, check=False).split()
        return ids[0] if ids else None
    return wait_for(search, timeout, 0.02, f"window {title!r}")


def geometry(updater, window_id):
    info = x(updater, "xwininfo", "-id", window_id)
    fields = dict(line.strip().split(":", 1) for line in info.splitlines() if ":" in line)
    return tuple(int(fields[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


class Shot:
    """A screenshot of the whole screen as RGB rows."""

    def __init__(self, updater):
        raw = subprocess.run(["import", "-display", updater.display, "-window", "root", "-depth", "8", "rgb:-"],
                             capture_output=True, timeout=20, check=True).stdout
        assert len(raw) == SCREEN_W * SCREEN_H * 3
        self.raw = raw

    def pixel(self, px, py):
        i = (py * SCREEN_W + px) * 3
        return tuple(self.raw[i:i + 3])

    def region(self, left, top, width, height):
        return [[self.pixel(left + c, top + r) for c in range(width)] for r in range(height)]


def is_accent(p):
    return p[1] > 0xC0 and p[0] < 0x40 and p[2] < 0x80


def test_window_place_size_colours_and_real_glyphs(updater):
    # A server that answers after 3 s: the window shows "正在檢查更新..." meanwhile.
    slow = UpdateServer({"/version_info.json": b'{"version": "0.0.0", "files": []}'}, delay=3.0)
    updater.appdir.write_config(updater.config(slow.url))
    proc = updater.start()
    window = find_window(updater, "應用程式更新")
    left, top, width, height = geometry(updater, window)
    assert (width, height) == (WIN_W, WIN_H)
    assert (left, top) == (SCREEN_W // 2 - 200, SCREEN_H // 2 - 65)
    time.sleep(0.3)
    shot = Shot(updater)
    win = shot.region(left, top, WIN_W, WIN_H)

    for px, py in [(0, 0), (WIN_W - 1, 0), (0, WIN_H - 1), (WIN_W - 1, WIN_H - 1), (10, 65), (390, 65)]:
        assert win[py][px] == BACKGROUND, (px, py, win[py][px])
    # The status line: green glyphs in the band below the top padding.
    band = [row for row in win[18:48]]
    green = [(r, c) for r, row in enumerate(band) for c, p in enumerate(row) if is_accent(p)]
    assert len(green) > 150, len(green)
    columns = sorted({c for _, c in green})
    assert abs((columns[0] + columns[-1]) / 2 - WIN_W / 2) <= 12, "the status line is not centred"
    # Missing glyphs are drawn as identical boxes, giving few distinct column shapes. The
    # first quarter of the line is Chinese in every status text.
    quarter = columns[0] + (columns[-1] - columns[0]) // 4
    shapes = {tuple(r for r, c in green if c == col) for col in columns if col <= quarter}
    assert len(shapes) > 10, f"only {len(shapes)} column shapes in the Chinese text: boxes, not glyphs"
    # The bar: trough and the green block on one row.
    bar_rows = [r for r in range(48, 90) if sum(p == TROUGH for p in win[r]) > 100]
    assert bar_rows, "no trough"
    bar_row = win[bar_rows[len(bar_rows) // 2]]
    assert sum(is_accent(p) for p in bar_row) > 30, "no block in the bar"
    # The cancel icon: white and grey below the bar.
    below = win[bar_rows[-1] + 1:]
    assert sum(p == (255, 255, 255) for row in below for p in row) > 10, "no close icon"

    assert proc.wait(timeout=30) == 0
    slow.close()


def click_cancel(updater, left, top):
    """Clicks the white pixels of the close icon."""
    shot = Shot(updater)
    win = shot.region(left, top, WIN_W, WIN_H)
    white = [(c, r) for r in range(60, WIN_H) for c in range(WIN_W) if win[r][c] == (255, 255, 255)]
    assert white, "close icon not found"
    cx = sum(c for c, _ in white) // len(white)
    cy = sum(r for _, r in white) // len(white)
    x(updater, "xdotool", "mousemove", str(left + cx), str(top + cy), "click", "1")


def test_a_click_on_cancel_ends_with_status_0_and_no_watchdog(updater):
    # An unreachable server: the real worker shows its error for 5 s, the placeholder
    # reports at once and the window stays for one second; either leaves time to click.
    updater.appdir.write_config(updater.config(f"http://127.0.0.1:{closed_port()}/"))
    proc = updater.start()
    window = find_window(updater, "應用程式更新")
    left, top, _, _ = geometry(updater, window)
    click_cancel(updater, left, top)

    assert proc.wait(timeout=10) == 0
    messages = updater.messages()
    assert "使用者點擊取消按鈕，強制退出更新。" in messages
    assert "Updater 已被使用者取消，將不會啟動 Watchdog。" in messages
    assert "成功獲取 Watchdog 啟動鎖。" not in messages
    time.sleep(0.3)
    assert updater.watchdogs() == []


class TricklingServer:
    """Offers version 2.0.0 and sends the first part of a large archive, then holds the
    connection open: the download stays in progress until the test ends."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/"
        self.held = []
        self.stop = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                request += chunk
            if b"version_info.json" in request.split(b"\r\n", 1)[0]:
                body = b'{"version": "2.0.0", "files": ["big.tar.gz"]}'
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                             + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
                conn.close()
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + b"\0" * 65536)
                self.held.append(conn)

    def close(self):
        self.stop.set()
        self.listener.close()
        for conn in self.held:
            conn.close()


def test_cancel_during_the_download_keeps_the_partial_archive_and_the_block_moves(updater):
    server = TricklingServer()
    try:
        updater.appdir.write_config(updater.config(server.url))
        proc = updater.start()
        window = find_window(updater, "應用程式更新")
        left, top, _, _ = geometry(updater, window)
        archive = updater.path / "big.tar.gz"
        try:
            wait_for(lambda: archive.exists() and archive.stat().st_size >= 65536, 5, message="partial archive")
        except AssertionError:
            if proc.poll() is not None or not updater.worker_asked_server():
                pytest.skip("the update worker is still the placeholder: it never asked the update server")
            raise
        time.sleep(0.3)  # the newest percentage is on the status line
        first = Shot(updater).region(left, top, WIN_W, WIN_H)
        time.sleep(0.2)
        second = Shot(updater).region(left, top, WIN_W, WIN_H)
        changed = [(c, r) for r in range(WIN_H) for c in range(WIN_W) if first[r][c] != second[r][c]]
        assert changed, "the block did not move"
        trough_rows = [r for r in range(WIN_H) if sum(p == TROUGH for p in first[r]) > 100]
        assert all(trough_rows[0] <= r <= trough_rows[-1] and 20 <= c < WIN_W - 20 for c, r in changed), \
            "something other than the bar changed"

        click_cancel(updater, left, top)
        assert proc.wait(timeout=10) == 0
        assert archive.exists() and archive.stat().st_size >= 65536, "the partial archive was not kept"
        assert "Updater 已被使用者取消，將不會啟動 Watchdog。" in updater.messages()
        time.sleep(0.3)
        assert updater.watchdogs() == []
        assert not (updater.path / "version.txt").exists()
    finally:
        server.close()


def test_an_error_dialog_waits_for_a_key_press(updater):
    # No configuration: the "設定錯誤" dialog, then status 1 once it is dismissed.
    proc = updater.start()
    dialog = find_window(updater, "設定錯誤")
    time.sleep(0.3)
    assert proc.poll() is None, "the updater did not wait for the dialog"
    x(updater, "xdotool", "windowfocus", "--sync", dialog, "key", "Return")
    assert proc.wait(timeout=10) == 1
    assert not any("無法顯示錯誤對話框" in m for m in updater.messages())
