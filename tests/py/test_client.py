"""The service client against the fake service: the configuration fetch (its decodings, status rows,
the request it sends, redirects, header injection, TLS and proxies), the service base override, and
the check of signed envelopes made here with the test signing key.

The module has no function of its own for the client (usage telemetry calls it), so these tests
drive tests/cpp/tools/client_tool.cpp, built with the C++ tests of the same build. Plain http is
spoken only to loopback addresses and only by development builds, so the fetches against the fake
service run with tools/dev_build.sh."""

from __future__ import annotations

import base64
import contextlib
import datetime
import ipaddress
import json
import os
import socket
import ssl
import subprocess
import threading
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.x509.oid import NameOID
from harness import cpp_tools, seal
from harness.fake_service import FakeService, Reply
from harness.fresh import scrubbed
from harness.settings import dev_settings, setting_bytes

CONFIG_PATH = "/api/config/client_policy"
API_KEY = "kx_test_0123456789"
CONFIG_TEXT = '{"feature":"on","note":"cấu hình"}'
POLICY_FORMAT = "client_policy_v1"


def error(code, kind, message, message_vi, retryable, action) -> dict:
    return {
        "error": {
            "code": code,
            "kind": kind,
            "message": message,
            "message_vi": message_vi,
            "retryable": retryable,
            "action": action,
        }
    }


def config_malformed(message, message_vi) -> dict:
    return error("KESTOVA_AUTH_CONFIG_MALFORMED", "Protocol", message, message_vi, False, "upgrade_client")


def grant_malformed(detail) -> dict:
    return error(
        "KESTOVA_AUTH_GRANT_MALFORMED",
        "Protocol",
        "Signed document is malformed: " + detail,
        "Tài liệu do máy chủ gửi về sai định dạng",
        False,
        "upgrade_client",
    )


UNREACHABLE = error(
    "KESTOVA_AUTH_NETWORK",
    "Network",
    "Unable to reach config endpoint",
    "Không kết nối được máy chủ Kestova (cấu hình)",
    True,
    None,
)
KEY_REQUIRED = config_malformed("Encrypted config requires an API key", "Cấu hình đã mã hoá cần khoá API để mở")
NOT_UTF8 = config_malformed("Config response is not valid UTF-8", "Cấu hình từ máy chủ không phải văn bản UTF-8")
DECRYPTED_NOT_UTF8 = config_malformed(
    "Decrypted config is not UTF-8", "Cấu hình sau khi giải mã không phải văn bản UTF-8"
)
AUTH_FAILED = config_malformed(
    "Config payload failed authentication", "Cấu hình từ máy chủ không qua được kiểm tra toàn vẹn"
)
NOT_FOUND = error(
    "KESTOVA_AUTH_CONFIG_NOT_FOUND",
    "Protocol",
    "Config not found",
    "Không tìm thấy cấu hình trên máy chủ",
    False,
    "upgrade_client",
)
UNEXPECTED = error(
    "KESTOVA_AUTH_PROTOCOL",
    "Protocol",
    "Authorization service returned an unexpected response",
    "Máy chủ cấp quyền trả về phản hồi không mong đợi",
    False,
    "upgrade_client",
)
KEY_UNKNOWN = error(
    "KESTOVA_AUTH_SIGNING_KEY_UNKNOWN",
    "Protocol",
    "Document is signed with a key that this version of the library does not know",
    "Tài liệu được ký bằng một khoá mà phiên bản thư viện này không biết; vui lòng cập nhật thư viện",
    False,
    "upgrade_client",
)
SIGNATURE_INVALID = error(
    "KESTOVA_AUTH_SIGNATURE_INVALID",
    "Protocol",
    "Document failed signature verification",
    "Tài liệu không qua được bước kiểm tra chữ ký",
    False,
    "upgrade_client",
)


def unavailable(action=None) -> dict:
    return error(
        "KESTOVA_AUTH_NETWORK",
        "Network",
        "Authorization service is unavailable",
        "Máy chủ cấp quyền đang không phản hồi",
        True,
        action,
    )


