"""Alerts beyond the one mail: the webhook to a real Alertmanager (firing, then resolved
when the application starts again), the plain JSON webhook, the recovery mail against the
suite's SMTP server, and failures of the webhook that never stop the monitoring."""

import base64
import email
import email.policy
import re
import socket

import pytest

from conftest import AppDir, wait_for
from fleet_peers import Alertmanager, Recorder, free_port, http
from smtp_server import PASSWORD, USER, MailServer, make_certificates

AFTER = "警報已嘗試發送。無論發送成功與否，Watchdog 的監控功能將繼續運作。"
HOST = socket.gethostname()
ISO_UTC = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certs"))


def account(port):
    return {"smtp_server": "127.0.0.1", "smtp_port": port, "smtp_user": USER, "smtp_password": PASSWORD,
            "sender_name": "Tavro Watchdog", "recipient_emails": ["ops@example.test"]}


def failing_watchdog(d: AppDir, alert_settings, certs=None, interval=0.2, metrics_port=None):
    """The watchdog over an application that cannot start until mend(d) makes it
    executable."""
    d.install("watchdog/watchdog")
    app = d.install_app()
    app.chmod(0o644)
    config = {"main_app_path": d.app_name,
              "watchdog_settings": {"health_check_interval_seconds": interval},
              "alert_settings": alert_settings}
    if metrics_port:
        config["api_settings"] = {"enabled": True, "port": metrics_port, "metrics": True}
    d.write_config(config)
    env = {"SSL_CERT_FILE": str(certs["ca"]), "SSL_CERT_DIR": str(certs["empty_dir"])} if certs else None
    return d.start(env=env)


def mend(d: AppDir):
    (d.path / d.app_name).chmod(0o755)
    wait_for(d.starts, message="a successful start")


def last_error(d, count):
    return re.search(rf"失敗 \(第 {count} 次\): (.*)", d.log_text()).group(1)


def test_alertmanager_receives_the_alert_and_resolves_it(appdir, tmp_path):
    with Recorder() as receiver:
        am = Alertmanager(tmp_path / "alertmanager", receiver.url + "/notify")
        try:
            failing_watchdog(appdir, {"failure_threshold": 2,
                                      "webhook": {"url": am.url, "format": "alertmanager"}})
            appdir.wait_record(AFTER)
            (alert,) = wait_for(lambda: am.alerts(active="true"), message="the alert in Alertmanager")
            assert alert["labels"] == {"alertname": "TavroAppStartFailures", "instance": HOST,
                                       "app": appdir.app_name, "severity": "critical"}
            assert alert["annotations"]["failure_count"] == "2"
            assert alert["annotations"]["last_error"] == last_error(appdir, 2)
            assert appdir.app_name in alert["annotations"]["summary"]
            assert alert["status"]["state"] == "active"
            wait_for(lambda: [d["status"] for d in receiver.documents()] == ["firing"],
                     message="Alertmanager's firing notification")

            mend(appdir)
            wait_for(lambda: [d["status"] for d in receiver.documents()] == ["firing", "resolved"],
                     timeout=20, message="Alertmanager's resolved notification")
            resolved = receiver.documents()[1]["alerts"][0]
            assert resolved["labels"]["app"] == appdir.app_name and resolved["status"] == "resolved"
            assert am.alerts(active="true") == []
        finally:
            am.stop()
    messages = appdir.messages()
    origin = am.url
    assert messages[messages.index(f"正在透過 {origin} 發送 Webhook 警報...") + 1] == "Webhook 警報發送成功。"
    assert messages[messages.index(f"正在透過 {origin} 發送 Webhook 恢復通知...") + 1] == \
        "Webhook 恢復通知發送成功。"
    # Only one alert for the streak, as with the mail; no mail was configured, none tried.
    assert messages.count(f"正在透過 {origin} 發送 Webhook 警報...") == 1
    assert not any("Email" in m for m in messages)


