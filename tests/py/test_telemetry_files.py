"""Usage telemetry's transport and files seen from outside one process: the requests of the
transport against the fake service and the telemetry section of signed policy documents.

These pieces have no module function of their own yet, so the tests drive them through the C++ test
driver tests/cpp/tools/telemetry_tool.cpp, built with the C++ tests of the same build. Plain http is
spoken only to loopback addresses and only by development builds, so the requests run with
tools/dev_build.sh.
"""

from __future__ import annotations

import json
import os
import socket
import subprocess
from pathlib import Path

import pytest
from harness import seal
from harness.fake_service import Reply
from harness.fresh import scenario_env

ROOT = Path(__file__).resolve().parents[2]
TOOL_BUILDS = {0: "build/cpp", 1: "build/dev", 2: "build/dev-2"}
API_KEY = "kx_test_telemetry_0123"


class Tool:
    """The driver, run with a scrubbed environment and a state folder of the test's own."""

    def __init__(self, path: Path, root: Path) -> None:
        self.path = str(path)
        self.home = root / "home"
        self.state = root / "state"
        self.home.mkdir()

    def env(self, extra: dict[str, str | None] | None = None) -> dict[str, str]:
        env = scenario_env(self.home, self.state, extra)
        env.pop("LD_PRELOAD", None)  # a sanitizer runtime preloaded into the interpreter is not the driver's
        return env

    def run(self, *args: str, stdin: bytes | str = b"", env=None) -> str:
        data = stdin.encode() if isinstance(stdin, str) else stdin
        result = subprocess.run([self.path, *args], input=data, env=self.env(env), capture_output=True, timeout=60)
        assert result.returncode == 0, (args, result.stdout, result.stderr)
        return result.stdout.decode().rstrip("\n")

    def json(self, *args: str, **kwargs):
        return json.loads(self.run(*args, **kwargs))


@pytest.fixture
def tool(build_mode, tmp_path) -> Tool:
    path = Path(os.environ.get("KESTOVA_TELEMETRY_TOOL") or ROOT / TOOL_BUILDS[build_mode] / "kestova_telemetry_tool")
    if not path.exists():
        pytest.fail(f"{path} is missing: the C++ tests build it (tools/run_tests.sh, tools/dev_build.sh)")
    t = Tool(path, tmp_path)
    assert t.json("info")["build_mode"] == build_mode, f"{path} is not a build of mode {build_mode}"
    return t


# ---- The transport, against the fake service ----


def reply_of(tool: Tool, *args: str, stdin: bytes = b"") -> dict:
    out = tool.json(*args, stdin=stdin)
    return {"status": out["status"], "retry_after": out["retry_after"], "body": bytes.fromhex(out["body_hex"])}


@pytest.mark.dev_build
def test_get_and_post_send_the_telemetry_headers_and_cap_the_body(tool, fake_service):
    long_body = bytes(range(256)) * 40  # 10240 bytes
    fake_service.route("GET", "/c/status", Reply(503, long_body, {"Retry-After": " +120 "}))
    fake_service.route("POST", "/c", Reply(202, b'{"ok":true}'))

    got = reply_of(tool, "get", fake_service.url + "/c/status", API_KEY)
    assert got == {"status": 503, "retry_after": 120, "body": long_body[:4096]}
    report = b'{"v":1,"kid":"k","epk":"e","n":"n","ct":"c\\u00e9"}'
    posted = reply_of(tool, "post", fake_service.url + "/c", API_KEY, stdin=report)
    assert posted == {"status": 202, "retry_after": None, "body": b'{"ok":true}'}

    get, post = fake_service.requests
    assert (get.method, get.path, post.method, post.path) == ("GET", "/c/status", "POST", "/c")
    for request in (get, post):
        assert request.header("user-agent") == "kestova-telemetry/0.6.1"
        assert request.header("authorization") == "Bearer " + API_KEY
    assert get.header("content-type") is None
    assert post.header("content-type") == "application/json"
    assert post.body == report