class Tool:
    """The client driver of the build under test, run with a scrubbed environment."""

    def __init__(self, path: Path, home: Path) -> None:
        self.path = path
        self.home = home

    def run(self, *args: str, env: dict[str, str] | None = None, stdin: str | None = None) -> dict:
        full = {k: v for k, v in os.environ.items() if not scrubbed(k) and k != "LD_PRELOAD"}
        full.update({"HOME": str(self.home), "KESTOVA_HOME": str(self.home / "state")}, **(env or {}))
        done = subprocess.run(
            [str(self.path), *args], env=full, input=stdin, capture_output=True, text=True, timeout=60
        )
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    def get_config(self, base: str, key: str | None = None, name: str = "client_policy", **kw) -> dict:
        args = ["get-config", base, name] + ([key.encode().hex()] if key is not None else [])
        return self.run(*args, **kw)

    def verify(self, envelope: str, keys_file: Path | None = None, *, prefix: bytes | None = None) -> dict:
        prefix = setting_bytes("policy_prefix") if prefix is None else prefix
        args = ["verify", POLICY_FORMAT, prefix.hex()] + ([str(keys_file)] if keys_file else [])
        return self.run(*args, stdin=envelope)


@pytest.fixture
def tool(build_mode, tmp_path) -> Tool:
    path = cpp_tools.driver("client", build_mode)
    t = Tool(path, tmp_path)
    assert t.run("info")["build_mode"] == build_mode, f"{path} is not a build of mode {build_mode}"
    return t


def serve_config(service: FakeService, reply: Reply) -> str:
    service.route("GET", CONFIG_PATH, reply)
    return service.url


def scrambled(data: bytes, key: str) -> str:
    k = key.encode()
    return seal.b64(bytes(b ^ k[i % len(k)] for i, b in enumerate(data)))


# The configuration fetch (development builds: plain http to the fake service).


@pytest.mark.dev_build
@pytest.mark.parametrize(
    "headers, body, key, want",
    [
        ({}, CONFIG_TEXT, None, CONFIG_TEXT),
        ({}, CONFIG_TEXT, API_KEY, CONFIG_TEXT),
        ({"x-data-format": "json"}, CONFIG_TEXT, API_KEY, CONFIG_TEXT),
        ({"x-data-format": "Buffer"}, CONFIG_TEXT, API_KEY, CONFIG_TEXT),
        ({"X-Data-Format": "buffer"}, seal.config_buffer(CONFIG_TEXT, API_KEY), API_KEY, CONFIG_TEXT),
        ({"x-data-format": "buffer"}, seal.config_buffer(CONFIG_TEXT, API_KEY) + "\r\n", API_KEY, CONFIG_TEXT),
        ({"x-data-format": "aead-v2"}, seal.config_aead_v2(CONFIG_TEXT, API_KEY, "client_policy"), API_KEY, CONFIG_TEXT),
        ({}, "", None, ""),
    ],
    ids=["plain", "plain-with-key", "other-format", "format-case", "buffer", "buffer-line-end", "aead-v2", "empty"],
)
def test_config_decodings(tool, fake_service, headers, body, key, want):
    base = serve_config(fake_service, Reply(200, body, headers))
    assert tool.get_config(base, key) == {"text": want}