def test_json_webhook_and_recovery_mail_together(appdir, certs):
    """Mail and webhook side by side; with notify_recovery the end of the streak sends a
    recovery mail (bytes checked as the alert mail's) and resolves the webhook alert."""
    port = free_port()
    with MailServer(certs) as mail, Recorder() as hook:
        failing_watchdog(appdir, {"enabled": True, "failure_threshold": 3, "notify_recovery": True,
                                  "email": account(mail.port),
                                  "webhook": {"url": hook.url + "/tavro?key=abc", "format": "json"}},
                         certs=certs, metrics_port=port)
        appdir.wait_record(AFTER)
        appdir.wait_record("失敗 (第 5 次)")
        mend(appdir)
        appdir.wait_record("Email 恢復通知發送成功。")
        wait_for(lambda: len(hook.posts) == 2, message="the resolved document")
        metrics = http("GET", f"http://127.0.0.1:{port}/metrics")[2].decode()

    # The webhook: the path and query as configured, JSON, two documents.
    assert [p for p, _, _ in hook.posts] == ["/tavro?key=abc"] * 2
    assert hook.posts[0][1]["Content-Type"] == "application/json"
    firing, resolved = hook.documents()
    assert list(firing) == ["alert", "status", "instance", "app", "failure_count", "last_error",
                            "starts_at", "ends_at"]
    assert firing["alert"] == "TavroAppStartFailures" and firing["status"] == "firing"
    assert (firing["instance"], firing["app"], firing["failure_count"]) == (HOST, appdir.app_name, 3)
    assert firing["last_error"] == last_error(appdir, 3)
    assert ISO_UTC.fullmatch(firing["starts_at"]) and firing["ends_at"] is None
    assert resolved["status"] == "resolved" and resolved["starts_at"] == firing["starts_at"]
    assert ISO_UTC.fullmatch(resolved["ends_at"]) and resolved["ends_at"] >= resolved["starts_at"]
    assert "abc" not in appdir.log_text()  # a query may hold a key: the log names the origin only

    # The mail: the alert first, then the recovery.
    assert len(mail.messages) == 2
    content = mail.messages[1][2]
    head, _, body = content.partition(b"\r\n\r\n")
    assert [h.split(b":")[0] for h in head.split(b"\r\n")] == [
        b"Content-Type", b"MIME-Version", b"Content-Transfer-Encoding", b"Subject", b"From", b"To"]
    assert head.split(b"\r\n")[:3] == [b'Content-Type: text/plain; charset="utf-8"',
                                       b"MIME-Version: 1.0", b"Content-Transfer-Encoding: base64"]
    assert re.fullmatch(rb"Subject: =\?utf-8\?b\?[A-Za-z0-9+/=]+\?=", head.split(b"\r\n")[3])
    lines = body.split(b"\r\n")
    assert lines[-1] == b"" and all(len(x) == 76 for x in lines[:-2]) and 0 < len(lines[-2]) <= 76
    text = base64.b64decode(b"".join(lines)).decode("utf-8")
    m = re.fullmatch(
        "你好,\n\nWatchdog 偵測到主程式 '" + re.escape(appdir.app_name) + r"' 已恢復運行 \(此前連續啟動失敗 (\d+) 次\)。"
        r"\n\n停止運行時長: (\d+ 秒|\d+ 分 \d+ 秒)\n恢復運行時間: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n\n- Watchdog", text)
    assert m, text
    assert int(m.group(1)) >= 5
    msg = email.message_from_bytes(content, policy=email.policy.default)
    assert msg["Subject"] == f"[Watchdog Recovery] 主程式 {appdir.app_name} 已恢復運行"
    assert msg.get_content() == text
    records = appdir.messages()
    i = records.index("正在透過 127.0.0.1 發送 Email 恢復通知...")
    assert records[i - 1].startswith("主程式已恢復運行")
    assert records[i + 1] == "Email 恢復通知發送成功。"
    # Both notices of each kind counted as sent.
    assert 'tavro_alerts_sent_total{channel="mail"} 2' in metrics
    assert 'tavro_alerts_sent_total{channel="webhook"} 2' in metrics
    assert 'tavro_alerts_failed_total{channel="webhook"} 0' in metrics


