"""The rollback of a release that does not start, told through every alert channel: the
real updater installs a release that cannot start, the real watchdog gives it up, and its
alert reaches a real Alertmanager (and through it a notification), a plain JSON webhook, or
a webhook that refuses the connection, which must not hold the rollback up. The mail goes out beside it."""

import datetime
import re
import socket
import subprocess

import pytest

from conftest import ROOT, wait_for
from fleet_peers import Alertmanager, Recorder, free_port, tool
from smtp_server import PASSWORD, USER, MailServer, make_certificates
from test_update_rollback import installation, mail_text, offer, release
from test_updater_startup import Updater
from update_server import UpdateServer

HOST = socket.gethostname()
GIVEN_UP = re.compile(r"版本 2\.0\.0 在觀察期內連續啟動失敗 3 次，停止嘗試並回復到版本 1\.0\.0。最後錯誤: (.*)")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certs"))


def test_the_fleet_alertmanager_sends_the_rollback_to_a_receiver_without_resolutions():
    """docs/fleet/alertmanager.yml is valid and its route for the rollback matches the name
    the watchdog sends (amtool, offline: the receivers mail to hosts outside this machine)."""
    config = ROOT / "docs" / "fleet" / "alertmanager.yml"
    amtool = tool("amtool")
    checked = subprocess.run([amtool, "check-config", str(config)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    for labels, receiver in ((["alertname=TavroReleaseRolledBack", f"instance={HOST}"], "operations-events"),
                             (["alertname=TavroAppStartFailures", f"instance={HOST}"], "operations")):
        routed = subprocess.run([amtool, "config", "routes", "test", f"--config.file={config}",
                                 f"--verify.receivers={receiver}", *labels], capture_output=True, text=True)
        assert routed.returncode == 0, routed.stdout + routed.stderr


def utc(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


@pytest.mark.parametrize("channel", ["alertmanager", "json", "refused"])
def test_a_rolled_back_release_is_told_through_the_webhook_and_the_mail(appdir, tmp_path, certs, channel):
    server = UpdateServer()
    with MailServer(certs) as mail, Recorder() as receiver:
        am = Alertmanager(tmp_path / "alertmanager", receiver.url + "/notify") if channel == "alertmanager" else None
        u = Updater(appdir, tmp_path)
        try:
            url = {"alertmanager": am.url if am else None, "json": receiver.url + "/hook",
                   "refused": f"http://127.0.0.1:{free_port()}/hook"}[channel]
            (u.path / "version.txt").write_text("1.0.0")
            (u.path / "release.txt").write_text("release 1.0.0\n")
            u.env.update({"SSL_CERT_FILE": str(certs["ca"]), "SSL_CERT_DIR": str(certs["empty_dir"])})
            appdir.write_config(u.config(
                server.url(),
                watchdog_settings={"watchdog_app_name": u.wd, "health_check_interval_seconds": 0.2},
                update_settings={"rollback_after_failed_starts": 3, "probation_seconds": 60},
                alert_settings={
                    "enabled": True,
                    "email": {"smtp_server": "127.0.0.1", "smtp_port": mail.port, "smtp_user": USER,
                              "smtp_password": PASSWORD, "sender_name": "Kiosk",
                              "recipient_emails": ["ops@example.test"]},
                    "webhook": {"url": url, "format": "alertmanager" if channel == "alertmanager" else "json"}}))
            release_1 = installation(u.path)
            offer(server, "2.0.0", release(u.app, "2.0.0", app=b"not a program\n"))
            assert u.run()[0] == 0

            # The rollback goes through whatever the webhook does.
            wait_for(lambda: installation(u.path) == release_1 and u.apps(), 30, message="release 1 running again")
            assert (u.path / "version.txt").read_text() == "1.0.0"
            wait_for(lambda: mail.messages, 15, message="the alert mail")
            messages = appdir.messages()
            (error,) = [m.group(1) for m in map(GIVEN_UP.fullmatch, messages) if m]
            reason = f"版本 2.0.0 在觀察期內連續啟動失敗 3 次: {error}"
            assert f"\n原因: {reason}\n" in mail_text(mail.messages[0])

            if channel == "alertmanager":
                (alert,) = wait_for(lambda: am.alerts(active="true"), 10, message="the alert in Alertmanager")
                assert alert["labels"] == {"alertname": "TavroReleaseRolledBack", "instance": HOST, "app": u.app,
                                           "severity": "warning", "bad_version": "2.0.0",
                                           "previous_version": "1.0.0"}
                assert alert["annotations"]["reason"] == reason
                assert alert["annotations"]["failure_count"] == "3"
                assert "2.0.0" in alert["annotations"]["summary"] and u.app in alert["annotations"]["summary"]
                # A one-off event: it ends by itself an hour on, instead of at the resolve timeout.
                assert utc(alert["endsAt"]) - utc(alert["startsAt"]) == datetime.timedelta(hours=1)
                wait_for(lambda: receiver.documents(), 10, message="Alertmanager's notification")
                (notified,) = receiver.documents()
                assert notified["status"] == "firing"
                assert [a["labels"]["alertname"] for a in notified["alerts"]] == ["TavroReleaseRolledBack"]
            elif channel == "json":
                (document,) = receiver.documents()
                assert receiver.posts[0][0] == "/hook"
                assert list(document) == ["alert", "event", "instance", "app", "bad_version", "previous_version",
                                          "failure_count", "reason", "time"]
                assert document["alert"] == "TavroReleaseRolledBack" and document["event"] == "rollback"
                assert (document["instance"], document["app"]) == (HOST, u.app)
                assert (document["bad_version"], document["previous_version"]) == ("2.0.0", "1.0.0")
                assert (document["failure_count"], document["reason"]) == (3, reason)
                assert abs(utc(document["time"]) - datetime.datetime.now(datetime.timezone.utc)) < \
                    datetime.timedelta(minutes=2)
        finally:
            u.close()
            if am:
                am.stop()
            server.close()

    # The notices first, then the updater that restores release 1; the streak's own alert is
    # not sent besides.
    origin = re.match(r"https?://[^/]+", url).group(0)
    sending = messages.index(f"正在透過 {origin} 發送 Webhook 版本回復警報...")
    starting = next(i for i, m in enumerate(messages) if m.startswith("正在啟動 Updater 以回復版本: "))
    assert messages.index("正在透過 127.0.0.1 發送 Email 警報...") < sending < starting
    if channel == "refused":
        assert messages[sending + 1].startswith("發送 Webhook 版本回復警報失敗: cannot reach the webhook: ")
    else:
        assert messages[sending + 1] == "Webhook 版本回復警報發送成功。"
    assert not any("發送 Webhook 警報" in m for m in messages)
    assert len(mail.messages) == 1