@pytest.mark.dev_build
@pytest.mark.parametrize(
    "fmt, body, key, want",
    [
        ("buffer", seal.config_buffer(CONFIG_TEXT, API_KEY), None, KEY_REQUIRED),
        ("aead-v2", seal.config_aead_v2(CONFIG_TEXT, API_KEY, "client_policy"), None, KEY_REQUIRED),
        (
            "buffer",
            seal.config_buffer(CONFIG_TEXT, API_KEY),
            "",
            config_malformed("Legacy config format requires an API key", "Định dạng cấu hình cũ cần khoá API để mở"),
        ),
        # "é" scrambled with "a" reads as C0 AA (an overlong form) with "b".
        ("buffer", scrambled("é".encode(), "a"), "b", DECRYPTED_NOT_UTF8),
        (
            "buffer",
            "not base64",
            API_KEY,
            config_malformed("Config payload is not valid base64", "Cấu hình từ máy chủ không phải base64 hợp lệ"),
        ),
        (
            "aead-v2",
            seal.b64(bytes(12)),
            API_KEY,
            config_malformed(
                "Config payload is too short to contain a nonce", "Cấu hình từ máy chủ quá ngắn, thiếu nonce"
            ),
        ),
        ("aead-v2", seal.b64(bytes(20)), API_KEY, AUTH_FAILED),
        ("aead-v2", seal.config_aead_v2(CONFIG_TEXT, API_KEY, "client_policy"), API_KEY + "x", AUTH_FAILED),
        ("aead-v2", seal.config_aead_v2(CONFIG_TEXT, API_KEY, "other_document"), API_KEY, AUTH_FAILED),
        ("aead-v2", seal.config_aead_v2(b"\xff\xfe", API_KEY, "client_policy"), API_KEY, DECRYPTED_NOT_UTF8),
        (None, b"\xffnot text", None, NOT_UTF8),
        # The body must be text before any decoding.
        ("buffer", b"\xff" + seal.config_buffer(CONFIG_TEXT, API_KEY).encode(), API_KEY, NOT_UTF8),
    ],
    ids=[
        "buffer-no-key",
        "aead-no-key",
        "buffer-empty-key",
        "buffer-other-key",
        "buffer-not-base64",
        "aead-12-bytes",
        "aead-20-bytes",
        "aead-other-key",
        "aead-other-name",
        "aead-not-text",
        "body-not-text",
        "buffer-body-not-text",
    ],
)
def test_config_decoding_failures(tool, fake_service, fmt, body, key, want):
    base = serve_config(fake_service, Reply(200, body, {"x-data-format": fmt} if fmt else {}))
    assert tool.get_config(base, key) == want


@pytest.mark.dev_build
@pytest.mark.parametrize(
    "reply, want",
    [
        (Reply(204), {"text": ""}),
        (Reply(299, "edge of 2xx"), {"text": "edge of 2xx"}),
        (Reply(404, {"error": "gone", "reason": "credential_invalid"}), NOT_FOUND),
        (Reply(500), unavailable()),
        (Reply(503, "", {"retry-after": "120"}), unavailable("retry_after:120")),
        (
            Reply(401, "not json"),
            error(
                "KESTOVA_AUTH_CREDENTIAL_INVALID",
                "Credential",
                "API key is invalid or revoked",
                "Khoá API không hợp lệ hoặc đã bị thu hồi",
                False,
                "login",
            ),
        ),
        (
            Reply(400, {"error": "name is missing", "action": "login", "reason": "missing_fields"}),
            error("KESTOVA_AUTH_REQUEST_INVALID", "Input", "name is missing", None, False, None),
        ),
        (Reply(418), UNEXPECTED),
        (Reply(300, "choose"), UNEXPECTED),
    ],
    ids=["204", "299", "404", "500", "503-retry-after", "401", "400-missing-fields", "418", "300"],
)
def test_config_status_rows(tool, fake_service, reply, want):
    assert tool.get_config(serve_config(fake_service, reply), API_KEY) == want


@pytest.mark.dev_build
def test_config_request(tool, fake_service):
    base = serve_config(fake_service, Reply(200, "{}"))
    fake_service.route("GET", "/api/config/a/b", Reply(200, "raw name"))

    assert tool.get_config(base + "//", API_KEY) == {"text": "{}"}
    assert tool.get_config(base) == {"text": "{}"}
    assert tool.get_config(base, API_KEY, name="a/b?x=1") == {"text": "raw name"}

    with_key, without_key, raw_name = fake_service.requests
    assert (with_key.method, with_key.path, with_key.body) == ("GET", CONFIG_PATH, b"")
    assert with_key.header("Authorization") == f"Bearer {API_KEY}"
    assert without_key.path == CONFIG_PATH
    assert without_key.header("Authorization") is None
    assert raw_name.path == "/api/config/a/b?x=1"  # the name goes in unescaped


