"""The local state seen from outside one process: the files the store leaves, opened with the
`cryptography` package; several processes at once on a fresh state folder; writers killed part-way.

The store has no module function of its own, so these tests drive it through the C++ test driver
tests/cpp/tools/store_tool.cpp, built with the C++ tests of the same build (KESTOVA_STORE_TOOL names
another, as tools/sanitize.sh does).
"""

from __future__ import annotations

import json
import os
import random
import re
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.argon2 import Argon2id

from harness import cpp_tools, seal, settings
from harness.fresh import scenario_env
from harness.state_folder import StateFolder

GENERATED_ID = re.compile(r"kxdev_[0-9a-f]{48}")
TEMPORARY_FILE = re.compile(r"\.kestova-auth-[0-9a-f]{16}\.tmp")


@pytest.fixture(scope="session")
def store_tool(build_mode) -> str:
    return str(cpp_tools.driver("store", build_mode))


class Store:
    """One state folder (and user home) for the processes of a test, in the layout of the build's
    store build mode (state files named without their extension)."""

    def __init__(self, tool: str, root: Path, build_mode: int) -> None:
        self.tool = tool
        self.build_mode = build_mode
        self.home = root / "home"
        self.state = root / "state"
        self.cwd = root / "work"
        for folder in (self.home, self.cwd):
            folder.mkdir(parents=True, exist_ok=True)

    @property
    def auth(self) -> Path:
        return self.state / "auth"

    def env(self, extra: dict[str, str | None] | None = None) -> dict[str, str]:
        env = scenario_env(self.home, self.state, extra)
        # A sanitizer runtime preloaded into the interpreter (tools/sanitize.sh) is not the driver's:
        # an instrumented driver carries its own.
        env.pop("LD_PRELOAD", None)
        return env

    def run(self, *args: str, stdin: bytes = b"", env=None, cwd: Path | None = None) -> subprocess.CompletedProcess:
        return subprocess.run(
            [self.tool, *args],
            input=stdin,
            env=self.env(env),
            cwd=cwd or self.cwd,
            capture_output=True,
            timeout=60,
        )

    def ok(self, *args: str, **kwargs) -> bytes:
        result = self.run(*args, **kwargs)
        assert result.returncode == 0, (args, result.stdout, result.stderr)
        return result.stdout

    def start(self, *args: str) -> subprocess.Popen:
        return subprocess.Popen(
            [self.tool, *args], env=self.env(), cwd=self.cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )

    @property
    def folder(self) -> StateFolder:
        return StateFolder(self.state, self.build_mode)

    def master_key(self) -> bytes:
        return (self.auth / "master.key").read_bytes()

    def file(self, name: str) -> Path:
        return self.folder.path(name)

    def open(self, name: str) -> bytes:
        return self.folder.open(name)


@pytest.fixture
def store(store_tool, tmp_path, build_mode) -> Store:
    return Store(store_tool, tmp_path, build_mode)


def mode(path: Path) -> int:
    return stat.S_IMODE(path.lstat().st_mode)


# --- files and their contents ---


def test_files_of_a_fresh_folder_open_independently(store):
    status = b'{"consent":"granted","policy":null}'
    store.ok("write", "telemetry-status", stdin=status)
    store.ok("save-key", "tok-\u00e9", "analyst")
    device_id = store.ok("device-id").decode().strip()

    assert mode(store.auth) == 0o700
    assert {p.name: mode(p) for p in store.auth.iterdir()} == {
        "master.key": 0o600,
        store.file("telemetry-status").name: 0o600,
        store.file("credentials").name: 0o600,
        "device_id": 0o600,
    }
    assert len(store.master_key()) == 32
    # Nonce and tag around the text, or the text alone in plain files.
    overhead = 28 if store.folder.encrypted else 0
    assert store.file("telemetry-status").stat().st_size == len(status) + overhead
    assert store.open("telemetry-status") == status
    assert store.open("credentials") == '{"token":"tok-\u00e9","username":"analyst"}'.encode()
    assert GENERATED_ID.fullmatch(device_id)
    assert (store.auth / "device_id").read_bytes() == device_id.encode()


