"""The failure alert mail, end to end: the real watchdog with an application that cannot
start sends its alert to a real SMTP server on 127.0.0.1 (aiosmtpd with STARTTLS and AUTH,
certificates made for the test). Every case checks what the server saw, what the log
says between the two warnings around the sending, and that the password is nowhere in
the log."""

import base64
import email
import email.policy
import hmac
import os
import re
import signal
import socket

import pytest

from conftest import AppDir, wait_for
from smtp_server import (PASSWORD, USER, MailServer, RawServer, endless_reply, enormous_line,
                         make_certificates, silent, text_after_starttls, tls_first, trickle)

BEFORE = "啟動失敗次數 ({n}) 已達到閾值 ({n})，準備發送警報。"
AFTER = "警報已嘗試發送。無論發送成功與否，Watchdog 的監控功能將繼續運作。"
SENDING = "正在透過 127.0.0.1 發送 Email 警報..."
SENT = "Email 警報發送成功。"
FAILED = "發送 Email 警報失敗: "
EHLO = re.compile(r"EHLO (\S+\.\S+|\[\d+\.\d+\.\d+\.\d+\])$")
SECRETS = [PASSWORD, base64.b64encode(PASSWORD.encode()).decode(),
           base64.b64encode(f"\0{USER}\0{PASSWORD}".encode()).decode()]


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certs"))


def account(port, **changes):
    """alert_settings.email for a server on 127.0.0.1; a change to None drops the key."""
    settings = {"smtp_server": "127.0.0.1", "smtp_port": port, "smtp_user": USER,
                "smtp_password": PASSWORD, "sender_name": "Tavro Watchdog",
                "recipient_emails": ["ops@example.test"]}
    settings.update(changes)
    return {k: v for k, v in settings.items() if v is not None}


def start_failing_watchdog(d: AppDir, certs, alert_settings, interval=3600):
    """The watchdog over an application file that cannot be executed."""
    d.install("watchdog/watchdog")
    app = d.path / d.app_name
    app.write_bytes(b"not a program\n")
    app.chmod(0o644)
    d.write_config({"main_app_path": d.app_name,
                    "watchdog_settings": {"health_check_interval_seconds": interval},
                    "alert_settings": alert_settings})
    return d.start(env={"SSL_CERT_FILE": str(certs["ca"]), "SSL_CERT_DIR": str(certs["empty_dir"])})


def records_around_alert(d: AppDir, n=1, streak=1):
    """The records between the two warnings around the `streak`-th alert."""
    records = d.records()
    before = [i for i, (_, m) in enumerate(records) if m == BEFORE.format(n=n)][streak - 1]
    after = [i for i, (_, m) in enumerate(records) if m == AFTER][streak - 1]
    assert records[before][0] == "WARNING" and records[after][0] == "WARNING"
    assert after > before
    text = d.log_text()
    for secret in SECRETS:
        assert secret not in text
    return records[before + 1:after]


def alert(d, certs, email_settings, timeout=15, **alert_extra):
    start_failing_watchdog(d, certs, {"enabled": True, "failure_threshold": 1,
                                      "email": email_settings, **alert_extra})
    d.wait_record(AFTER, timeout=timeout)
    return records_around_alert(d)


def failure_of(records):
    """The one ERROR record of a failed sending, its description."""
    assert [lvl for lvl, _ in records].count("ERROR") == 1
    assert SENT not in [m for _, m in records]
    (message,) = [m for lvl, m in records if lvl == "ERROR"]
    assert message.startswith(FAILED)
    return message[len(FAILED):]


def start_error(d):
    """The description of the application's start failure, as the mail repeats it."""
    m = re.search(r"失敗 \(第 1 次\): (.*)", d.log_text())
    return m.group(1)


