"""Usage telemetry's files and transport seen from outside one process: the status and counter
files opened with the `cryptography` package, files sealed here read by the rules, links never
followed, the cross-process lock, the removal of counter files; the requests of the transport
against the fake service and the telemetry section of signed policy documents.

These pieces have no module function of their own yet, so the tests drive them through the C++ test
driver tests/cpp/tools/telemetry_tool.cpp, built with the C++ tests of the same build. Plain http is
spoken only to loopback addresses and only by development builds, so the requests run with
tools/dev_build.sh.
"""

from __future__ import annotations

import fcntl
import json
import os
import resource
import select
import signal
import socket
import stat
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from harness import cpp_tools, seal
from harness.fake_service import Reply
from harness.fresh import scenario_env
from test_store_hostile import snapshot

API_KEY = "kx_test_telemetry_0123"

EMPTY_STATUS = (
    '{"key_sha256":null,"consent":null,"accepting":false,"kid":null,"consent_until":null,"policy":null,'
    '"policy_at":null}'
)
EMPTY_COUNTERS = (
    '{"counters":{"since":null,"entries":{},"sessions":{"n":0,"dur":[]}},"seq":0,"last_sent_at":null,"retry_at":null}'
)
STATUS = (
    '{"key_sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","consent":"granted",'
    '"accepting":true,"kid":"k1","consent_until":"2024-05-02T07:08:09.123Z","policy":{"enabled":true,'
    '"endpoint":"https://collect.example/v1","keys":[{"kid":"k1","pk":"AAAA"}],"sample":0.25,'
    '"min_interval_seconds":60,"libs":{"daviv":false}},"policy_at":"2024-05-01T07:08:09Z"}'
)
COUNTERS = (
    '{"counters":{"since":"2024-05-01T00:00:00Z","entries":{"ta.compute|sma|params=default":{"op":"ta.compute",'
    '"f":"sma","d":{"params":"default"},"n":3,"ok":2,"out":{"DAVIV_INPUT_DATA":1},"dur":[3,0,0,0,0,0,0,0,0,0,0,0],'
    '"size":[0,3,0,0,0,0]}},"sessions":{"n":1,"dur":[1,0,0,0,0]}},"seq":2,"last_sent_at":"2024-05-01T06:00:00Z",'
    '"retry_at":null}'
)


class Tool:
    """The driver, run with a scrubbed environment and a state folder of the test's own."""

    def __init__(self, path: Path, root: Path, build_mode: int) -> None:
        self.path = str(path)
        self.home = root / "home"
        self.state = root / "state"
        self.home.mkdir()
        self.extension = ".json" if build_mode == 2 else ".enc"

    @property
    def auth(self) -> Path:
        return self.state / "auth"

    def env(self, extra: dict[str, str | None] | None = None) -> dict[str, str]:
        env = scenario_env(self.home, self.state, extra)
        env.pop("LD_PRELOAD", None)  # a sanitizer runtime preloaded into the interpreter is not the driver's
        return env

    def run(self, *args: str, stdin: bytes | str = b"", env=None, file_size_limit: int | None = None) -> str:
        data = stdin.encode() if isinstance(stdin, str) else stdin

        def limit_file_size():
            # A full disk as the driver sees it: writes past the limit fail with EFBIG (SIGXFSZ is
            # ignored, as a Python process does).
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

        result = subprocess.run(
            [self.path, *args],
            input=data,
            env=self.env(env),
            capture_output=True,
            timeout=60,
            preexec_fn=None if file_size_limit is None else limit_file_size,
        )
        assert result.returncode == 0, (args, result.stdout, result.stderr)
        return result.stdout.decode().rstrip("\n")

    def json(self, *args: str, **kwargs):
        return json.loads(self.run(*args, **kwargs))

    def start(self, *args: str) -> subprocess.Popen:
        return subprocess.Popen(
            [self.path, *args], env=self.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )

    def file(self, name: str) -> Path:
        return self.auth / (name + self.extension)

    def plaintext(self, name: str) -> bytes:
        data = self.file(name).read_bytes()
        if self.extension == ".json":
            return data
        return seal.open_state((self.auth / "master.key").read_bytes(), data)

    def place(self, name: str, plaintext: bytes | str) -> None:
        """A state file made here, under the folder's master key."""
        data = plaintext.encode() if isinstance(plaintext, str) else plaintext
        if self.extension == ".enc":
            data = seal.seal_state((self.auth / "master.key").read_bytes(), data)
        self.file(name).write_bytes(data)