@pytest.mark.dev_build
@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_redirects_are_not_followed(tool, fake_service, status):
    fake_service.route("GET", "/elsewhere", Reply(200, "followed"))
    base = serve_config(fake_service, Reply(status, "", {"Location": fake_service.url + "/elsewhere"}))
    assert tool.get_config(base, API_KEY) == UNEXPECTED
    assert [r.path for r in fake_service.requests] == [CONFIG_PATH]


@pytest.mark.dev_build
@pytest.mark.parametrize(
    "key",
    ["kx\r\nX-Injected: 1", "kx\nX-Injected: 1", "kx\r", "kx\x00", "kx\t1", "kx\x7f", "kx\x1b[0m"],
    ids=["crlf", "lf", "cr", "nul", "tab", "del", "esc"],
)
def test_key_with_control_characters_is_never_sent(tool, fake_service, key):
    base = serve_config(fake_service, Reply(200, "{}"))
    assert tool.get_config(base, key) == UNREACHABLE
    assert fake_service.requests == []
    # The same request with a clean key does reach the service.
    assert tool.get_config(base, "kx_clean") == {"text": "{}"}
    assert len(fake_service.requests) == 1


@pytest.mark.dev_build
def test_unreachable_service(tool):
    with socket.socket() as s:  # a port that was free a moment ago
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    assert tool.get_config(f"http://127.0.0.1:{port}", API_KEY) == UNREACHABLE


@pytest.mark.release_build
def test_release_build_speaks_only_https(tool, fake_service):
    base = serve_config(fake_service, Reply(200, "{}"))
    assert tool.get_config(base, API_KEY) == UNREACHABLE
    assert fake_service.requests == []


@pytest.fixture
def self_signed_tls(tmp_path) -> ssl.SSLContext:
    """A server context whose certificate for 127.0.0.1 no CA vouches for."""
    key = Ed25519PrivateKey.generate()
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
        .sign(key, None)
    )
    cert_file, key_file = tmp_path / "cert.pem", tmp_path / "key.pem"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    )
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    return context


def test_untrusted_certificate_is_refused(tool, self_signed_tls):
    with FakeService(tls=self_signed_tls) as service:
        base = serve_config(service, Reply(200, "{}"))
        assert base.startswith("https://127.0.0.1:")
        assert tool.get_config(base, API_KEY) == UNREACHABLE
        assert service.requests == []  # the handshake failed before any request


@pytest.mark.parametrize("variable", ["HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"])
def test_https_goes_through_the_proxy_of_the_environment(tool, fake_service, variable):
    # The proxy (the fake service) refuses the tunnel; the target host is never resolved here.
    result = tool.get_config("https://config.kestova.test", API_KEY, env={variable: fake_service.url})
    assert result == UNREACHABLE
    assert [(r.method, r.path) for r in fake_service.requests] == [("CONNECT", "config.kestova.test:443")]
    assert fake_service.requests[0].header("Authorization") is None  # the key stays inside the tunnel


@pytest.mark.dev_build
def test_plain_http_never_goes_through_a_proxy(tool, fake_service):
    with FakeService() as proxy:
        base = serve_config(fake_service, Reply(200, "{}"))
        env = {"http_proxy": proxy.url, "HTTP_PROXY": proxy.url, "ALL_PROXY": proxy.url}
        assert tool.get_config(base, API_KEY, env=env) == {"text": "{}"}
        assert proxy.requests == []
        assert len(fake_service.requests) == 1


@contextlib.contextmanager
def truncated_reply_service():
    """A service on 127.0.0.1 that answers one request with a body shorter than it announced."""
    server = socket.create_server(("127.0.0.1", 0))
    server.settimeout(30)

    def serve():
        with contextlib.suppress(OSError):
            conn, _ = server.accept()
            with conn:
                conn.recv(65536)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nx-data-format: buffer\r\n\r\nshort")

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.getsockname()[1]}"
    finally:
        server.close()
        thread.join(30)


