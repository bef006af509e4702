"""The configuration fetch against a broken or hostile service (the fake service on 127.0.0.1 only):
connections reset before and during the reply, replies that are not HTTP, bodies past the cap and
without end, replies that stall or drip past the time-outs, texts that are not UTF-8, redirects to
another host, and storms of error statuses in one process. Each ends in the reply's result or
error record, never a crash, and never later than the client's time-outs.

Like tests/py/test_client.py, these drive tests/cpp/tools/client_tool.cpp; plain http to the fake
service needs a development build (tools/dev_build.sh, and tools/sanitize.sh with its instrumented
development driver)."""

from __future__ import annotations

import json
import os
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from harness.fake_service import Reply
from test_client import (  # noqa: F401 - `tool` is the fixture of the client driver
    API_KEY,
    CONFIG_PATH,
    NOT_FOUND,
    NOT_UTF8,
    UNEXPECTED,
    UNREACHABLE,
    Tool,
    error,
    serve_config,
    tool,
    unavailable,
)

pytestmark = pytest.mark.dev_build

# The configuration client's whole-request time-out, and the cap on a configuration body.
TOTAL_TIMEOUT = 15.0
BODY_LIMIT = 16 << 20
# How long a driver may take beyond the time-out before the fetch counts as hung (a loaded machine,
# an instrumented driver).
GRACE = 20.0


def malformed_reason(result: dict) -> str:
    """The reason of a "Config response malformed" error, after checking the rest of the record."""
    got = result["error"]
    assert (got["code"], got["kind"], got["retryable"], got["action"]) == (
        "KESTOVA_AUTH_CONFIG_MALFORMED",
        "Protocol",
        False,
        "upgrade_client",
    ), result
    reason = got["message"].removeprefix("Config response malformed: ")
    assert reason != got["message"] and reason
    assert got["message_vi"] == "Cấu hình từ máy chủ sai định dạng: " + reason
    return reason