@pytest.fixture
def tool(build_mode, tmp_path) -> Tool:
    path = cpp_tools.driver("telemetry", build_mode)
    t = Tool(path, tmp_path, build_mode)
    assert t.json("info")["build_mode"] == build_mode, f"{path} is not a build of mode {build_mode}"
    return t


# ---- The files ----


def test_readers_of_a_missing_folder_create_nothing(tool):
    assert tool.run("read-status") == EMPTY_STATUS
    assert tool.run("read-counters", "daviv") == EMPTY_COUNTERS
    assert not tool.state.exists()


def test_lock_creates_an_owner_only_folder_and_an_empty_lock_file(tool):
    assert tool.run("lock").split() == ["locked", "released"]
    assert stat.S_IMODE(tool.auth.stat().st_mode) == 0o700
    lock = tool.auth / "telemetry.lock"
    assert stat.S_IMODE(lock.stat().st_mode) == 0o600
    assert lock.stat().st_size == 0
    # Taken again on an existing file, which stays empty.
    assert tool.run("lock").split() == ["locked", "released"]
    assert lock.stat().st_size == 0


def test_written_files_hold_the_exact_compact_text(tool):
    tool.run("write-status", stdin=STATUS)
    tool.run("write-counters", "daviv", stdin=COUNTERS)
    assert tool.plaintext("telemetry-status") == STATUS.encode()
    assert tool.plaintext("telemetry-daviv") == COUNTERS.encode()
    assert stat.S_IMODE(tool.auth.stat().st_mode) == 0o700
    for name in ("telemetry-status", "telemetry-daviv"):
        assert stat.S_IMODE(tool.file(name).stat().st_mode) == 0o600
    assert tool.run("read-status") == STATUS
    assert tool.run("read-counters", "daviv") == COUNTERS
    # Another library's file is its own.
    assert tool.run("read-counters", "other") == EMPTY_COUNTERS


@pytest.mark.parametrize(
    "plaintext, expected",
    [
        ("{}", EMPTY_STATUS),
        ('{"accepting":true}', EMPTY_STATUS.replace('"accepting":false', '"accepting":true')),
        ('{"consent":"granted","consent":"declined"}', EMPTY_STATUS),
        ('{"accepting":null}', EMPTY_STATUS),
        (
            '{"policy_at":"2024-05-01T14:08:09+07:00"}',
            EMPTY_STATUS.replace('"policy_at":null', '"policy_at":"2024-05-01T07:08:09Z"'),
        ),
        ('{"policy":{"keys":[{"kid":"k"}]}}', EMPTY_STATUS),
        (b'{"consent":"\xff"}', EMPTY_STATUS),
        ("not json", EMPTY_STATUS),
    ],
)
def test_status_files_sealed_here_read_by_the_rules(tool, plaintext, expected):
    tool.run("write-status", stdin="{}")  # the folder and its master key
    tool.place("telemetry-status", plaintext)
    assert tool.run("read-status") == expected


def test_damaged_and_linked_files_read_as_empty_and_links_are_not_followed(tool, tmp_path):
    tool.run("write-counters", "daviv", stdin=COUNTERS)
    counter = tool.file("telemetry-daviv")
    sealed = counter.read_bytes()
    counter.write_bytes(sealed[:-1] + bytes([sealed[-1] ^ 1]))  # a failed tag, or a broken text when plain
    assert tool.run("read-counters", "daviv") == EMPTY_COUNTERS

    # A link planted in place of the status file: not read, and a write does not go through it.
    outside = tmp_path / "outside"
    outside.write_bytes(counter.read_bytes())
    tool.file("telemetry-status").symlink_to(outside)
    before = outside.read_bytes()
    assert tool.run("read-status") == EMPTY_STATUS
    tool.run("write-status", stdin=STATUS)
    assert outside.read_bytes() == before
    assert tool.file("telemetry-status").is_symlink()


TERABYTE = 1 << 40


def plant_link(path: Path, outside: Path, dangling: bool) -> None:
    if not dangling:
        outside.write_bytes(path.read_bytes())
    path.unlink()
    path.symlink_to(outside)


def plant_folder(path: Path) -> None:
    path.unlink()
    path.mkdir()
    (path / "inside").write_bytes(b"x")


def plant_pipe(path: Path) -> None:
    path.unlink()
    os.mkfifo(path)


