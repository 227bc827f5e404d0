"""The listening address of the status API (api_settings.bind): IPv4 or IPv6, the default
every IPv4 interface as before, and a bad address that keeps the API off."""

import pytest

from fleet_peers import STARTED, free_port, start_watchdog
from test_fleet_api_access import exchange, request, status_of


@pytest.mark.parametrize("bind, reached, refused", [
    (None, ["127.0.0.1", "127.0.0.2"], []),         # as before: every IPv4 interface
    ("127.0.0.1", ["127.0.0.1"], ["127.0.0.2", "::1"]),
    ("::1", ["::1"], ["127.0.0.1"]),
    ("0.0.0.0", ["127.0.0.1", "127.0.0.2"], []),
])
def test_the_api_listens_where_it_is_bound(appdir, bind, reached, refused):
    api = {} if bind is None else {"bind": bind}
    api["port"] = free_port()
    start_watchdog(appdir, api=api)
    shown = {None: "0.0.0.0", "::1": "[::1]"}.get(bind, bind)
    assert STARTED.format(shown, api["port"]) in appdir.messages()
    for host in reached:
        assert status_of(exchange(host, appdir.api_port, request("GET", "/status"))) == 200
    for host in refused:
        with pytest.raises(ConnectionRefusedError):
            exchange(host, appdir.api_port, request("GET", "/status"))


@pytest.mark.parametrize("bind", ["kiosk.example.net", "localhost", "127.0.0.256", "::1%lo0x", "1.2.3.4/8",
                                  7, ["127.0.0.1"]])
def test_a_bad_address_keeps_the_api_off_and_the_watchdog_on(appdir, bind):
    start_watchdog(appdir, api={"bind": bind})
    failed = [m for m in appdir.messages() if m.startswith("啟動 HTTP API 伺服器失敗: ")]
    assert len(failed) == 1, appdir.messages()
    assert appdir.procs[0].poll() is None
    with pytest.raises(ConnectionRefusedError):
        exchange("127.0.0.1", appdir.api_port, request("GET", "/status"))