def check_message(d, server, recipients, sender_name="Tavro Watchdog"):
    (mail_from, rcpt_tos, content, options), = server.messages
    assert mail_from == USER and rcpt_tos == recipients
    head, _, body = content.partition(b"\r\n\r\n")
    assert head.split(b"\r\n")[:3] == [b'Content-Type: text/plain; charset="utf-8"',
                                       b"MIME-Version: 1.0", b"Content-Transfer-Encoding: base64"]
    assert [h.split(b":")[0] for h in head.split(b"\r\n")] == [
        b"Content-Type", b"MIME-Version", b"Content-Transfer-Encoding", b"Subject", b"From", b"To"]
    assert re.fullmatch(rb"Subject: =\?utf-8\?b\?[A-Za-z0-9+/=]+\?=", head.split(b"\r\n")[3])
    lines = body.split(b"\r\n")
    assert lines[-1] == b"" and all(len(x) == 76 for x in lines[:-2]) and 0 < len(lines[-2]) <= 76
    text = base64.b64decode(b"".join(lines)).decode("utf-8")
    app = d.app_name
    m = re.fullmatch(
        "你好,\n\nWatchdog 偵測到主程式 '" + re.escape(app) + "' 已連續嘗試啟動 1 次失敗。\n\n"
        r"最後一次失敗時間: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n最後一次錯誤訊息: (.*)\n\n"
        "請檢查主機狀態。\n\n- Watchdog", text)
    assert m and m.group(1) == start_error(d)
    # A standard MIME parser reads the same.
    msg = email.message_from_bytes(content, policy=email.policy.default)
    assert msg["Subject"] == f"[Watchdog Alert] 主程式 {app} 連續啟動失敗"
    (sender,) = msg["From"].addresses
    assert (sender.display_name, sender.addr_spec) == (sender_name, USER)
    assert [a.addr_spec for a in msg["To"].addresses] == recipients
    assert msg.get_content() == text
    return content


def expected_commands(login, recipients, size):
    name = None
    return [name, "STARTTLS", name, *login, f"MAIL FROM:<{USER}> SIZE={size}",
            *[f"RCPT TO:<{r}>" for r in recipients], "DATA", "QUIT"]


def assert_commands(server, expected):
    got = server.commands()
    assert len(got) == len(expected), got
    assert EHLO.match(got[0]) and got[2] == got[0]
    assert [g for g, e in zip(got, expected) if e is not None] == [e for e in expected if e is not None]


def b64(text):
    return base64.b64encode(text.encode()).decode()


CRAM_CHALLENGE = b"<1896.697170952@mail.test>"
CRAM = ["AUTH CRAM-MD5",
        b64(USER + " " + hmac.new(PASSWORD.encode(), CRAM_CHALLENGE, "md5").hexdigest())]
PLAIN = ["AUTH PLAIN " + b64(f"\0{USER}\0{PASSWORD}")]
LOGIN = ["AUTH LOGIN", b64(USER), b64(PASSWORD)]


@pytest.mark.parametrize("recipients", [["ops@example.test"], ["ops@example.test", "boss@example.test"]])
def test_alert_is_sent_through_starttls_with_login(appdir, certs, recipients):
    with MailServer(certs) as server:
        records = alert(appdir, certs, account(server.port, recipient_emails=recipients))
    assert records == [("INFO", SENDING), ("INFO", SENT)]
    content = check_message(appdir, server, recipients)
    assert b"To: " + ", ".join(recipients).encode() + b"\r\n" in content
    assert b"From: Tavro Watchdog <alert@example.test>\r\n" in content
    assert_commands(server, expected_commands(CRAM, recipients, len(content)))
    assert server.server_lines[-1].startswith("221")


@pytest.mark.parametrize("offered, refused, login, tried, keyword", [
    (["PLAIN"], [], PLAIN, [("PLAIN", True)], "AUTH "),
    (["LOGIN"], [], LOGIN, [("LOGIN", True)], "AUTH "),
    (["LOGIN"], [], LOGIN, [("LOGIN", True)], "AUTH="),
    # Offered in any order, the client prefers CRAM-MD5, then PLAIN, then LOGIN, and goes
    # on with the next one when a mechanism is refused.
    (["LOGIN", "PLAIN", "CRAM-MD5"], ["CRAM-MD5"], CRAM + PLAIN, [("CRAM-MD5", False), ("PLAIN", True)],
     "AUTH "),
    (["LOGIN", "PLAIN", "CRAM-MD5"], ["CRAM-MD5", "PLAIN"], CRAM + PLAIN + LOGIN,
     [("CRAM-MD5", False), ("PLAIN", False), ("LOGIN", True)], "AUTH "),
])
def test_login_mechanisms_and_fallback(appdir, certs, offered, refused, login, tried, keyword):
    with MailServer(certs, mechanisms=offered, refused_mechanisms=refused, echo_password=True,
                    auth_keyword=keyword) as server:
        records = alert(appdir, certs, account(server.port))
    assert records == [("INFO", SENDING), ("INFO", SENT)]
    assert server.logins == tried
    content = check_message(appdir, server, ["ops@example.test"])
    assert_commands(server, expected_commands(login, ["ops@example.test"], len(content)))