def plant_huge(path: Path) -> None:
    with open(path, "r+b") as f:
        f.truncate(TERABYTE)  # sparse


# What replaces a written status or counter file: (change, whether the entry stays what was planted
# after a write, or the write replaces it with a file holding the new text). Only links and folders
# stay: a link is never written through, and a folder cannot be replaced.
HOSTILE = {
    "truncated": (lambda p, o: p.write_bytes(p.read_bytes()[:20]), False),
    "emptied": (lambda p, o: p.write_bytes(b""), False),
    "first byte flipped": (lambda p, o: p.write_bytes(bytes([p.read_bytes()[0] ^ 0x80]) + p.read_bytes()[1:]), False),
    "lengthened": (lambda p, o: p.write_bytes(p.read_bytes() + b"\0" * 100), False),
    "huge": (lambda p, o: plant_huge(p), False),
    "link to a copy": (lambda p, o: plant_link(p, o, dangling=False), True),
    "dangling link": (lambda p, o: plant_link(p, o, dangling=True), True),
    "folder": (lambda p, o: plant_folder(p), True),
    "pipe": (lambda p, o: plant_pipe(p), False),  # replaced by a write like a file, as in the store
}
HOSTILE_ENTRIES = {
    "telemetry-status": (("read-status",), ("write-status",), EMPTY_STATUS, STATUS),
    "telemetry-daviv": (("read-counters", "daviv"), ("write-counters", "daviv"), EMPTY_COUNTERS, COUNTERS),
}


@pytest.mark.parametrize("entry", list(HOSTILE_ENTRIES))
@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_telemetry_files_read_as_empty_and_lose_nothing_else(
    tool, tmp_path, entry, case, build_mode, request
):
    if case == "lengthened" and build_mode == 2:
        # Encrypted, the added bytes break the tag; plain, the JSON reader stops at the first NUL
        # byte as at the end of the text, and reads the document before them.
        request.applymarker(pytest.mark.xfail(reason="a plain document followed by NUL bytes reads whole", strict=True))
    read, write, empty, text = HOSTILE_ENTRIES[entry]
    change, kept = HOSTILE[case]
    tool.run("write-status", stdin=STATUS)
    tool.run("write-counters", "daviv", stdin=COUNTERS)
    assert tool.run("lock").split() == ["locked", "released"]
    path = tool.file(entry)
    outside = tmp_path / "outside"
    change(path, outside)
    planted = snapshot(tmp_path)

    assert tool.run(*read) == empty
    assert snapshot(tmp_path) == planted
    tool.run(*write, stdin=text)
    after = snapshot(tmp_path)
    mine = str(path.relative_to(tmp_path))
    # Nothing but the entry itself changed (no write went through a link), and a planted link,
    # folder or pipe is never replaced by following or removing it.
    assert {k: v for k, v in after.items() if not k.startswith(mine)} == {
        k: v for k, v in planted.items() if not k.startswith(mine)
    }
    if kept:
        assert {k: v for k, v in after.items() if k.startswith(mine)} == {
            k: v for k, v in planted.items() if k.startswith(mine)
        }
        assert tool.run(*read) == empty
    else:
        assert tool.run(*read) == text


@pytest.mark.parametrize("limit", [0, 64])
def test_full_disk_keeps_every_telemetry_file_whole(tool, tmp_path, limit):
    tool.run("write-status", stdin=STATUS)
    tool.run("write-counters", "daviv", stdin=COUNTERS)
    assert tool.run("lock").split() == ["locked", "released"]
    before = snapshot(tmp_path)
    # Neither document fits: each write fails quietly and leaves the file it would have replaced.
    # The lock file stays empty, so it is taken all the same.
    for args, stdin in [(("write-status",), EMPTY_STATUS), (("write-counters", "daviv"), EMPTY_COUNTERS),
                        (("write-counters", "other"), COUNTERS), (("lock",), "")]:
        tool.run(*args, stdin=stdin, file_size_limit=limit)
    assert snapshot(tmp_path) == before
    assert (tool.run("read-status"), tool.run("read-counters", "daviv")) == (STATUS, COUNTERS)


def test_full_disk_on_a_fresh_folder_leaves_nothing_half_written(tool):
    # Room for the master key (32 bytes) but for no document.
    for limit in (0, 32):
        tool.run("write-status", stdin=STATUS, file_size_limit=limit)
        tool.run("write-counters", "daviv", stdin=COUNTERS, file_size_limit=limit)
        left = {p.name: p.stat().st_size for p in tool.auth.iterdir()} if tool.auth.exists() else {}
        assert left in ({}, {"master.key": 32}), (limit, left)
        assert (tool.run("read-status"), tool.run("read-counters", "daviv")) == (EMPTY_STATUS, EMPTY_COUNTERS)


