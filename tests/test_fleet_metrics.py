"""GET /metrics of the running watchdog: the exposition format as promtool reads it, the
counters moving with what happens to the application, and a real Prometheus scraping
several watchdogs with a bearer token. Also the fleet's alert rules and scrape
configuration in docs/fleet, checked and unit-tested with promtool."""

# ctest-labels: tsan

import json
import os
import re
import shutil
import signal
import subprocess
import urllib.parse

from conftest import ROOT, AppDir, wait_for
from fleet_peers import Prometheus, free_port, http, start_watchdog, tool

DOCS = ROOT / "docs" / "fleet"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
SAMPLE = re.compile(r'^([a-z_]+)(?:\{(.*)\})? (\S+)$')
TOKEN = "fleet-token-Zq8w"


def scrape(d, token=None):
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    return http("GET", f"http://127.0.0.1:{d.api_port}/metrics", headers)


def samples(text):
    """{(name, labels text): value} of every sample line."""
    out = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        name, labels, value = SAMPLE.match(line).groups()
        out[(name, labels or "")] = float(value)
    return out


def monitored_pid(d, token=None):
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    status, _, body = http("GET", f"http://127.0.0.1:{d.api_port}/status", headers)
    return json.loads(body)["monitored_app_pid"] if status == 200 else None


def dashboard_queries():
    """Every PromQL query of the Grafana dashboard, its variables given the value "All"."""
    dashboard = json.loads((DOCS / "grafana-dashboard.json").read_text())
    queries = [t["expr"] for panel in dashboard["panels"] for t in panel.get("targets", [])]
    assert queries
    return [q.replace("$site", ".*") for q in queries]


def promtool_check(text):
    result = subprocess.run([tool("promtool"), "check", "metrics"], input=text.encode(),
                            capture_output=True, timeout=30)
    return result.returncode, (result.stdout + result.stderr).decode()


def test_metrics_are_off_unless_switched_on(appdir):
    start_watchdog(appdir)
    status, _, body = scrape(appdir)
    assert (status, body) == (404, b"")


def test_metrics_document_passes_promtool_and_follows_the_application(appdir):
    # A version text that needs every escape of a label value.
    (appdir.path / "version.txt").write_text('2.4.0 "rc\\1"\n')
    start_watchdog(appdir, api={"metrics": True})
    wait_for(lambda: samples(scrape(appdir)[2].decode())[("tavro_app_running", "")] == 1)
    status, headers, body = scrape(appdir)
    assert status == 200
    assert ("Content-Type", CONTENT_TYPE) in headers or ("Content-type", CONTENT_TYPE) in headers
    text = body.decode()
    code, report = promtool_check(text)
    assert code == 0 and report.strip() == "", report
    names = re.findall(r"^# TYPE (\S+) (\S+)$", text, re.M)
    assert names == [
        ("tavro_app_running", "gauge"), ("tavro_app_starts_total", "counter"),
        ("tavro_app_failed_starts_total", "counter"), ("tavro_app_restarts_total", "counter"),
        ("tavro_app_consecutive_failures", "gauge"), ("tavro_app_last_start_timestamp_seconds", "gauge"),
        ("tavro_alerts_sent_total", "counter"), ("tavro_alerts_failed_total", "counter"),
        ("tavro_installed_version_info", "gauge"), ("tavro_watchdog_start_timestamp_seconds", "gauge")]
    assert len(re.findall(r"^# HELP ", text, re.M)) == len(names)
    s = samples(text)
    assert s[("tavro_app_running", "")] == 1
    assert s[("tavro_app_starts_total", "")] == 1
    assert s[("tavro_installed_version_info", r'version="2.4.0 \"rc\\1\""')] == 1
    assert {labels for name, labels in s if name == "tavro_app_restarts_total"} == {
        f'reason="{r}"' for r in ("exited", "api", "tray", "hung", "crash_loop")}
    started = s[("tavro_app_last_start_timestamp_seconds", "")]
    assert s[("tavro_watchdog_start_timestamp_seconds", "")] <= started

    # A kill: the loop starts it again, counted as an exit; a POST /restart counts as api.
    assert monitored_pid(appdir) == appdir.starts()[0]
    os.kill(appdir.starts()[0], signal.SIGKILL)
    wait_for(lambda: len(appdir.starts()) == 2, message="the restart after a kill")
    wait_for(lambda: samples(scrape(appdir)[2].decode())[("tavro_app_running", "")] == 1)
    status, _, answer = http("POST", f"http://127.0.0.1:{appdir.api_port}/restart")
    assert status == 200 and b'"success"' in answer
    wait_for(lambda: len(appdir.starts()) == 3, message="the restart after POST /restart")
    wait_for(lambda: samples(scrape(appdir)[2].decode())[("tavro_app_running", "")] == 1)
    s = samples(scrape(appdir)[2].decode())
    assert s[("tavro_app_starts_total", "")] == 3
    assert s[("tavro_app_restarts_total", 'reason="exited"')] == 1
    assert s[("tavro_app_restarts_total", 'reason="api"')] == 1
    assert s[("tavro_app_last_start_timestamp_seconds", "")] > started