def test_files_sealed_elsewhere_are_read(store):
    store.ok("write", "telemetry-daviv", stdin=b"first")
    store.folder.place("telemetry-daviv", '{"made":"by python"}')
    store.folder.place("credentials", '{"token":"py-token","username":null}')
    assert store.ok("read", "telemetry-daviv") == b'{"made":"by python"}'
    assert json.loads(store.ok("api-key")) == {"token": "py-token", "username": None}
    if store.folder.encrypted:
        # Sealed under another key, the file reads as absent.
        store.file("telemetry-daviv").write_bytes(seal.seal_state(os.urandom(32), b"x"))
        assert store.run("read", "telemetry-daviv").returncode == 3


def machine_password(user: str) -> bytes:
    """What the machine-bound key of earlier versions is derived from on Linux (machine-id(5))."""
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            text = Path(path).read_text().strip()
        except OSError:
            continue
        if re.fullmatch(r"[0-9a-f]{32}", text):
            return text.encode()
    return user.encode()


@pytest.mark.encrypted_files
@pytest.mark.parametrize(
    "record, credential",
    [
        (b"an-old-bare-token", {"token": "an-old-bare-token", "username": None}),
        (b'{"token":"t-1","username":"u-1"}', {"token": "t-1", "username": "u-1"}),
    ],
)
def test_record_of_an_earlier_version_moves_under_a_master_key(store, record, credential):
    user = "analyst-01"
    legacy_key = Argon2id(
        salt=settings.setting_bytes("legacy_key_salt"), length=32, iterations=2, lanes=1, memory_cost=19456
    ).derive(machine_password(user))
    store.auth.mkdir(parents=True)
    (store.auth / "credentials.enc").write_bytes(seal.seal_state(legacy_key, record))

    assert json.loads(store.ok("api-key", env={"USER": user})) == credential
    assert mode(store.auth / "master.key") == 0o600
    assert json.loads(store.open("credentials")) == credential
    assert list(json.loads(store.open("credentials"))) == ["token", "username"]


@pytest.mark.parametrize(
    "value, stored, kept",
    [(None, True, True), ("keep", True, True), (" Consume ", True, False), ("off", False, True)],
)
def test_legacy_key_file_follows_the_migration_mode(store, value, stored, kept):
    legacy = store.state / "api_key.json"
    store.state.mkdir()
    legacy.write_text('{"api_key": "legacy-key"}')
    legacy.chmod(0o644)
    printed = json.loads(store.ok("api-key", env={"KESTOVA_MIGRATE_LEGACY": value}))

    assert printed == ({"token": "legacy-key", "username": None} if stored else None)
    assert store.file("credentials").exists() == stored
    if stored:
        assert store.open("credentials") == b'{"token":"legacy-key","username":null}'
    assert legacy.exists() == kept
    if kept:
        assert mode(legacy) == (0o600 if stored else 0o644)


def test_errors_reach_the_caller_whole(store):
    result = store.run("api-key", env={"KESTOVA_API_KEY": "   "})
    assert result.returncode == 1
    assert json.loads(result.stdout) == {
        "code": "KESTOVA_AUTH_CREDENTIAL_MISSING",
        "kind": "Credential",
        "message": "KESTOVA_API_KEY is empty",
        "message_vi": "Biến môi trường KESTOVA_API_KEY đang trống",
        "retryable": False,
        "action": "login",
    }


# --- where the state folder is ---


@pytest.mark.parametrize(
    "value, where",
    [("  {root}/chosen  ", "{root}/chosen"), ("relative/place", "{root}/work/relative/place")],
)
def test_kestova_home_is_trimmed_and_taken_from_the_working_folder(store, tmp_path, value, where):
    printed = store.ok("home", env={"KESTOVA_HOME": value.format(root=tmp_path)}).decode().strip()
    assert printed == where.format(root=tmp_path)