@pytest.mark.dev_build
def test_config_body_that_cannot_be_read(tool):
    with truncated_reply_service() as base:
        got = tool.get_config(base, API_KEY)["error"]
    assert (got["code"], got["kind"], got["retryable"], got["action"]) == (
        "KESTOVA_AUTH_CONFIG_MALFORMED",
        "Protocol",
        False,
        "upgrade_client",
    )
    reason = got["message"].removeprefix("Config response malformed: ")
    assert reason != got["message"] and reason  # libcurl's own words follow
    assert got["message_vi"] == "Cấu hình từ máy chủ sai định dạng: " + reason


# The transport under the fetch, as usage telemetry uses it: POST, extra headers, a cap on the body.


@pytest.mark.dev_build
def test_post_sends_body_and_headers(tool, fake_service):
    body = '{"v":1,"note":"dữ liệu"}'
    fake_service.route("POST", "/v1/ingest", Reply(202, "accepted", {"Retry-After": "  30 "}))
    headers = ["user-agent", "kestova-telemetry/0.6.1", "authorization", "Bearer k1", "content-type", "application/json"]
    got = tool.run("send", "POST", fake_service.url + "/v1/ingest", "-", *headers, stdin=body)
    assert (got["status"], got["body_hex"], got["read_error"]) == (202, b"accepted".hex(), "")
    assert ["Retry-After", "30"] in got["headers"]
    (request,) = fake_service.requests
    assert (request.method, request.path, request.body) == ("POST", "/v1/ingest", body.encode())
    assert [request.header(n) for n in headers[::2]] == headers[1::2]


@pytest.mark.dev_build
@pytest.mark.parametrize("limit, want", [("4096", 4096), ("0", 0), ("-", 10000), ("20000", 10000)])
def test_body_limit(tool, fake_service, limit, want):
    big = bytes(range(256)) * 39 + bytes(16)  # 10000 bytes
    fake_service.route("GET", "/big", Reply(200, big))
    got = tool.run("send", "GET", fake_service.url + "/big", limit)
    assert (got["status"], got["body_hex"], got["read_error"]) == (200, big[:want].hex(), "")


@pytest.mark.dev_build
def test_body_read_failure_keeps_the_status(tool):
    with truncated_reply_service() as base:
        got = tool.run("send", "GET", base + "/x", "-")
    assert (got["status"], got["body_hex"]) == (200, None)
    assert got["read_error"]
    assert ["x-data-format", "buffer"] in got["headers"]


# The service base override: read once, honoured only by development builds.


@pytest.mark.dev_build
@pytest.mark.parametrize(
    "value, want",
    [
        (None, None),
        ("  https://api.kestova.test///  ", "https://api.kestova.test"),
        ("http://127.0.0.1:9/", "http://127.0.0.1:9"),
        ("HTTPS://api.kestova.test", None),
        ("ftp://api.kestova.test", None),
        ("   ", None),
    ],
)
def test_base_override_in_development_builds(tool, value, want):
    got = tool.run("base-override", env={} if value is None else {"KESTOVA_API_BASE": value})
    default = dev_settings()["service_base"]
    assert got == {"first": want, "after_change": want, "service_base": want or default}


@pytest.mark.release_build
@pytest.mark.parametrize("value", [None, "https://api.kestova.test", "http://127.0.0.1:9"])
def test_base_override_ignored_in_release_builds(tool, value):
    got = tool.run("base-override", env={} if value is None else {"KESTOVA_API_BASE": value})
    assert got == {"first": None, "after_change": None, "service_base": tool.run("info")["service_base"]}


# Signed envelopes, checked in this order: shape, format, algorithm, key id, payload, signature.

PAYLOAD = b'{"telemetry":{"enabled":true}}'
PREFIX = setting_bytes("policy_prefix")


def signed(payload: bytes = PAYLOAD, **kw) -> dict:
    return seal.signed_envelope(payload, POLICY_FORMAT, **kw)