def test_a_library_id_that_is_not_an_id_names_no_file(tool):
    tool.run("write-counters", "daviv", stdin=COUNTERS)
    for lib in ("../daviv", "Daviv", "", "a/b"):
        tool.run("write-counters", lib, stdin=COUNTERS)
        assert tool.run("read-counters", lib) == EMPTY_COUNTERS
    assert sorted(p.name for p in tool.auth.iterdir() if p.name.startswith("telemetry")) == [
        "telemetry-daviv" + tool.extension
    ]


def wait_line(process: subprocess.Popen, timeout: float) -> str | None:
    """The next line the process prints, or None when none comes within the time."""
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    if not ready:
        return None
    return process.stdout.readline().decode().strip()


def test_the_lock_is_exclusive_across_processes(tool):
    holder = tool.start("lock")
    try:
        assert wait_line(holder, 30) == "locked"
        # While the driver holds it, nobody else gets it.
        with open(tool.auth / "telemetry.lock", "rb") as other:
            with pytest.raises(BlockingIOError):
                fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
        holder.stdin.close()
        assert wait_line(holder, 30) == "released"
        assert holder.wait(30) == 0
    finally:
        holder.kill()

    # And the driver waits while another holder has it, then takes it.
    with open(tool.auth / "telemetry.lock", "rb") as other:
        fcntl.flock(other, fcntl.LOCK_EX)
        waiter = tool.start("lock")
        try:
            assert wait_line(waiter, 0.5) is None
            fcntl.flock(other, fcntl.LOCK_UN)
            assert wait_line(waiter, 30) == "locked"
            waiter.stdin.close()
            assert waiter.wait(30) == 0
        finally:
            waiter.kill()


def test_no_lock_through_links(tool, tmp_path):
    outside = tmp_path / "outside-lock"
    tool.auth.mkdir(parents=True, mode=0o700)
    (tool.auth / "telemetry.lock").symlink_to(outside)
    assert tool.run("lock").split() == ["no", "lock", "released"]
    assert not outside.exists()

    other_state = tmp_path / "other-state"
    other_state.mkdir()
    linked_auth = tmp_path / "real-auth"
    linked_auth.mkdir()
    linked_auth.chmod(0o755)
    (other_state / "auth").symlink_to(linked_auth)
    assert tool.run("lock", env={"KESTOVA_HOME": str(other_state)}).split() == ["no", "lock", "released"]
    assert list(linked_auth.iterdir()) == []
    assert stat.S_IMODE(linked_auth.stat().st_mode) == 0o755


@pytest.mark.parametrize("kind", ["pipe", "folder"])
def test_no_lock_on_anything_but_a_file(tool, kind):
    # A pipe in place of the lock file is never waited on: the cycle goes on without the lock.
    tool.auth.mkdir(parents=True, mode=0o700)
    lock = tool.auth / "telemetry.lock"
    os.mkfifo(lock, 0o600) if kind == "pipe" else lock.mkdir()
    assert tool.run("lock").split() == ["no", "lock", "released"]
    assert stat.S_ISFIFO(lock.lstat().st_mode) if kind == "pipe" else lock.is_dir()


def test_drop_removes_every_counter_file_and_nothing_else(tool, tmp_path):
    tool.run("write-status", stdin=STATUS)
    tool.run("write-counters", "daviv", stdin=COUNTERS)
    tool.run("write-counters", "other", stdin=COUNTERS)
    tool.run("lock")
    markers = ("telemetry-status.enc", "telemetry-status.json", "telemetry.off", "telemetry.asked", "telemetry-x.tmp")
    for name in markers:
        (tool.auth / name).touch()
    (tool.auth / "telemetry-folder").mkdir()
    outside = tmp_path / "outside"
    outside.write_text("keep")
    (tool.auth / "telemetry-link.enc").symlink_to(outside)
    counter_files = {"telemetry-daviv" + tool.extension, "telemetry-other" + tool.extension}
    removed = counter_files | {"telemetry-x.tmp", "telemetry-link.enc"}
    kept = {p.name for p in tool.auth.iterdir()} - removed

    tool.run("drop")
    assert {p.name for p in tool.auth.iterdir()} == kept
    assert outside.read_text() == "keep"
    assert tool.run("read-status") == STATUS

    # Without an `auth` folder there is nothing to do, and nothing is created.
    other = tmp_path / "empty-state"
    tool.run("drop", env={"KESTOVA_HOME": str(other)})
    assert not other.exists()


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
    [
        ({}, None),
        ({"Retry-After": "Wed, 21 Oct 2015 07:28:00 GMT"}, None),
        ({"Retry-After": "-1"}, None),
        ({"Retry-After": "18446744073709551616"}, None),
        ({"Retry-After": "18446744073709551615"}, 18446744073709551615),
    ],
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