@pytest.mark.release_build
def test_release_build_keeps_state_in_the_user_home(store):
    (store.cwd / "pyproject.toml").write_text("")
    assert store.ok("home", env={"KESTOVA_HOME": None}).decode().strip() == str(store.home / ".kestova")


@pytest.mark.dev_build
def test_development_build_keeps_state_in_the_project(store):
    project = store.cwd / "project"
    (project / "src" / "deep").mkdir(parents=True)
    (project / "pyproject.toml").write_text("")
    printed = store.ok("home", env={"KESTOVA_HOME": None}, cwd=project / "src" / "deep").decode().strip()
    assert printed == str(project / ".kestova")


# --- several processes, killed processes ---


def test_eight_processes_on_a_fresh_folder_agree(store, tmp_path):
    for round_ in range(4):
        go = tmp_path / f"go-{round_}"
        store.state = tmp_path / f"state-{round_}"
        procs = [store.start("race", str(go), f"race-{i}") for i in range(8)]
        time.sleep(0.05)
        go.touch()
        outputs = [p.communicate(timeout=60) for p in procs]
        assert [p.returncode for p in procs] == [0] * 8, outputs

        ids = {out.decode().strip() for out, _ in outputs}
        assert len(ids) == 1 and GENERATED_ID.fullmatch(ids.pop()) is not None
        assert {out.decode().strip() for out, _ in outputs} == {(store.auth / "device_id").read_text()}
        names = sorted(p.name for p in store.auth.iterdir())
        assert names == sorted(["master.key", "device_id"] + [store.file(f"race-{i}").name for i in range(8)])
        # Every process wrote under the one key that stayed.
        writers = {store.open(f"race-{i}") for i in range(8)}
        assert writers == {f"written by {p.pid}".encode() for p in procs}


def churn_contents(n: int, size: int) -> bytes:
    """Contents number n of store_tool churn: the number in 16 digits, then bytes made from it."""
    head = b"%016d" % n
    return head + bytes((n * 31 + k) % 251 for k in range(len(head), size))


def assert_whole_or_absent(store: Store, name: str, size: int) -> None:
    """The state file is absent or one complete write; nothing but temporary files beside it."""
    entries = {p.name for p in store.auth.iterdir()} if store.auth.exists() else set()
    for entry in entries - {"master.key", store.file(name).name}:
        assert TEMPORARY_FILE.fullmatch(entry), entries
    if store.file(name).name not in entries:
        return
    plain = store.open(name)
    assert plain == churn_contents(int(plain[:16]), size)


def test_a_killed_writer_leaves_the_old_file_or_the_new(store):
    size = 256 * 1024
    rng = random.Random(20)
    for i in range(40):
        fresh_folder = i % 4 == 0  # the kill may then land while the master key is being made
        if fresh_folder:
            store.state = store.cwd.parent / f"state-{i}"
        proc = store.start("churn", "s", str(size))
        if not fresh_folder:
            assert proc.stdout.readline() == b"ready\n"
        time.sleep(rng.uniform(0, 0.03))
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=60)
        assert proc.returncode == -signal.SIGKILL
        assert_whole_or_absent(store, "s", size)
        if store.file("s").exists():
            assert store.ok("read", "s") == store.open("s")


def test_a_killed_first_run_never_spoils_the_device_id(store, tmp_path):
    rng = random.Random(21)
    for i in range(30):
        store.state = tmp_path / f"state-{i}"
        proc = store.start("device-id")
        time.sleep(rng.uniform(0, 0.004))
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=60)
        stored = store.auth / "device_id"
        before = stored.read_text() if stored.exists() else None
        assert before is None or GENERATED_ID.fullmatch(before)
        after = store.ok("device-id").decode().strip()
        assert after == (before or after) and GENERATED_ID.fullmatch(after)