def test_failed_starts_and_a_missing_version(appdir):
    """An application that cannot start: failures counted, not running; without
    version.txt the version metric has no sample and the document still passes."""
    start_watchdog(appdir, api={"metrics": True}, app=False)
    app = appdir.path / appdir.app_name
    app.write_bytes(b"not a program\n")
    app.chmod(0o644)
    appdir.wait_record("失敗 (第 3 次)")
    text = scrape(appdir)[2].decode()
    assert promtool_check(text)[0] == 0
    s = samples(text)
    assert s[("tavro_app_running", "")] == 0
    assert s[("tavro_app_failed_starts_total", "")] >= 3
    assert s[("tavro_app_consecutive_failures", "")] >= 3
    assert s[("tavro_app_starts_total", "")] == 0
    assert not any(name == "tavro_installed_version_info" for name, _ in s)


def test_prometheus_scrapes_a_fleet_with_a_token(appdir, tmp_path):
    """Three watchdogs with the fleet's token (one whose application cannot start) and
    one with another token: Prometheus sees the first three up with the right
    tavro_app_running, the fourth down, and the restarts of a killed application grow."""
    dirs = [appdir] + [AppDir(tmp_path / f"kiosk{i}") for i in range(1, 4)]
    for d in dirs[1:]:
        d.path.mkdir()
    try:
        for i, d in enumerate(dirs):
            (d.path / "version.txt").write_text("2.4.0\n")
            token = TOKEN if i < 3 else "another-token"
            start_watchdog(d, api={"metrics": True, "token": token, "bind": "127.0.0.1"},
                           app=i != 2)
        prom = Prometheus(tmp_path / "prometheus",
                          [(f"127.0.0.1:{d.api_port}", {"kiosk": f"k{i}"}) for i, d in enumerate(dirs)],
                          token=TOKEN, rule_files=[DOCS / "tavro_rules.yml"])
        try:
            instance = [f"127.0.0.1:{d.api_port}" for d in dirs]
            wait_for(lambda: len(prom.query("up")) == 4, timeout=30, message="four targets scraped")
            assert prom.query("up") == {instance[0]: 1, instance[1]: 1, instance[2]: 1, instance[3]: 0}
            running = {instance[0]: 1, instance[1]: 1, instance[2]: 0}
            wait_for(lambda: prom.query("tavro_app_running") == running, timeout=20,
                     message="tavro_app_running of the three kiosks")
            assert prom.query("tavro_installed_version_info") == {i: 1 for i in instance[:3]}

            first = prom.query('tavro_app_restarts_total{reason="exited"}')[(instance[0], "exited")]
            for n in (2, 3):
                wait_for(lambda: monitored_pid(dirs[0], TOKEN) == dirs[0].starts()[-1],
                         message="the watchdog watching its latest start")
                os.kill(dirs[0].starts()[-1], signal.SIGKILL)
                wait_for(lambda: len(dirs[0].starts()) == n, message="the restart after a kill")
            wait_for(lambda: prom.query('tavro_app_restarts_total{reason="exited"}').get(
                (instance[0], "exited")) == first + 2, timeout=20, message="two restarts in Prometheus")
            assert prom.query('tavro_app_restarts_total{reason="exited"}')[(instance[1], "exited")] == 0
            # The fleet's rules load and evaluate, and every query of the dashboard is one
            # that Prometheus accepts and answers with data from these watchdogs.
            status, _, body = http("GET", prom.url + "/api/v1/rules")
            rules = [r for g in json.loads(body)["data"]["groups"] for r in g["rules"]]
            assert len(rules) == 4 and all(r["health"] == "ok" for r in rules), rules
            for expr in dashboard_queries():
                status, _, body = http("GET", prom.url + "/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
                assert status == 200 and json.loads(body)["status"] == "success", (expr, body)
            # The wrong token was answered 401, and logged so; the token is in no log.
            assert ("HTTP - 127.0.0.1 - 401") in dirs[3].messages()
            for d in dirs:
                assert TOKEN not in d.log_text() and "another-token" not in d.log_text()
        finally:
            prom.stop()
    finally:
        for d in dirs[1:]:
            d.kill_everything()


def test_fleet_rules_and_configuration_pass_promtool(tmp_path):
    promtool = tool("promtool")
    for args in (["check", "rules", "tavro_rules.yml"], ["test", "rules", "tavro_rules_test.yml"]):
        result = subprocess.run([promtool, *args], cwd=DOCS, capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stdout + result.stderr
    # The scrape configuration, with the token file an operator adds beside it.
    copy = tmp_path / "fleet"
    shutil.copytree(DOCS, copy)
    (copy / "tavro_token").write_text(TOKEN + "\n")
    result = subprocess.run([promtool, "check", "config", "prometheus.yml"], cwd=copy,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    result = subprocess.run([tool("amtool"), "check-config", "alertmanager.yml"], cwd=copy,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