def changed(envelope: dict, **members) -> dict:
    out = json.loads(json.dumps(envelope))
    for name, value in members.items():
        if name in ("alg", "key_id", "value"):
            out["signature"][name] = value
        else:
            out[name] = value
    return out


def b64_bytes(n: int) -> str:
    return base64.b64encode(bytes(n)).decode()


@pytest.fixture
def dev_keys(tmp_path) -> Path:
    path = tmp_path / "keys.txt"
    path.write_text("# the development key\n\n" + dev_settings()["signing_key_line"].replace("\n", "\r\n"))
    return path


ENVELOPE_CASES = [
    ("not-json", "{", grant_malformed("not a signed envelope")),
    ("no-signature", {"format": POLICY_FORMAT, "payload": seal.b64(PAYLOAD)}, grant_malformed("not a signed envelope")),
    ("format-trailing-blank", changed(signed(), format=POLICY_FORMAT + " "), grant_malformed("unexpected envelope format")),
    ("format-before-alg", changed(signed(), format="client_policy_v2", alg="rsa"), grant_malformed("unexpected envelope format")),
    ("alg-capital", changed(signed(), alg="Ed25519"), grant_malformed("unknown signature algorithm")),
    ("alg-before-key-id", changed(signed(), alg="Ed25519", key_id="kx-other"), grant_malformed("unknown signature algorithm")),
    ("key-id-unknown", changed(signed(), key_id="kx-other"), KEY_UNKNOWN),
    ("key-id-before-payload", changed(signed(), key_id="kx-other", payload="%%"), KEY_UNKNOWN),
    ("payload-not-base64", changed(signed(), payload="not base64"), grant_malformed("payload is not valid base64")),
    ("payload-before-value", changed(signed(), payload="%%", value="%%"), grant_malformed("payload is not valid base64")),
    ("value-not-base64", changed(signed(), value="%%"), grant_malformed("signature is not valid base64")),
    ("value-63-bytes", changed(signed(), value=b64_bytes(63)), grant_malformed("signature has the wrong length")),
    ("value-65-bytes", changed(signed(), value=b64_bytes(65)), grant_malformed("signature has the wrong length")),
    ("signed-without-prefix", signed(prefix=b""), SIGNATURE_INVALID),
    ("signed-by-another-key", signed(key=Ed25519PrivateKey.generate()), SIGNATURE_INVALID),
    ("payload-changed", changed(signed(), payload=seal.b64(PAYLOAD + b" ")), SIGNATURE_INVALID),
    ("zero-signature", changed(signed(), value=b64_bytes(64)), SIGNATURE_INVALID),
]


@pytest.mark.parametrize("envelope, want", [c[1:] for c in ENVELOPE_CASES], ids=[c[0] for c in ENVELOPE_CASES])
def test_envelope_failures_in_order(tool, dev_keys, envelope, want):
    text = envelope if isinstance(envelope, str) else seal.envelope_text(envelope)
    assert tool.verify(text, dev_keys) == want


def test_envelope_verifies(tool, dev_keys):
    envelope = signed()
    spaced = changed(envelope, payload=f"\n {envelope['payload']}\t", value=f" {envelope['signature']['value']}\r\n")
    spaced["extra"] = {"skipped": [1, 2]}
    for e in (envelope, spaced):
        assert tool.verify(seal.envelope_text(e), dev_keys) == {"payload_hex": PAYLOAD.hex()}
    # The prefix is part of what is signed: another caller's prefix does not verify.
    assert tool.verify(seal.envelope_text(envelope), dev_keys, prefix=b"another-document-prefix\n") == SIGNATURE_INVALID


def test_bad_key_list_is_reported(tool, tmp_path):
    keys = tmp_path / "keys.txt"
    keys.write_text("kx-dev01\n")
    assert tool.verify(seal.envelope_text(signed()), keys) == grant_malformed("a signing key line has no key")


def test_builtin_keys_trust_only_their_build(tool, build_mode):
    got = tool.verify(seal.envelope_text(signed()))
    assert got == (KEY_UNKNOWN if build_mode == 0 else {"payload_hex": PAYLOAD.hex()})