def serve_once(listener: socket.socket, response: bytes) -> None:
    """Answers one connection with raw bytes, then closes it."""
    conn, _ = listener.accept()
    with conn:
        conn.settimeout(30)
        received = b""
        while b"\r\n\r\n" not in received:
            chunk = conn.recv(4096)
            if not chunk:
                break
            received += chunk
        conn.sendall(response)


@pytest.mark.dev_build
def test_a_body_cut_short_keeps_the_status_and_what_arrived(tool):
    # The service announces 100 bytes and closes the connection after 10.
    head = (
        b"HTTP/1.1 503 Service Unavailable\r\n"
        b"Content-Length: 100\r\nRetry-After: 5\r\nConnection: close\r\n\r\n"
    )
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        server = threading.Thread(target=serve_once, args=(listener, head + b"0123456789"), daemon=True)
        server.start()
        got = reply_of(tool, "get", f"http://127.0.0.1:{listener.getsockname()[1]}/c/status", API_KEY)
        server.join(30)
    assert got == {"status": 503, "retry_after": 5, "body": b"0123456789"}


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
            {
                "policy": {
                    "enabled": True,
                    "endpoint": "",
                    "keys": [{"kid": "k", "pk": "cGs="}],
                    "sample": 1.0,
                    "min_interval_seconds": 21600,
                    "libs": {},
                }
            },
        ),
        (policy_document(b'{"other":1}'), {"policy": None}),
        (policy_document(b"[]"), {"policy": None}),
        (policy_document(b'{"telemetry":null}'), {"failure": "telemetry block is malformed"}),
        (policy_document(b'{"telemetry":{}} x'), {"failure": "client policy is not JSON"}),
        (policy_document(b'{"telemetry":{}}', fmt="client_policy_v2"), {"failure": "KESTOVA_AUTH_GRANT_MALFORMED"}),
        (
            policy_document(b'{"telemetry":{}}', prefix=b"another-prefix-of-25-byte\n"),
            {"failure": "KESTOVA_AUTH_SIGNATURE_INVALID"},
        ),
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


# ---- A broken or hostile collection service, through the transport ----

# The whole-request time-out of the collection service's requests, and how long a driver may take
# beyond it before it counts as hung (a loaded machine, an instrumented driver).
REQUEST_TIMEOUT = 30.0
GRACE = 20.0
CAP = 4096
EMPTY_REPLY = {"status": 0, "retry_after": None, "body": b""}

FAULTS = {
    # id: (reply, the reply the transport makes of it)
    "reset-at-once": (Reply(raw=b"", reset_after=0), EMPTY_REPLY),
    "reset-in-headers": (Reply(200, b"x" * 100, reset_after=12), EMPTY_REPLY),
    "not-http": (Reply(raw=b"SSH-2.0-OpenSSH_9.2\r\n"), EMPTY_REPLY),
    "reset-in-body": (Reply(503, b"0123456789" * 100, {"Retry-After": "9"}, reset_after=150),
                      "503 with the body up to the reset"),
    "endless-body": (Reply(200, bytes(range(256)) * 64, endless=True), {"status": 200, "retry_after": None,
                                                                      "body": bytes(range(256)) * 16}),
    "drip-within-the-time-out": (Reply(429, b"d" * 20, {"Retry-After": "60"}, drip=0.05),
                                 {"status": 429, "retry_after": 60, "body": b"d" * 20}),
    "endless-drip": (Reply(500, b"e", drip=0.001, endless=True), {"status": 500, "retry_after": None, "body": b"e" * CAP}),
    "not-utf8": (Reply(200, b'{"consent":"gr\xc3\x28nted"}\xff', {"Retry-After": "7\xe9"}),
                 {"status": 200, "retry_after": None, "body": b'{"consent":"gr\xc3\x28nted"}\xff'}),
}


