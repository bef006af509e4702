"""The test harness of the local state and the telemetry: fake service, fresh interpreters, the
`cryptography`-made formats, thread waiting, and the development build's settings."""

import base64
import ctypes
import json
import os
import threading
import time
import urllib.error
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import pytest
from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import serialization

from harness import seal, settings, threads, vectors
from harness.fake_service import Reply
from harness.state_folder import Instant

# --- fake service ---


def fetch(url, data=None, headers=None):
    """(status, headers, body) of one request; error statuses are answers too."""
    request = urllib.request.Request(url, data=data, headers=headers or {})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # never through a proxy
    try:
        with opener.open(request, timeout=10) as response:
            return response.status, dict(response.headers), response.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def test_fake_service_answers_its_routes_and_logs_every_request(fake_service):
    assert fake_service.url.startswith("http://127.0.0.1:")
    fake_service.route("GET", "/api/config/client_policy", Reply(200, "doc", {"x-data-format": "buffer"}))
    fake_service.route("POST", "/collect", lambda r: Reply(202, {"got": len(r.body)}, {"Retry-After": "30"}))

    assert fetch(fake_service.url + "/api/config/client_policy", headers={"Authorization": "Bearer k"})[::2] == (
        200,
        b"doc",
    )
    status, headers, body = fetch(fake_service.url + "/collect?x=1", data=b'{"v":1}')
    assert (status, headers["Retry-After"], json.loads(body)) == (202, "30", {"got": 7})
    assert fetch(fake_service.url + "/elsewhere")[::2] == (404, b"")

    log = fake_service.requests
    assert [(r.method, r.path) for r in log] == [
        ("GET", "/api/config/client_policy"),
        ("POST", "/collect?x=1"),
        ("GET", "/elsewhere"),
    ]
    assert log[0].header("authorization") == "Bearer k"
    assert log[1].body == b'{"v":1}'


def test_fake_service_serves_requests_at_once_and_waits_for_them(fake_service):
    gate = threading.Barrier(4, timeout=10)

    def together(request):
        gate.wait()  # only returns when four requests are in at the same time
        return Reply(200, request.path)

    fake_service.route("GET", "/slow", together)
    with ThreadPoolExecutor(4) as pool:
        answers = list(pool.map(lambda i: fetch(f"{fake_service.url}/slow?{i}")[2], range(4)))
    assert sorted(answers) == [f"/slow?{i}".encode() for i in range(4)]
    assert len(fake_service.wait_for_requests(4, timeout=1)) == 4
    with pytest.raises(TimeoutError):
        fake_service.wait_for_requests(5, timeout=0.05)


# --- fresh interpreters ---

PRINT_ENV = "import json, os; print(json.dumps(dict(os.environ)))"


def test_fresh_interpreter_has_a_scrubbed_environment(fresh, monkeypatch):
    for name in ["CI", "DO_NOT_TRACK", "KESTOVA_TELEMETRY", "KESTOVA_API_KEY", "HTTPS_PROXY", "http_proxy", "No_Proxy"]:
        monkeypatch.setenv(name, "1")
    monkeypatch.setenv("KESTOVA_HOME", "/not/this/one")
    env = json.loads(fresh.run(PRINT_ENV, env={"KESTOVA_API_BASE": "http://127.0.0.1:1"}).stdout)

    leaked = [k for k in env if k in ("CI", "DO_NOT_TRACK") or k.lower().endswith("_proxy")]
    assert leaked == []
    assert sorted(k for k in env if k.startswith("KESTOVA_")) == ["KESTOVA_API_BASE", "KESTOVA_HOME"]
    assert env["HOME"] == str(fresh.home) and os.path.isdir(env["HOME"])
    assert env["KESTOVA_HOME"] == str(fresh.state_home)
    assert not fresh.state_home.exists()  # the state folder is the module's to create

    env = json.loads(fresh.run(PRINT_ENV, env={"KESTOVA_HOME": None}).stdout)
    assert "KESTOVA_HOME" not in env


def test_fresh_interpreter_imports_the_module_and_the_harness(fresh):
    out = fresh.run(
        "import kestova_daviv._native as n, harness.threads as t; print(n.__version__, t.kernel_name('x' * 20))"
    ).stdout
    assert out.split() == ["0.2.1", "x" * 15]
    with pytest.raises(AssertionError, match="exited with 3"):
        fresh.run("raise SystemExit(3)")


