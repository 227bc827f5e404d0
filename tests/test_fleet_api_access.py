"""Who may use the status API: the bearer token on every endpoint, the listening address,
and the limit on restarts per minute. Raw sockets, so that every byte is what a client
sends (also what an adversary sends)."""

# ctest-labels: tsan

import json
import re
import socket

import pytest

from conftest import wait_for
from fleet_peers import start_watchdog

TOKEN = "k7Qp-2vX9_wL4mZt"
UNAUTHORIZED_HEAD = re.compile(
    rb"HTTP/1\.0 401 Unauthorized\r\nServer: TavroWatchdog/1\.0\r\nDate: [^\r]+\r\n"
    rb"(?:[^\r]+\r\n)*WWW-Authenticate: Bearer\r\n")


def exchange(host, port, data, timeout=10.0):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.settimeout(timeout)
        s.connect((host, port))
        s.sendall(data)
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


def status_of(raw):
    return int(raw.split(b" ", 2)[1])


def request(method, path, authorization=None):
    head = f"{method} {path} HTTP/1.0\r\nHost: kiosk\r\n".encode()
    if authorization is not None:
        head += b"Authorization: " + authorization + b"\r\n"
    return head + b"\r\n"


ENDPOINTS = [  # (method, path, status with the right token)
    ("GET", "/status", 200),
    ("GET", "/metrics", 200),
    ("GET", "/restart", 405),
    ("GET", "/nothing", 404),
    ("POST", "/nothing", 404),
    ("POST", "/restart", 200),
    ("PUT", "/status", 501),
    ("HEAD", "/status", 501),
]
WRONG = [
    None,                                       # no header at all
    b"",                                        # an empty one
    b"Bearer",                                  # the scheme alone
    b"Bearer ",
    b"Bearer wrong",
    b"Bearer " + TOKEN[:-1].encode(),           # one character short
    b"Bearer " + TOKEN.encode() + b"x",         # one character long
    b"Bearer " + TOKEN.upper().encode(),
    b"Basic " + TOKEN.encode(),                 # another scheme
    TOKEN.encode(),                             # no scheme
    b"Bearer " + TOKEN.encode() + b" extra",
]
RIGHT = [
    b"Bearer " + TOKEN.encode(),
    b"bearer " + TOKEN.encode(),                # the scheme's case does not matter
    b"Bearer   " + TOKEN.encode() + b"  ",      # nor blanks around the token
]


@pytest.fixture
def guarded(appdir):
    start_watchdog(appdir, api={"metrics": True, "token": TOKEN, "bind": "127.0.0.1"})
    return appdir


def test_every_endpoint_needs_the_token(guarded):
    d = guarded
    for method, path, status in ENDPOINTS:
        for authorization in WRONG:
            raw = exchange("127.0.0.1", d.api_port, request(method, path, authorization))
            assert UNAUTHORIZED_HEAD.match(raw), (method, path, authorization, raw)
            if method != "HEAD":
                assert raw.split(b"\r\n\r\n", 1)[1] != b""
        for authorization in RIGHT:
            raw = exchange("127.0.0.1", d.api_port, request(method, path, authorization))
            assert status_of(raw) == status, (method, path, authorization, raw)
    # The header name is read without regard to case, and a second Authorization header
    # is refused rather than guessed at.
    raw = exchange("127.0.0.1", d.api_port,
                   b"GET /status HTTP/1.0\r\naUTHORIZATION: Bearer " + TOKEN.encode() + b"\r\n\r\n")
    assert status_of(raw) == 200
    raw = exchange("127.0.0.1", d.api_port,
                   b"GET /status HTTP/1.0\r\nAuthorization: Bearer " + TOKEN.encode() +
                   b"\r\nAuthorization: Bearer wrong\r\n\r\n")
    assert status_of(raw) == 401
    # Refusals are logged as the server's own error answers are: a record ending in the
    # status, then the request record. The token never reaches the log.
    records = d.messages()
    i = records.index("HTTP - 127.0.0.1 - 401")
    assert records[i + 1] == "HTTP - 127.0.0.1 - GET /status HTTP/1.0"
    assert records.count("HTTP - 127.0.0.1 - 401") == len(ENDPOINTS) * len(WRONG) + 1
    assert TOKEN not in d.log_text() and TOKEN.upper() not in d.log_text()
    # A refused POST /restart never reached the restart.
    assert records.count("API: 收到遠端重啟主程式的請求。") == len(RIGHT)


def running_pid(d, auth=None):
    raw = exchange("127.0.0.1", d.api_port, request("GET", "/status", auth))
    doc = json.loads(raw.partition(b"\r\n\r\n")[2])
    return doc["monitored_app_pid"] if doc["monitored_app_status"] == "running" else None


def test_restarts_beyond_the_rate_answer_429_and_kill_nothing(appdir):
    start_watchdog(appdir, api={"max_restarts_per_minute": 2, "token": TOKEN})
    auth = b"Bearer " + TOKEN.encode()
    answers = []
    for n in range(2, 5):
        wait_for(lambda: running_pid(appdir, auth), message="the application running")
        answers.append(exchange("127.0.0.1", appdir.api_port, request("POST", "/restart", auth)))
        if n < 4:
            wait_for(lambda: len(appdir.starts()) == n, message="the restart")
    answers += [exchange("127.0.0.1", appdir.api_port, request("POST", "/restart", auth)) for _ in range(2)]
    assert [status_of(a) for a in answers] == [200, 200, 429, 429, 429]
    assert all(b'"status": "success"' in a for a in answers[:2])
    head, _, body = answers[2].partition(b"\r\n\r\n")
    retry = re.search(rb"\r\nRetry-After: (\d+)\r\n", head + b"\r\n")
    assert retry and 1 <= int(retry.group(1)) <= 60
    assert json.loads(body) == {"status": "error",
                                "message": f"重啟請求過於頻繁，請於 {retry.group(1).decode()} 秒後再試。"}
    # Without a token a 401 comes first and does not use up the rate.
    assert status_of(exchange("127.0.0.1", appdir.api_port, request("POST", "/restart"))) == 401
    # The status is not limited, and the application the refusals left alone runs on.
    pid = running_pid(appdir, auth)
    assert pid == appdir.starts()[-1] and len(appdir.starts()) == 3
    assert appdir.messages().count("API: 重啟請求過於頻繁 (每分鐘最多 2 次)，已拒絕。") == 3


def test_without_the_new_settings_nothing_is_asked(appdir):
    start_watchdog(appdir)
    for _ in range(4):
        assert status_of(exchange("127.0.0.1", appdir.api_port, request("POST", "/restart"))) == 200
    assert status_of(exchange("127.0.0.1", appdir.api_port, request("GET", "/status", b"Bearer x"))) == 200