def test_no_recovery_mail_unless_asked_or_alerted(appdir, certs, tmp_path):
    """Without notify_recovery the streak's end sends no mail; with it, a streak that never
    reached the threshold sends none either."""
    other = AppDir(tmp_path / "other")
    other.path.mkdir()
    try:
        with MailServer(certs) as mail:
            failing_watchdog(appdir, {"enabled": True, "failure_threshold": 1, "email": account(mail.port)},
                             certs=certs)
            failing_watchdog(other, {"enabled": True, "failure_threshold": 50, "notify_recovery": True,
                                     "email": account(mail.port)}, certs=certs)
            appdir.wait_record(AFTER)
            other.wait_record("失敗 (第 2 次)")
            mend(appdir)
            mend(other)
            appdir.wait_record("將連續失敗計數器從")
            other.wait_record("將連續失敗計數器從")
        assert len(mail.messages) == 1
        assert not any("恢復" in m for m in appdir.messages() + other.messages())
    finally:
        other.kill_everything()


@pytest.mark.parametrize("webhook, error", [
    ({"url": "STATUS500", "format": "json"}, "the webhook answered HTTP 500"),
    ({"url": "REFUSED", "format": "alertmanager"}, "cannot reach the webhook: "),
    ({"url": "STATUS500", "format": "xml"}, "alert_settings.webhook.format must be \"alertmanager\" or \"json\""),
    ({"format": "json"}, "alert_settings.webhook.url is missing"),
    ({"url": "ftp://127.0.0.1/x", "format": "json"}, "alert_settings.webhook.url must be an http or https URL"),
])
def test_webhook_failures_are_logged_and_monitoring_goes_on(appdir, certs, webhook, error):
    with MailServer(certs) as mail, Recorder(status=500) as hook:
        refused = f"http://127.0.0.1:{free_port()}/"
        webhook = {k: {"STATUS500": hook.url, "REFUSED": refused}.get(v, v) for k, v in webhook.items()}
        failing_watchdog(appdir, {"enabled": True, "failure_threshold": 1, "email": account(mail.port),
                                  "webhook": webhook}, certs=certs)
        appdir.wait_record(AFTER)
        appdir.wait_record("失敗 (第 3 次)")
    records = appdir.records()
    failed = [(lvl, m) for lvl, m in records if m.startswith("發送 Webhook 警報失敗: ")]
    assert len(failed) == 1 and failed[0][0] == "ERROR", records
    assert failed[0][1][len("發送 Webhook 警報失敗: "):].startswith(error)
    assert len(mail.messages) == 1  # the mail went out all the same
    assert appdir.procs[0].poll() is None


def test_a_webhook_that_never_answers_ends_at_the_time_limit(appdir):
    """A peer that takes the connection and says nothing: the post gives up after 30 s,
    the failure is logged, and the monitoring loop goes on with its next round."""
    with socket.create_server(("127.0.0.1", 0)) as silent:
        port = silent.getsockname()[1]
        failing_watchdog(appdir, {"failure_threshold": 1,
                                  "webhook": {"url": f"http://127.0.0.1:{port}/", "format": "json"}})
        appdir.wait_record(AFTER, timeout=60)
        conn, _ = silent.accept()
        conn.close()
    records = appdir.messages()
    assert "發送 Webhook 警報失敗: the time limit of the webhook ran out (30 s)" in records
    sending = records.index(f"正在透過 http://127.0.0.1:{port} 發送 Webhook 警報...")
    assert records[sending + 1].startswith("發送 Webhook 警報失敗")
    appdir.wait_record("失敗 (第 2 次)")