# --- threads by name ---


def test_wait_for_thread_sees_a_native_thread_start_and_end():
    libc = ctypes.CDLL(None)
    libc.pthread_self.restype = ctypes.c_ulong
    named, release = threading.Event(), threading.Event()

    def body():
        # The kernel holds 15 bytes of a name; longer ones are refused, so native code cuts them.
        assert libc.pthread_setname_np(ctypes.c_ulong(libc.pthread_self()), b"kestova-telemet") == 0
        named.set()
        release.wait(10)

    assert not threads.has_thread("kestova-telemetry-daviv")
    worker = threading.Thread(target=body)
    worker.start()
    try:
        assert threads.wait_for_thread("kestova-telemetry-daviv", timeout=10)
        # The kernel shows the new name as soon as the call returns, before the thread has the
        # interpreter lock back to set the event: the event is waited for, not looked at.
        assert named.wait(10)
        assert not threads.wait_for_thread("kestova-telemetry-daviv", running=False, timeout=0.05)
    finally:
        release.set()
        worker.join()
    assert threads.wait_for_thread("kestova-telemetry-daviv", running=False, timeout=10)


# --- formats made with `cryptography` ---


def test_state_files_round_trip_and_refuse_damage():
    key = os.urandom(32)
    for plaintext in [b"", b'{"token":"k","username":null}']:
        data = seal.seal_state(key, plaintext)
        assert len(data) == len(plaintext) + 28
        assert seal.open_state(key, data) == plaintext
    data = bytearray(seal.seal_state(key, b"x"))
    data[-1] ^= 1
    with pytest.raises(InvalidTag):
        seal.open_state(key, bytes(data))
    with pytest.raises(InvalidTag):
        seal.open_state(os.urandom(32), seal.seal_state(key, b"x"))
    with pytest.raises(ValueError, match="20 bytes"):
        seal.open_state(key, bytes(20))


def test_envelopes_verify_under_the_test_key_only_with_the_prefix():
    envelope = seal.signed_envelope(b'{"telemetry":{}}', "client_policy_v1")
    assert list(envelope) == ["format", "payload", "signature"]
    assert envelope["signature"]["key_id"] == settings.signing_key_id()
    text = seal.envelope_text(envelope)
    public = seal.raw_public(settings.signing_key())
    assert seal.verified_payload(text, public) == b'{"telemetry":{}}'
    with pytest.raises(InvalidSignature):
        seal.verified_payload(text, public, prefix=b"")


def test_sealed_reports_open_with_the_collection_key_and_label():
    private, public = seal.collection_key()
    report = b'{"schema":1}'
    first = seal.seal_report(report, "kx-col01", public)
    second = seal.seal_report(report, "kx-col01", " " + public + "\n")  # blanks around the key are fine
    assert list(first) == seal.SEALED_REPORT_MEMBERS
    assert len(base64.b64decode(first["ct"])) == len(report) + 16
    assert all(first[k] != second[k] for k in ("epk", "n", "ct"))
    assert seal.open_report(json.dumps(first), private) == seal.open_report(second, private) == report
    with pytest.raises(InvalidTag):
        seal.open_report(first, private, label=b"another label of 20b")
    with pytest.raises(InvalidTag):
        seal.open_report({**first, "kid": "kx-col02"}, private)
    with pytest.raises(ValueError, match="not a sealed report"):
        seal.open_report({"kid": first["kid"], "v": 1, "epk": first["epk"], "n": first["n"], "ct": first["ct"]}, private)


@pytest.mark.parametrize(
    "instant, text",
    [
        (Instant(1714521600), "2024-05-01T00:00:00Z"),
        (Instant(1714521600, 500_000_000), "2024-05-01T00:00:00.500Z"),
        (Instant(1714521600, 5_000_000), "2024-05-01T00:00:00.005Z"),
        (Instant(1714521600, 1_000), "2024-05-01T00:00:00.000001Z"),
        (Instant(1714521600, 123_456_789), "2024-05-01T00:00:00.123456789Z"),
        (Instant(253402300799, 999_999_999), "9999-12-31T23:59:59.999999999Z"),
    ],
)
def test_instants_written_and_read_as_the_module_writes_them(instant, text):
    assert instant.text() == text
    assert Instant.parse(text) == Instant.parse(text[:-1] + "+00:00") == instant