def test_every_mechanism_refused_fails_without_the_password(appdir, certs):
    with MailServer(certs, refused_mechanisms=["CRAM-MD5", "PLAIN", "LOGIN"], echo_password=True) as server:
        error = failure_of(alert(appdir, certs, account(server.port)))
    assert error == "the mail server refused the login (CRAM-MD5 535, PLAIN 535, LOGIN 535)"
    assert server.messages == [] and server.commands()[-1] == "QUIT"
    assert not any(c.startswith("MAIL") for c in server.commands())
    # The refusals that quoted the password reached the client, not the log.
    assert sum(PASSWORD in line for line in server.server_lines) == 3


@pytest.mark.parametrize("server_options, commands, error", [
    ({"offer_starttls": False}, ["EHLO", "QUIT"],
     "the mail server does not offer STARTTLS; the mail is not sent without TLS"),
    ({"refuse_ehlo": True}, ["EHLO", "HELO", "QUIT"],
     "the mail server does not offer STARTTLS; the mail is not sent without TLS"),
    ({"cert": "other"}, ["EHLO", "STARTTLS"],
     "the mail server's certificate was not accepted: IP address mismatch"),
    ({"cert": "self"}, ["EHLO", "STARTTLS"],
     "the mail server's certificate was not accepted: self-signed certificate"),
    ({"mechanisms": []}, ["EHLO", "STARTTLS", "EHLO", "QUIT"], "the mail server offers no login"),
    ({"mechanisms": ["XOAUTH2"]}, ["EHLO", "STARTTLS", "EHLO", "QUIT"],
     "the mail server offers no login this client knows (AUTH XOAUTH2)"),
    ({"refused_recipients": ["ops@example.test", "boss@example.test"], "echo_password": True},
     ["EHLO", "STARTTLS", "EHLO", "AUTH", None, "MAIL", "RCPT", "RCPT", "QUIT"],
     "the mail server refused every recipient (ops@example.test: 550 5.1.1 <ops@example.test> unknown "
     "here (*** *** ***); boss@example.test: 550 5.1.1 <boss@example.test> unknown here (*** *** ***))"),
    ({"quit_reply": "250 2.0.0 not quite"}, ["EHLO", "STARTTLS", "EHLO", "AUTH", None, "MAIL", "RCPT",
                                              "RCPT", "DATA", "QUIT"],
     "the mail server answered QUIT with 250 2.0.0 not quite"),
])
def test_refusals_fail_the_sending(appdir, certs, server_options, commands, error):
    with MailServer(certs, **server_options) as server:
        records = alert(appdir, certs, account(server.port, recipient_emails=[
            "ops@example.test", "boss@example.test"]))
    assert records[0] == ("INFO", SENDING)
    assert failure_of(records) == error
    got = [c.split(" ")[0].split(":")[0] if e is not None else None for c, e in zip(server.commands(), commands)]
    assert len(server.commands()) == len(commands) and got == commands, server.commands()
    if "quit_reply" in server_options:
        assert len(server.messages) == 1  # taken, but the exchange did not end well
    else:
        assert server.messages == []


def localhost_is_only_127_0_0_1():
    return {a[4][0] for a in socket.getaddrinfo("localhost", 25, type=socket.SOCK_STREAM)} == {"127.0.0.1"}


@pytest.mark.skipif(not localhost_is_only_127_0_0_1(), reason="localhost resolves to more than 127.0.0.1")
@pytest.mark.parametrize("cert, error", [("good", None), ("other", "hostname mismatch")])
def test_server_named_by_host_name_is_checked_against_dns_names(appdir, certs, cert, error):
    with MailServer(certs, cert=cert) as server:
        records = alert(appdir, certs, account(server.port, smtp_server="localhost"))
    assert records[0] == ("INFO", "正在透過 localhost 發送 Email 警報...")
    if error is None:
        assert records[1:] == [("INFO", SENT)]
    else:
        assert failure_of(records) == "the mail server's certificate was not accepted: " + error