@pytest.mark.dev_build
@pytest.mark.parametrize(
    "headers, expected",
    [({}, None), ({"Retry-After": "Wed, 21 Oct 2015 07:28:00 GMT"}, None), ({"Retry-After": "-1"}, None),
     ({"Retry-After": "18446744073709551616"}, None), ({"Retry-After": "18446744073709551615"}, 18446744073709551615)],
)
def test_retry_after_from_the_service(tool, fake_service, headers, expected):
    fake_service.route("GET", "/c/status", Reply(429, b"", headers))
    assert reply_of(tool, "get", fake_service.url + "/c/status", API_KEY)["retry_after"] == expected


@pytest.mark.dev_build
def test_no_response_gives_status_zero(tool):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))  # bound, never listening: the connection is refused
        url = f"http://127.0.0.1:{s.getsockname()[1]}/c"
        empty = {"status": 0, "retry_after": None, "body": b""}
        assert reply_of(tool, "get", url, API_KEY) == empty
        assert reply_of(tool, "post", url, API_KEY, stdin=b"{}") == empty
    # A URL the client refuses gets no response either.
    assert reply_of(tool, "get", "ftp://127.0.0.1/c", API_KEY)["status"] == 0


@pytest.mark.dev_build
def test_key_that_would_add_a_header_line_sends_nothing(tool, fake_service):
    fake_service.route("GET", "/c/status", Reply(200, b"{}"))
    assert reply_of(tool, "get", fake_service.url + "/c/status", "k\r\nx-injected: 1")["status"] == 0
    assert fake_service.requests == []


@pytest.mark.dev_build
def test_fetch_client_policy_through_the_configuration_service(tool, fake_service):
    document = seal.envelope_text(seal.signed_envelope(b'{"telemetry":{"enabled":true}}', "client_policy_v1"))
    fake_service.route("GET", "/api/config/client_policy", Reply(200, document))
    env = {"KESTOVA_API_BASE": fake_service.url}
    out = tool.json("fetch-policy", API_KEY, env=env)
    assert out == {"document": document}
    request = fake_service.requests[-1]
    assert request.header("authorization") == "Bearer " + API_KEY
    assert request.header("user-agent") != "kestova-telemetry/0.6.1"

    fake_service.route("GET", "/api/config/client_policy", Reply(500, b'{"error":"down"}'))
    assert tool.json("fetch-policy", API_KEY, env=env) == {"document": None}


def policy_document(payload: bytes, **kwargs) -> str:
    return seal.envelope_text(seal.signed_envelope(payload, kwargs.pop("fmt", "client_policy_v1"), **kwargs))


@pytest.mark.dev_build
@pytest.mark.parametrize(
    "document, expected",
    [
        (
            policy_document(b'{"version":3,"telemetry":{"enabled":true,"keys":[["k","cGs="]]}}'),
            {"policy": {"enabled": True, "endpoint": "", "keys": [{"kid": "k", "pk": "cGs="}], "sample": 1.0,
                        "min_interval_seconds": 21600, "libs": {}}},
        ),
        (policy_document(b'{"other":1}'), {"policy": None}),
        (policy_document(b"[]"), {"policy": None}),
        (policy_document(b'{"telemetry":null}'), {"failure": "telemetry block is malformed"}),
        (policy_document(b'{"telemetry":{}} x'), {"failure": "client policy is not JSON"}),
        (policy_document(b'{"telemetry":{}}', fmt="client_policy_v2"), {"failure": "KESTOVA_AUTH_GRANT_MALFORMED"}),
        (policy_document(b'{"telemetry":{}}', prefix=b"another-prefix-of-25-byte\n"),
         {"failure": "KESTOVA_AUTH_SIGNATURE_INVALID"}),
        (policy_document(b'{"telemetry":{}}', key_id="kx-other"), {"failure": "KESTOVA_AUTH_SIGNING_KEY_UNKNOWN"}),
    ],
)
def test_policy_section_of_a_signed_document(tool, document, expected):
    assert tool.json("policy-section", stdin=document) == expected


@pytest.mark.release_build
def test_release_build_trusts_no_test_signature(tool):
    document = policy_document(b'{"telemetry":{"enabled":true}}')
    # The release key list names only the release key.
    assert tool.json("policy-section", stdin=document) == {"failure": "KESTOVA_AUTH_SIGNING_KEY_UNKNOWN"}