def run_measured(tool: Tool, *args: str) -> tuple[dict | list, float, int]:
    """The driver's output, its running time in seconds and its peak resident memory in KiB. A
    driver still running well past the client's time-out is killed, and counts as hung."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(HOME=str(tool.home), KESTOVA_HOME=str(tool.home / "state"))
    start = time.monotonic()
    proc = subprocess.Popen([str(tool.path), *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    streams: dict[str, bytes] = {}
    readers = [
        threading.Thread(target=lambda name=name, f=f: streams.__setitem__(name, f.read()))
        for name, f in (("out", proc.stdout), ("err", proc.stderr))
    ]
    for r in readers:
        r.start()
    watchdog = threading.Timer(TOTAL_TIMEOUT + GRACE, proc.kill)
    watchdog.start()
    try:
        _, status, usage = os.wait4(proc.pid, 0)
    finally:
        watchdog.cancel()
    proc.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.monotonic() - start
    for r in readers:
        r.join()
    assert proc.returncode == 0, (proc.returncode, elapsed, streams["err"].decode(errors="replace"))
    return json.loads(streams["out"]), elapsed, usage.ru_maxrss


def fetch_args(base: str, key: str = API_KEY) -> list[str]:
    return ["get-config", base, "client_policy", key.encode().hex()]


BODY = b"0123456789" * 100  # 1000 bytes of an announced 1000


@pytest.mark.parametrize(
    "reply, want",
    [
        # Nothing usable arrived: the request failed as a whole.
        (Reply(raw=b""), UNREACHABLE),
        (Reply(raw=b"", reset_after=0), UNREACHABLE),
        (Reply(200, BODY, reset_after=12), UNREACHABLE),
        (Reply(raw=b"SSH-2.0-OpenSSH_9.2\r\n"), UNREACHABLE),
        (Reply(raw=b"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok"), UNREACHABLE),
        # The headers arrived, the body did not: a 2xx reply is malformed, an error status decides alone.
        (Reply(200, BODY, reset_after=200), "malformed"),
        (Reply(200, BODY, length=5000), "malformed"),
        (Reply(500, BODY, reset_after=200), unavailable()),
        (Reply(404, BODY, reset_after=200), NOT_FOUND),
        (Reply(401, b'{"reason":"credential_missing"}', length=100), error(
            "KESTOVA_AUTH_CREDENTIAL_INVALID", "Credential", "API key is invalid or revoked",
            "Khoá API không hợp lệ hoặc đã bị thu hồi", False, "login")),
    ],
    ids=[
        "closed-at-once",
        "reset-at-once",
        "reset-in-headers",
        "not-http",
        "status-out-of-range",
        "reset-in-body",
        "closed-in-body",
        "500-reset-in-body",
        "404-reset-in-body",
        "401-error-body-cut-short",
    ],
)
def test_broken_replies(tool, fake_service, reply, want):
    got = tool.get_config(serve_config(fake_service, reply), API_KEY)
    if want == "malformed":
        malformed_reason(got)
    else:
        assert got == want


# Bodies past the cap: never taken in, whatever their status, and the fetch ends when the cap is
# reached rather than at the time-out.


@pytest.mark.parametrize(
    "reply, want",
    [
        (Reply(200, b"a" * BODY_LIMIT), {"text": "a" * BODY_LIMIT}),
        (Reply(200, b"a" * (BODY_LIMIT + 1)), "too long"),
        (Reply(200, b"0123456789abcdef" * 4096, endless=True), "too long"),
        (Reply(200, b"a" * (BODY_LIMIT + 1), {"x-data-format": "buffer"}), "too long"),
        (Reply(503, b'{"reason":"credential_missing"}' + b" " * BODY_LIMIT, {"retry-after": "5"}), unavailable("retry_after:5")),
        (Reply(400, b" " * 65536, endless=True), error(
            "KESTOVA_AUTH_REQUEST_INVALID", "Input", "Request was rejected", "Máy chủ từ chối yêu cầu", False, None)),
    ],
    ids=["at-the-cap", "one-past-the-cap", "endless", "encoded-past-the-cap", "error-body-past-the-cap", "endless-error-body"],
)
def test_bodies_past_the_cap(tool, fake_service, reply, want):
    got, elapsed, peak_kib = run_measured(tool, *fetch_args(serve_config(fake_service, reply)))
    if want == "too long":
        assert malformed_reason(got) == f"the response body is longer than {BODY_LIMIT} bytes"
    else:
        assert got == want
    assert elapsed < TOTAL_TIMEOUT, "the cap, not the time-out, ends the fetch"
    # A few copies of the capped body at most (an instrumented driver keeps freed memory a while).
    assert peak_kib < 1024 * 1024, peak_kib


# Replies that stall or drip: the whole-request time-out ends them. The cases run side by side, so
# the test lasts one time-out.

SLOW_CASES = {
    "silent-before-the-status-line": (Reply(200, "{}", stall=60), UNREACHABLE),
    "silent-after-the-headers": (Reply(200, "{}", length=100, stall=0, drip=60), "timed out"),
    "drip-past-the-time-out": (Reply(200, "x" * 200, drip=0.25), "timed out"),
    "drip-within-the-time-out": (Reply(200, "d" * 20, drip=0.05), {"text": "d" * 20}),
    "endless-drip-of-an-error": (Reply(502, "e", drip=0.5, endless=True), unavailable()),
}


def test_replies_that_stall_or_drip(tool, fake_service):
    for name, (reply, _) in SLOW_CASES.items():
        fake_service.route("GET", f"/api/config/{name}", reply)

    def fetch(name):
        return run_measured(tool, "get-config", fake_service.url, name, API_KEY.encode().hex())

    with ThreadPoolExecutor(len(SLOW_CASES)) as pool:
        results = dict(zip(SLOW_CASES, pool.map(fetch, SLOW_CASES)))
    for name, (got, elapsed, _) in results.items():
        want = SLOW_CASES[name][1]
        if want == "timed out":
            assert "timed out" in malformed_reason(got).lower(), (name, got)
        else:
            assert got == want, name
        if want == {"text": "d" * 20}:
            assert elapsed < TOTAL_TIMEOUT, name
        else:
            assert TOTAL_TIMEOUT - 1 <= elapsed < TOTAL_TIMEOUT + GRACE, (name, elapsed)


# Texts that are not UTF-8 or not ASCII where the reply has them.


@pytest.mark.parametrize(
    "reply, want",
    [
        (Reply(200, b"\xc0\xaf overlong"), NOT_UTF8),
        (Reply(200, b"\xed\xa0\x80 surrogate"), NOT_UTF8),
        (Reply(200, b"cut short \xe1\x80"), NOT_UTF8),
        # A format header holding a byte outside ASCII counts as absent: the body is the document.
        (Reply(200, "plain text", {"x-data-format": "buffer\xff"}), {"text": "plain text"}),
        (Reply(200, "plain text", {"x-data-format": "aead-v2\x01"}), {"text": "plain text"}),
        # An error body that is not text counts as absent, and so does such a retry-after value.
        (Reply(400, b'{"error":"\xff\xfe","reason":"credential_invalid"}'), error(
            "KESTOVA_AUTH_REQUEST_INVALID", "Input", "Request was rejected", "Máy chủ từ chối yêu cầu", False, None)),
        (Reply(503, "", {"retry-after": "12\xe9"}), unavailable()),
    ],
    ids=["overlong", "surrogate", "cut-short", "format-header-latin1", "format-header-control",
         "error-body-not-text", "retry-after-not-ascii"],
)
def test_texts_that_are_not_utf8(tool, fake_service, reply, want):
    assert tool.get_config(serve_config(fake_service, reply), API_KEY) == want


# Redirects are never followed, to another host least of all.


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("host", ["127.1", "2130706433"])  # 127.0.0.1 under other names
def test_redirect_to_another_host_is_not_followed(tool, fake_service, status, host):
    from harness.fake_service import FakeService

    with FakeService() as other:
        other.route("GET", CONFIG_PATH, Reply(200, "from the other host"))
        port = other.url.rsplit(":", 1)[1]
        location = f"http://{host}:{port}{CONFIG_PATH}"
        base = serve_config(fake_service, Reply(status, "moved", {"Location": location}))
        assert tool.get_config(base, API_KEY) == UNEXPECTED
        assert other.requests == []
    assert [r.path for r in fake_service.requests] == [CONFIG_PATH]


# A storm of error replies reaching one client process: every status from 300 to 599 (304 aside,
# which has no body) with error bodies and retry-after values in rotation. Each reply maps by its
# reason, else by its status; nothing builds up from one fetch to the next.

SERVICE_DOWN = ("Service is unavailable, try again later", "Máy chủ đang không phản hồi, vui lòng thử lại sau")
UNEXPECTED_TEXTS = (UNEXPECTED["error"]["message"], UNEXPECTED["error"]["message_vi"])
STATUS_DEFAULTS = {
    400: ("request_invalid", ("Request was rejected", "Máy chủ từ chối yêu cầu")),
    401: ("credential_invalid", ("API key is invalid or revoked", "Khoá API không hợp lệ hoặc đã bị thu hồi")),
}
STORM_BODIES = [
    # the body, and the error text and reason it holds as an error body of the service
    (b"", None, None),
    (b"<html>busy</html>", None, None),
    (b'{"error":"slow down","reason":"server_unavailable"}', "slow down", "server_unavailable"),
    (b'{"reason":"credential_missing","action":"login"}', None, "credential_missing"),
    (b'["rejected",null,"missing_fields"]', "rejected", "missing_fields"),
    (b'{"reason":"request_invalid","reason":"request_invalid"}', None, None),
    (b'{"error":"odd","reason":"no_such_reason"}', "odd", "no_such_reason"),
    (b'{"error":null,"reason":"request_invalid","extra":[1,{"x":2}]}', None, "request_invalid"),
    (b"\xff\xfe\x00", None, None),
]
STORM_RETRY_AFTER = [None, "120", "  7 ", "soon\x01"]  # the last holds a control character: ignored


def storm_expected(status: int, body_error: str | None, reason: str | None, retry_after: str | None) -> dict:
    if status == 404:
        return NOT_FOUND
    code, message = STATUS_DEFAULTS.get(
        status,
        ("server_unavailable", SERVICE_DOWN) if 500 <= status <= 599 else ("protocol_error", UNEXPECTED_TEXTS),
    )
    if reason is not None:
        code = reason
    if body_error is not None:
        message = (body_error, None)
    if code in ("request_invalid", "missing_fields"):
        want = error("KESTOVA_AUTH_REQUEST_INVALID", "Input", message[0], message[1], False, None)
    elif code == "credential_invalid":
        want = error(
            "KESTOVA_AUTH_CREDENTIAL_INVALID", "Credential", *STATUS_DEFAULTS[401][1], False, "login"
        )
    elif code == "credential_missing":
        want = error("KESTOVA_AUTH_CREDENTIAL_MISSING", "Credential", "API key is required", "Cần khoá API", False, "login")
    elif code == "server_unavailable":
        want = unavailable()
    else:
        want = json.loads(json.dumps(UNEXPECTED))
    if retry_after is not None and retry_after.isprintable():
        want = json.loads(json.dumps(want))
        want["error"]["action"] = "retry_after:" + retry_after.strip(" \t")
    return want


def test_error_storm_in_one_process(tool, fake_service):
    statuses = [s for s in range(300, 600) if s != 304]
    replies = []
    for i, status in enumerate(statuses):
        body, _, _ = STORM_BODIES[i % len(STORM_BODIES)]
        retry = STORM_RETRY_AFTER[i % len(STORM_RETRY_AFTER)]
        replies.append(Reply(status, body, {} if retry is None else {"retry-after": retry}))
    served = iter(replies)
    fake_service.route("GET", CONFIG_PATH, lambda request: next(served))

    got, _, _ = run_measured(tool, "get-config-times", str(len(statuses)), *fetch_args(fake_service.url)[1:])
    assert len(got) == len(statuses) == len(fake_service.requests)
    for i, status in enumerate(statuses):
        _, body_error, reason = STORM_BODIES[i % len(STORM_BODIES)]
        retry = STORM_RETRY_AFTER[i % len(STORM_RETRY_AFTER)]
        assert got[i] == storm_expected(status, body_error, reason, retry), (status, i)