@pytest.mark.parametrize("text", ["Zg", "Zh==", "Zm9v\n", "Zm9-"])
def test_strict_base64_of_the_harness_refuses_what_the_module_refuses(text):
    with pytest.raises(ValueError):
        seal.b64decode_strict(text)


def test_committed_vectors_are_what_the_harness_makes():
    """tests/cpp/test_state_vectors.cpp checks the module's primitives against the same file."""
    committed = json.loads(vectors.VECTORS_FILE.read_text(encoding="utf-8"))
    assert vectors.build() == committed


# --- the development build's settings ---


def test_dev_settings_match_the_committed_test_key():
    dev = settings.dev_settings()
    line = dev["signing_key_line"]
    assert len(line) == 54 and line.endswith("\n")
    key_id, key_b64 = line[:-1].split(" ")
    assert key_id == settings.signing_key_id() and len(key_id) == 8
    public = settings.signing_key().public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw
    )
    assert seal.b64decode_strict(key_b64) == public
    lengths = {k: len(dev[k].encode("ascii")) for k in dev if k != "via_values"}
    assert lengths == {
        "service_base": len(dev["service_base"]),
        "collection_base": 24,
        "signing_key_line": 54,
        "telemetry_label": 20,
        "policy_prefix": 25,
        "hkdf_salt": 22,
        "hkdf_info_prefix": 23,
        "legacy_default_user": 20,
        "legacy_key_salt": 32,
    }
    assert dev["policy_prefix"].endswith("\n")
    # Tests never reach anything but this machine: a development build's default service is local.
    assert dev["service_base"].startswith("http://127.0.0.1:")


def module_bytes(native) -> bytes:
    with open(native.__file__, "rb") as f:
        return f.read()


@pytest.mark.dev_build
def test_development_module_trusts_the_test_key(native):
    assert settings.dev_settings()["signing_key_line"].encode() in module_bytes(native)


@pytest.mark.release_build
def test_release_module_never_trusts_the_test_key(native):
    assert settings.dev_settings()["signing_key_line"][:-1].encode() not in module_bytes(native)


# --- what the package is built from ---

# (what changes after the reference is written, what the check names)
CHANGES = {
    "a source edited": ("touch src/ta/a.cpp", "src/ta/a.cpp"),
    "a source removed": ("remove src/ta/a.cpp", "src/ta"),
    "the package's Python edited": ("touch python/pkg/__init__.py", "python/pkg/__init__.py"),
    "the build edited": ("touch CMakeLists.txt", "CMakeLists.txt"),
    "bytecode beside the package": ("touch python/pkg/__pycache__/m.pyc", None),
    "a test edited": ("touch tests/py/test_a.py", None),
}


@pytest.mark.parametrize("case", list(CHANGES))
def test_build_inputs_name_what_changed_after_a_build(tmp_path, monkeypatch, case):
    from harness import build_inputs

    files = ["src/ta/a.cpp", "src/ta/b.cpp", "python/pkg/__init__.py", "python/pkg/__pycache__/m.pyc",
             "cmake/x.cmake", "CMakeLists.txt", "pyproject.toml", "tests/py/test_a.py"]
    for name in files:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).touch()
    reference = tmp_path / "installed"
    reference.touch()
    # The build ten seconds ago, everything else before it, so only the change is newer than it
    # (a removal gives its folder the time of now).
    built = time.time_ns() - 10_000_000_000
    for path in tmp_path.rglob("*"):
        at = built if path == reference else built - 1_000_000_000
        os.utime(path, ns=(at, at))
    monkeypatch.setattr(build_inputs, "ROOT", tmp_path)
    assert build_inputs.changed_since(reference) is None

    action, named = CHANGES[case]
    verb, name = action.split(" ", 1)
    if verb == "touch":
        os.utime(tmp_path / name, ns=(built + 1_000_000_000,) * 2)
    else:
        (tmp_path / name).unlink()  # the folder's own time moves on
    changed = build_inputs.changed_since(reference)
    assert changed == (None if named is None else tmp_path / named)
    assert build_inputs.changed_since(tmp_path / "never-built") == tmp_path / "never-built"