def test_a_partly_refused_mail_still_goes_to_the_others(appdir, certs):
    with MailServer(certs, refused_recipients=["gone@example.test"]) as server:
        records = alert(appdir, certs, account(server.port, recipient_emails=[
            "gone@example.test", "ops@example.test"]))
    assert records == [("INFO", SENDING), ("INFO", SENT)]
    assert server.messages[0][1] == ["ops@example.test"]


def test_empty_recipient_list_fails_after_the_sender(appdir, certs):
    with MailServer(certs) as server:
        error = failure_of(alert(appdir, certs, account(server.port, recipient_emails=[])))
    assert error == "the mail has no recipients"
    assert [c.split(":")[0] for c in server.commands()[-2:]] == ["MAIL FROM", "QUIT"]


def test_unreachable_server_fails_and_monitoring_goes_on(appdir, certs):
    with socket.create_server(("127.0.0.1", 0)) as s:
        port = s.getsockname()[1]  # closed again below: nothing listens there
    start_failing_watchdog(appdir, certs, {"enabled": True, "failure_threshold": 1,
                                           "email": account(port)}, interval=0.2)
    appdir.wait_record("失敗 (第 3 次)")
    records = records_around_alert(appdir)
    assert failure_of(records) == "cannot connect to the mail server: Connection refused"
    # The failure is logged with details: lines that are no records follow it.
    text = appdir.log_text()
    after = text[text.index(FAILED):].split("\n")
    assert not re.match(r"\d{4}-", after[1]) and after[-2 if after[-1] == "" else -1]
    assert appdir.messages().count(AFTER) == 1


def test_bad_replies_are_cut_off(appdir, certs, tmp_path):
    """A greeting that never ends and one line of a megabyte fail the sending at once."""
    second = AppDir(tmp_path / "second")
    second.path.mkdir()
    try:
        with RawServer(endless_reply) as endless, RawServer(enormous_line) as enormous:
            start_failing_watchdog(appdir, certs, {"enabled": True, "failure_threshold": 1,
                                                   "email": account(endless.port)})
            start_failing_watchdog(second, certs, {"enabled": True, "failure_threshold": 1,
                                                   "email": account(enormous.port)})
            appdir.wait_record(AFTER, timeout=15)
            second.wait_record(AFTER, timeout=15)
        assert failure_of(records_around_alert(appdir)) == \
            "the mail server's reply has more than 128 lines"
        assert failure_of(records_around_alert(second)) == \
            "the mail server sent a reply line longer than 4096 bytes"
    finally:
        second.kill_everything()


def test_slow_servers_end_at_the_time_limit(appdir, certs, tmp_path):
    """A server that never greets, a port that expects TLS from the first byte and a
    greeting that trickles in a byte at a time: each ends with the ERROR record when the
    one time limit of the exchange runs out (they run side by side to share the wait)."""
    others = [AppDir(tmp_path / name) for name in ("tls", "trickle")]
    for d in others:
        d.path.mkdir()
    dirs = [appdir, *others]
    try:
        with RawServer(silent) as quiet, RawServer(tls_first(certs)) as tls, RawServer(trickle) as slow:
            servers = [quiet, tls, slow]
            for d, server in zip(dirs, servers):
                start_failing_watchdog(d, certs, {"enabled": True, "failure_threshold": 1,
                                                  "email": account(server.port)})
            for d in dirs:
                d.wait_record(AFTER, timeout=60)
            assert [s.connections for s in servers] == [1, 1, 1]
        for d in dirs:
            assert failure_of(records_around_alert(d)) == \
                "the time limit of the mail exchange ran out while waiting for the greeting"
    finally:
        for d in others:
            d.kill_everything()


def test_text_sent_before_the_tls_handshake_is_refused(appdir, certs):
    with RawServer(text_after_starttls) as server:
        error = failure_of(alert(appdir, certs, account(server.port)))
    assert error == "the mail server sent data after its STARTTLS reply, before the TLS handshake"


@pytest.mark.parametrize("alert_settings", [
    {"enabled": False, "email": "ACCOUNT"},
    {"enabled": True},
    {"enabled": True, "email": {}},
    {"enabled": True, "email": None},
])
def test_alert_switched_off_is_silent(appdir, certs, alert_settings):
    with MailServer(certs) as server:
        settings = dict(alert_settings, failure_threshold=1)
        if settings.get("email") == "ACCOUNT":
            settings["email"] = account(server.port)
        start_failing_watchdog(appdir, certs, settings)
        appdir.wait_record(AFTER)
    assert records_around_alert(appdir) == []
    assert server.client_bytes == b""