def run_bounded(tool: Tool, *args: str) -> tuple[list[dict], float]:
    """The driver's replies and its running time; killed as hung well past the time-out."""
    start = time.monotonic()
    out = subprocess.run([tool.path, *args], env=tool.env(), capture_output=True, timeout=REQUEST_TIMEOUT + GRACE)
    elapsed = time.monotonic() - start
    assert out.returncode == 0 and out.stderr == b"", out
    replies = [json.loads(line) for line in out.stdout.decode().splitlines()]
    return [{"status": r["status"], "retry_after": r["retry_after"], "body": bytes.fromhex(r["body_hex"])}
            for r in replies], elapsed


@pytest.mark.dev_build
def test_broken_replies_end_in_a_reply_before_the_time_out(tool, fake_service):
    for name, (reply, _) in FAULTS.items():
        fake_service.route("GET", f"/c/{name}", reply)

    def fetch(name):
        return run_bounded(tool, "get", f"{fake_service.url}/c/{name}", API_KEY)

    # Side by side: the slowest case (the endless drip, ended by the cap) sets the test's length.
    with ThreadPoolExecutor(len(FAULTS)) as pool:
        results = dict(zip(FAULTS, pool.map(fetch, FAULTS)))
    for name, ((got,), elapsed) in results.items():
        want = FAULTS[name][1]
        if name == "reset-in-body":
            # What arrived before the reset, however the kernel cut it.
            assert (got["status"], got["retry_after"]) == (503, 9), got
            assert (b"0123456789" * 100).startswith(got["body"]) and len(got["body"]) < 150, got
        else:
            assert got == want, name
        # The cap or the end of the reply ends every request, never the time-out.
        assert elapsed < REQUEST_TIMEOUT, (name, elapsed)


@pytest.mark.dev_build
@pytest.mark.parametrize("status", [301, 302, 307, 308])
def test_a_redirect_to_another_host_is_a_reply_and_is_not_followed(tool, fake_service, status):
    from harness.fake_service import FakeService

    with FakeService() as other:
        other.route("GET", "/c/status", Reply(200, b'{"consent":"granted"}'))
        location = f"http://127.1:{other.url.rsplit(':', 1)[1]}/c/status"
        fake_service.route("GET", "/c/status", Reply(status, b"moved", {"Location": location}))
        got = reply_of(tool, "get", fake_service.url + "/c/status", API_KEY)
        assert got == {"status": status, "retry_after": None, "body": b"moved"}
        assert other.requests == []


def retry_after_of(value: str | None) -> int | None:
    """The rules of a `retry-after` value, written out once more here."""
    if value is None or any(not (0x20 <= ord(c) <= 0x7E or c == "\t") for c in value):
        return None
    digits = value.strip(" \t").removeprefix("+")
    if not digits or not all("0" <= c <= "9" for c in digits) or int(digits) >= 2**64:
        return None
    return int(digits)


STORM_BODIES = [b"", b"<html>busy</html>", b'{"consent":"granted","accepting":true}', b"\xff\xfe\x00",
                bytes(range(256)) * 20]
STORM_RETRY_AFTER = [None, "120", " +7 ", "-1", "soon\x01", "18446744073709551616"]


@pytest.mark.dev_build
def test_error_storm_in_one_process(tool, fake_service):
    # Every status from 300 to 599 (304 aside, which has no body), bodies and retry-after values in
    # rotation: each reply stands alone, nothing builds up from one request to the next.
    statuses = [s for s in range(300, 600) if s != 304]
    replies = [Reply(s, STORM_BODIES[i % len(STORM_BODIES)],
                     {} if STORM_RETRY_AFTER[i % len(STORM_RETRY_AFTER)] is None
                     else {"Retry-After": STORM_RETRY_AFTER[i % len(STORM_RETRY_AFTER)]})
               for i, s in enumerate(statuses)]
    served = iter(replies)
    fake_service.route("GET", "/c/status", lambda request: next(served))
    got, _ = run_bounded(tool, "get-times", str(len(statuses)), fake_service.url + "/c/status", API_KEY)
    assert len(got) == len(statuses) == len(fake_service.requests)
    for i, status in enumerate(statuses):
        body = STORM_BODIES[i % len(STORM_BODIES)]
        want = {"status": status, "retry_after": retry_after_of(STORM_RETRY_AFTER[i % len(STORM_RETRY_AFTER)]),
                "body": body[:CAP]}
        assert got[i] == want, status
