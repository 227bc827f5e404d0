"""The HTTP status API of the running watchdog: exact bytes on the wire, the request table,
restarts, the request records, shutdown with requests in flight, a taken port, bad input."""

# ctest-labels: tsan

import http.client
import json
import os
import random
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import wait_for

DATE = re.compile(rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                  rb"\d{4} \d\d:\d\d:\d\d GMT")
STARTED = "HTTP API 伺服器已在 http://0.0.0.0:{} 啟動。"
SUCCESS = {"status": "success", "message": "已發送重啟信號。監控迴圈將會重新啟動主程式。"}
INFO = {"status": "info", "message": "主程式未在執行。監控迴圈將會啟動它。"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(port, data, half_close=False, timeout=10.0):
    """Sends raw bytes and returns everything the server sends until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def split_answer(raw):
    """(status line, [(name, value)] after Server and Date, body), checking the fixed part."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    assert sep, raw
    lines = head.split(b"\r\n")
    assert lines[1] == b"Server: TavroWatchdog/1.0"
    assert lines[2].startswith(b"Date: ") and DATE.fullmatch(lines[2][6:]), lines[2]
    headers = [tuple(line.decode().split(": ", 1)) for line in lines[3:]]
    return lines[0].decode(), headers, body


def pretty(document, ascii_only):
    return json.dumps(document, indent=4, ensure_ascii=ascii_only).encode()


def get_status(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/status")
    resp = conn.getresponse()
    assert resp.status == 200
    return json.loads(resp.read())


def curl_post(port, path="/restart"):
    out = subprocess.run(["curl", "-s", "-i", "-X", "POST", f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, check=True, timeout=30).stdout
    status_line, headers, body = split_answer(out)
    return status_line, headers, json.loads(body)


def threads_and_descriptors(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
    return threads, len(os.listdir(f"/proc/{pid}/fd"))


class Api:
    def __init__(self, appdir, port, proc):
        self.dir, self.port, self.proc = appdir, port, proc

    def stop(self, timeout=10):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=timeout)


def start_api(appdir, app=True, name=None, port=None, **watchdog_settings):
    name = name or appdir.app_name
    appdir.install("watchdog/watchdog")
    if app:
        appdir.install_app(name)
    port = port or free_port()
    watchdog_settings.setdefault("health_check_interval_seconds", 0.2)
    appdir.write_config({"main_app_path": name, "api_settings": {"enabled": True, "port": port},
                         "watchdog_settings": watchdog_settings})
    proc = appdir.start()
    appdir.wait_record(STARTED.format(port))
    if app:
        wait_for(appdir.starts, message="the application's first start")
    return Api(appdir, port, proc)


@pytest.fixture
def api(appdir):
    return start_api(appdir)


def test_status_bytes_document_and_records(api):
    pid = api.dir.starts()[0]
    raw = exchange(api.port, b"GET /status HTTP/1.0\r\nHost: x\r\n\r\n")
    status_line, headers, body = split_answer(raw)
    assert status_line == "HTTP/1.0 200 OK"
    assert headers == [("Content-type", "application/json")]
    doc = json.loads(body)
    assert list(doc) == ["watchdog_status", "monitored_app_name", "monitored_app_status", "monitored_app_pid",
                         "last_start_time", "startup_failure_count", "health_check_interval_seconds", "timestamp"]
    assert doc["watchdog_status"] == "running"
    assert (doc["monitored_app_name"], doc["monitored_app_status"], doc["monitored_app_pid"]) == \
        (api.dir.app_name, "running", pid)
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", doc["last_start_time"])
    assert doc["startup_failure_count"] == 0
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", doc["timestamp"])
    assert body == pretty(doc, True) and b'"health_check_interval_seconds": 0.2,' in body
    assert "HTTP - 127.0.0.1 - GET /status HTTP/1.0" in api.dir.messages()
    assert api.stop() == 0
    msgs = api.dir.messages()
    tail = msgs[msgs.index("Watchdog 正在關閉..."):]
    assert tail[-3:] == ["正在關閉 HTTP API 伺服器...", "HTTP API 伺服器已關閉。", "Watchdog 已完全關閉。"]


# (request bytes, status line, headers after Date, body or None to skip, extra record before)
TABLE = [
    (b"GET /restart HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed",
     [("Content-type", "application/json"), ("Allow", "POST")],
     pretty({"status": "error", "message": "此端點只接受 POST 請求。"}, False), None),
    (b"GET /status?full=1 HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", [], b"", None),
    (b"GET /status/ HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found", [], b"", None),
    (b"GET /caf\xe9 HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", [], b"", None),
    (b"POST /status HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.0 404 Not Found", [],
     b"Not Found. Use GET /status or POST /restart.", None),
    (b"HEAD /status HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented",
     [("Connection", "close"), ("Content-Type", "text/html;charset=utf-8"), ("Content-Length", None)], b"", 501),
    (b"PUT /status HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented",
     [("Connection", "close"), ("Content-Type", "text/html;charset=utf-8"), ("Content-Length", None)], None, 501),
    (b"get /status HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented", None, None, 501),
    (b"GARBAGE\r\n\r\n", "HTTP/1.0 400 Bad Request", None, None, 400),
    (b"GET /status HTTP/9.9\r\n\r\n", "HTTP/1.0 505 HTTP Version Not Supported", None, None, 505),
    (b"GET /status HTTP/1.0\r\n" + b"X: y\r\n" * 5000 + b"\r\n", "HTTP/1.0 431 Request Header Fields Too Large",
     None, None, 431),
]


def test_request_table_and_request_records(api):
    for request, status_line, headers, body, error in TABLE:
        raw = exchange(api.port, request)
        got_line, got_headers, got_body = split_answer(raw)
        assert got_line == status_line, request
        if headers is not None:  # a value of None: any value
            assert [n for n, _ in got_headers] == [n for n, _ in headers], request
            assert all(v is None or v == got for (_, v), (_, got) in zip(headers, got_headers)), request
        if body is not None:
            assert got_body == body, request
        if error:  # the server's own page: its length is given
            assert ("Content-Length", str(len(got_body))) in got_headers or request.startswith(b"HEAD")
    line = lambda req: req.split(b"\r\n")[0].decode("iso-8859-1")
    records = [m for m in api.dir.messages() if m.startswith("HTTP - ")]
    expected = []
    for request, _, _, _, error in TABLE:
        if error:
            expected.append(f"HTTP - 127.0.0.1 - {error}")
        expected.append(f"HTTP - 127.0.0.1 - {line(request)}")
    assert records == expected
    assert "HTTP - 127.0.0.1 - GET /café HTTP/1.0" in records
    # A client that ends its side after the request line is still answered.
    assert exchange(api.port, b"GET /status HTTP/1.0", half_close=True).startswith(b"HTTP/1.0 200 OK\r\n")


def test_status_of_an_app_that_fails_to_start_under_a_non_ascii_name(appdir):
    name = "監控-é-" + appdir.app_name
    appdir.install_app(name).chmod(0o644)  # present but not executable: every start fails
    a = start_api(appdir, app=False, name=name)
    appdir.wait_record("失敗 (第 2 次)")
    raw = exchange(a.port, b"GET /status HTTP/1.0\r\n\r\n")
    _, _, body = split_answer(raw)
    assert f'"monitored_app_name": "\\u76e3\\u63a7-\\u00e9-{appdir.app_name}",'.encode() in body
    assert all(b < 0x80 for b in body)
    doc = json.loads(body)
    assert (doc["monitored_app_name"], doc["monitored_app_status"], doc["monitored_app_pid"]) == (name, "not_running", None)
    assert doc["startup_failure_count"] >= 2 and doc["health_check_interval_seconds"] == 0.2


def test_restart_then_restart_again_then_the_loop_starts_a_new_one(appdir):
    a = start_api(appdir, restart_delay_seconds=1.5)
    first = appdir.starts()[0]
    status_line, headers, answer = curl_post(a.port)
    assert (status_line, headers, answer) == ("HTTP/1.0 200 OK", [("Content-type", "application/json")], SUCCESS)
    assert appdir.live_pids() == []
    doc = get_status(a.port)
    assert (doc["monitored_app_status"], doc["monitored_app_pid"], doc["last_start_time"]) == ("not_running", None, None)
    assert curl_post(a.port)[2] == INFO  # within the restart delay: nothing runs
    msgs = appdir.messages()
    i = msgs.index("API: 收到遠端重啟主程式的請求。")
    assert msgs[i:i + 9] == [
        "API: 收到遠端重啟主程式的請求。",
        f"正在終止行程 {appdir.app_name} (PID: {first})...",
        f"行程 {appdir.app_name} 已成功終止。",
        "API: 已成功終止主程式以進行重啟。",
        "HTTP - 127.0.0.1 - POST /restart HTTP/1.1",
        "HTTP - 127.0.0.1 - GET /status HTTP/1.1",
        "API: 收到遠端重啟主程式的請求。",
        "API: 主程式未執行，交由監控迴圈處理啟動。",
        "HTTP - 127.0.0.1 - POST /restart HTTP/1.1",
    ]
    wait_for(lambda: len(appdir.starts()) == 2, message="the loop's restart")
    doc = wait_for(lambda: (d := get_status(a.port))["monitored_app_status"] == "running" and d)
    assert doc["monitored_app_pid"] == appdir.starts()[1] != first and doc["last_start_time"] is not None


FREEZER = Path("/sys/fs/cgroup/freezer")


def test_restart_of_a_process_that_refuses_to_die(appdir):
    a = start_api(appdir)
    pid = appdir.starts()[0]
    group = FREEZER / f"tavro-api-{os.getpid()}-{time.monotonic_ns()}"
    try:
        group.mkdir()
    except OSError:
        pytest.skip("no writable cgroup freezer to hold a process that cannot be killed")
    try:
        (group / "cgroup.procs").write_text(str(pid))
        (group / "freezer.state").write_text("FROZEN")
        wait_for(lambda: (group / "freezer.state").read_text().strip() == "FROZEN")
        started = time.monotonic()
        assert curl_post(a.port)[2] == SUCCESS
        assert time.monotonic() - started >= 2.9  # the whole wait for the end ran out
        msgs = appdir.messages()
        assert any(m.startswith(f"終止行程 {appdir.app_name} 時發生錯誤: ") for m in msgs)
        assert "API: 已成功終止主程式以進行重啟。" in msgs
        appdir.wait_record(f"偵測到已存在的 '{appdir.app_name}' 程序 (PID: {pid})，將其納入監控。")
        doc = get_status(a.port)
        assert (doc["monitored_app_status"], doc["monitored_app_pid"], doc["last_start_time"]) == ("running", pid, None)
    finally:
        (group / "freezer.state").write_text("THAWED")  # the pending kill then ends it
        try:
            wait_for(lambda: pid not in appdir.live_pids(), message="the thawed process to end")
        finally:
            # The group empties once the ended process is reaped.
            wait_for(lambda: remove_group(group), message=f"{group} to be removed")


def remove_group(group):
    try:
        group.rmdir()
    except FileNotFoundError:
        pass
    except OSError:
        return False
    return True


def test_restart_after_the_exit_command_is_answered_and_the_app_stays_stopped(api):
    pid = api.dir.starts()[0]
    with socket.create_connection(("127.0.0.1", api.port), timeout=10) as s:
        s.sendall(b"POST /restart HTTP/1.0\r\n")  # the request line is in: the request is being handled
        time.sleep(0.2)
        api.proc.send_signal(signal.SIGTERM)
        api.dir.wait_record("正在關閉 HTTP API 伺服器...")
        time.sleep(0.3)
        assert api.proc.poll() is None  # held up by the request in progress
        s.sendall(b"\r\n")
        raw = b""
        while chunk := s.recv(65536):
            raw += chunk
    assert json.loads(split_answer(raw)[2]) == SUCCESS
    assert api.proc.wait(timeout=10) == 0
    msgs = api.dir.messages()
    assert msgs.index("監控迴圈已停止。") < msgs.index("API: 收到遠端重啟主程式的請求。")
    assert msgs[-3:] == ["HTTP - 127.0.0.1 - POST /restart HTTP/1.0", "HTTP API 伺服器已關閉。", "Watchdog 已完全關閉。"]
    time.sleep(0.5)
    assert pid not in api.dir.live_pids() and api.dir.live_pids() == []


def test_a_silent_client_does_not_delay_the_exit(api):
    with socket.create_connection(("127.0.0.1", api.port), timeout=10) as s:
        time.sleep(0.2)
        started = time.monotonic()
        assert api.stop() == 0
        assert time.monotonic() - started < 2
        assert s.recv(10) == b""  # closed unanswered
    assert not any(m.startswith("HTTP - ") for m in api.dir.messages())


@pytest.mark.parametrize("host", ["0.0.0.0", "127.0.0.1"])
def test_a_port_taken_by_another_listener(appdir, host):
    with socket.socket() as other:
        other.bind((host, 0))
        other.listen()
        port = other.getsockname()[1]
        appdir.install("watchdog/watchdog")
        appdir.install_app()
        appdir.write_config({"main_app_path": appdir.app_name, "api_settings": {"enabled": 1, "port": port},
                             "watchdog_settings": {"health_check_interval_seconds": 0.2}})
        proc = appdir.start()
        appdir.wait_record(f"啟動 HTTP API 伺服器失敗: bind 0.0.0.0:{port}: Address already in use")
        assert ("ERROR", f"啟動 HTTP API 伺服器失敗: bind 0.0.0.0:{port}: Address already in use") in appdir.records()
        # Monitoring goes on without the API.
        first = wait_for(appdir.starts, message="the application's start")[0]
        os.kill(first, signal.SIGKILL)
        wait_for(lambda: len(appdir.starts()) == 2, message="a restart without the API")
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    msgs = appdir.messages()
    assert "正在關閉 HTTP API 伺服器..." not in msgs and msgs[-1] == "Watchdog 已完全關閉。"
    assert not any(STARTED.format(port) == m for m in msgs)


def test_bad_input_neither_crashes_nor_leaks_and_the_exit_stays_prompt(api):
    pid = api.proc.pid
    get_status(api.port)
    base_threads, base_fds = threads_and_descriptors(pid)
    rng = random.Random(7)
    for _ in range(20):
        exchange(api.port, bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000))), half_close=True)
    assert b" 414 " in exchange(api.port, b"GET /" + b"a" * (1 << 20) + b" HTTP/1.0\r\n\r\n").split(b"\r\n")[0]
    for _ in range(20):  # clients that go before reading the answer
        s = socket.create_connection(("127.0.0.1", api.port))
        s.sendall(b"GET /status HTTP/1.0\r\n\r\n")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    trickler = socket.create_connection(("127.0.0.1", api.port))
    crowd = []
    for _ in range(2000):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", api.port))
        crowd.append(c)
    for i, byte in enumerate(b"GET /status HTTP/1.0\r\n\r\n"):
        trickler.send(bytes([byte]))
        if i % 5 == 0:  # well-formed requests keep being answered meanwhile
            assert get_status(api.port)["watchdog_status"] == "running"
        time.sleep(0.05)
    trickler.settimeout(10)
    assert trickler.recv(100).startswith(b"HTTP/1.0 200 OK")
    trickler.close()
    for c in crowd:
        c.close()
    threads, _ = threads_and_descriptors(pid)
    assert threads <= base_threads + 32  # the bound on handler threads
    wait_for(lambda: threads_and_descriptors(pid)[1] <= base_fds, timeout=15, message="descriptors to be released")
    assert get_status(api.port)["watchdog_status"] == "running"
    started = time.monotonic()
    assert api.stop() == 0
    assert time.monotonic() - started < 3