@pytest.mark.parametrize("change, sending_logged, error", [
    ({"sender_name": None}, False, "alert_settings.email.sender_name is missing"),
    ({"smtp_user": None}, False, "alert_settings.email.smtp_user is missing"),
    ({"recipient_emails": None}, False, "alert_settings.email.recipient_emails is missing"),
    ({"recipient_emails": "ops@example.test"}, False, "alert_settings.email.recipient_emails is not a list"),
    ({"smtp_server": None}, False, "alert_settings.email.smtp_server is missing"),
    ({"smtp_port": None}, True, "alert_settings.email.smtp_port is missing"),
    ({"smtp_port": "25"}, True, "alert_settings.email.smtp_port is not a port number (1 to 65535)"),
    ({"smtp_password": None}, True, "alert_settings.email.smtp_password is missing"),
    ({"recipient_emails": ["ops@example.test", "wörks@example.test"]}, True,
     "recipient 2 holds a character outside ASCII"),
    ({"recipient_emails": ["ops@example.test\r\nRCPT TO:<evil@example.test>"]}, True,
     "recipient 1 holds a line break or another control character"),
    ({"smtp_user": "wächter@example.test"}, True, "the login name holds a character outside ASCII"),
    ({"smtp_password": "pässwort"}, True, "the password holds a character outside ASCII"),
])
def test_bad_settings_fail_the_sending_not_the_watchdog(appdir, certs, change, sending_logged, error):
    with MailServer(certs) as server:
        records = alert(appdir, certs, account(server.port, **change))
    assert (records[0] == ("INFO", SENDING)) == sending_logged
    assert failure_of(records) == error
    assert server.client_bytes == b""
    assert "pässwort" not in appdir.log_text()
    assert appdir.procs[0].poll() is None  # the watchdog runs on


def test_chinese_sender_name_is_an_encoded_word(appdir, certs):
    name = "監控中心 Watchdog"
    with MailServer(certs) as server:
        records = alert(appdir, certs, account(server.port, sender_name=name))
    assert records == [("INFO", SENDING), ("INFO", SENT)]
    content = check_message(appdir, server, ["ops@example.test"], sender_name=name)
    word = base64.b64encode(name.encode()).decode()
    assert f"From: =?utf-8?b?{word}?= <{USER}>\r\n".encode() in content


def test_one_mail_per_failure_streak(appdir, certs):
    """Threshold 2: the second failed start sends the one mail of the streak, later
    failures send none, and after a successful start the next streak mails again."""
    with MailServer(certs) as server:
        appdir.install("watchdog/watchdog")
        app = appdir.install_app()
        app.chmod(0o644)
        appdir.write_config({"main_app_path": appdir.app_name,
                             "watchdog_settings": {"health_check_interval_seconds": 0.2},
                             "alert_settings": {"enabled": True, "failure_threshold": 2,
                                                "email": account(server.port)}})
        appdir.start(env={"SSL_CERT_FILE": str(certs["ca"]), "SSL_CERT_DIR": str(certs["empty_dir"])})
        appdir.wait_record("失敗 (第 4 次)")
        assert len(server.messages) == 1
        records = appdir.records()
        i = records.index(("WARNING", BEFORE.format(n=2)))
        assert re.match(r"啟動應用程式 '.*' 失敗 \(第 2 次\): ", records[i - 1][1])
        assert records[i + 1:i + 4] == [("INFO", SENDING), ("INFO", SENT), ("WARNING", AFTER)]

        app.chmod(0o755)
        wait_for(lambda: appdir.live_pids(), message="a successful start")
        appdir.wait_record("應用程式啟動成功，將連續失敗計數器從")
        app.chmod(0o644)
        os.kill(appdir.live_pids()[0], signal.SIGKILL)
        appdir.wait_record(AFTER, count=2)
        assert len(server.messages) == 2
        assert records_around_alert(appdir, n=2, streak=2) == [("INFO", SENDING), ("INFO", SENT)]
        assert appdir.messages().count(BEFORE.format(n=2)) == 2
