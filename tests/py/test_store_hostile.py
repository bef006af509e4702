"""The local state on hostile state folders: symbolic links in place of each file and folder,
files of another user, truncated, bit-flipped and huge files, folders and pipes in place of files,
read-only folders, and a full disk (a file size limit on the driver's process). Every operation of
the store gives its result, its absent value or its error, never a crash; nothing is written
through a link, and no file but the one an operation writes changes.

Like tests/py/test_store.py, these drive tests/cpp/tools/store_tool.cpp. Run by root, the driver
runs as an unprivileged user (nobody), so that permission bits mean what they mean to a user; the
cases that give a file to another user need root and are skipped otherwise.
"""

from __future__ import annotations

import json
import os
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest
from harness import seal
from harness.fresh import scenario_env
from test_store import store_tool  # noqa: F401 - the fixture of the store driver

ROOT_ONLY = os.geteuid() == 0
NEEDS_ROOT = "needs root to give a file to another user: run the tests as root"
NOBODY = 65534
OTHER_USER = 4242  # owns the files "of another user"; no process runs as it

DEVICE_ID = "kxdev_" + "0123456789abcdef" * 3
STATE = b'{"n":1}'
NEW_STATE = b'{"n":2}'
TOKEN, NEW_TOKEN = "tok-1", "tok-2"
LEGACY_ID = "legacy-device-0001"

OK = "ok"
ABSENT = "absent"
# The store's messages met here, with their Vietnamese counterparts.
VI = {
    "Refusing to use a credential symlink": "Từ chối dùng tệp lưu khoá API là liên kết tượng trưng (symlink)",
    "Refusing to use a device identity symlink": "Từ chối dùng tệp mã thiết bị là liên kết tượng trưng (symlink)",
    "Unable to inspect credential path": "Không kiểm tra được đường dẫn tệp lưu khoá API",
    "Unable to create the Kestova data directory": "Không tạo được thư mục dữ liệu của Kestova",
    "Unable to create the auth directory": "Không tạo được thư mục xác thực",
    "Unable to secure the auth directory": "Không đặt được quyền truy cập an toàn cho thư mục xác thực",
    "Unable to read the credential master key": "Không đọc được khoá chủ dùng để mã hoá khoá API",
    "Credential master key has an invalid length": "Khoá chủ dùng để mã hoá khoá API có độ dài không hợp lệ",
    "Credential master key is not owned by the current user": (
        "Khoá chủ dùng để mã hoá khoá API không thuộc về người dùng hiện tại"
    ),
    "Unable to write a secure temporary file": "Không ghi được tệp tạm an toàn",
    "Unable to atomically replace credential file": "Không thay được tệp lưu khoá API trong một bước",
    "Credential file is corrupt": "Tệp lưu khoá API bị hỏng",
    "Credential file cannot be decrypted": "Không giải mã được tệp lưu khoá API",
    "Unable to read the credential file": "Không đọc được tệp lưu khoá API",
    "Unable to read the legacy API key": "Không đọc được tệp khoá API cũ",
    "Unable to read the device identity": "Không đọc được mã thiết bị đã lưu",
    "Persisted device identity has an invalid format": "Mã thiết bị đã lưu sai định dạng",
    "Unable to persist the device identity": "Không lưu được mã thiết bị",
}
SYMLINK, DEVICE_SYMLINK = "Refusing to use a credential symlink", "Refusing to use a device identity symlink"
LENGTH = "Credential master key has an invalid length"
UNDECRYPTABLE = "Credential file cannot be decrypted"

# The operations, in the order a case runs them (the two writes last: they change the folder).
OPERATIONS = ("read", "api-key", "device-id", "write", "save-key")
# What a successful write changes.
WRITES = {"write": "state/auth/s.enc", "save-key": "state/auth/credentials.enc"}


# The cases name the encrypted files, and their outcomes are those of encrypted files.
pytestmark = pytest.mark.encrypted_files


@dataclass(frozen=True)
class Runner:
    """Who the driver runs as."""

    uid: int
    gid: int

    @property
    def is_self(self) -> bool:
        return self.uid == os.geteuid()


@pytest.fixture(scope="session")
def runner(store_tool) -> Runner:  # noqa: F811 - the fixture imported above
    if not ROOT_ONLY:
        return Runner(os.geteuid(), os.getegid())
    probe = tempfile.mkdtemp(prefix="kestova-probe-")
    try:
        os.chmod(probe, 0o755)
        done = subprocess.run(
            [store_tool, "home"],
            env={"PATH": os.environ.get("PATH", ""), "KESTOVA_HOME": probe, "HOME": probe},
            user=NOBODY,
            group=NOBODY,
            extra_groups=[],
            capture_output=True,
        )
    except PermissionError:
        done = None
    finally:
        shutil.rmtree(probe)
    if done is None or done.returncode != 0:
        return Runner(0, 0)  # the cases that need permission bits to hold skip themselves
    return Runner(NOBODY, NOBODY)


@pytest.fixture
def unprivileged(runner) -> None:
    if runner.uid == 0:
        pytest.skip(
            "root passes every permission check, and the driver cannot run as nobody from where it was built:"
            " build where every user can read"
        )


def give(path: Path, uid: int, gid: int) -> None:
    """Owner of the path and of everything under it, links themselves included."""
    os.lchown(path, uid, gid)
    if path.is_dir() and not path.is_symlink():
        for dirpath, dirnames, filenames in os.walk(path):
            for name in dirnames + filenames:
                os.lchown(os.path.join(dirpath, name), uid, gid)


def snapshot(root: Path) -> dict[str, tuple]:
    """Every entry under root, never followed: what a file holds, where a link points."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            st = p.lstat()
            rel = str(p.relative_to(root))
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(p))
            elif stat.S_ISREG(st.st_mode):
                # Huge sparse files are compared by size.
                out[rel] = ("file", p.read_bytes() if st.st_size < 1 << 20 else st.st_size)
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir",)
            else:
                out[rel] = ("other", stat.S_IFMT(st.st_mode))
    return out


class Folder:
    """A filled state folder (the state file "s", a stored key, a stored device id) under a root
    that also holds the targets of planted links, and the driver to run on it."""

    def __init__(self, tool: str, runner: Runner, template: Path) -> None:
        self.tool = tool
        self.runner = runner
        self.root = Path(tempfile.mkdtemp(prefix="kestova-hostile-"))
        os.chmod(self.root, 0o755)
        shutil.copytree(template, self.root, symlinks=True, dirs_exist_ok=True)
        give(self.root, runner.uid, runner.gid)

    @property
    def state(self) -> Path:
        return self.root / "state"

    @property
    def auth(self) -> Path:
        return self.state / "auth"

    @property
    def outside(self) -> Path:
        return self.root / "outside"

    def remove(self) -> None:
        for dirpath, dirnames, _ in os.walk(self.root):
            for name in dirnames:
                p = Path(dirpath) / name
                if not p.is_symlink():
                    p.chmod(0o755)
        shutil.rmtree(self.root)

    def plant(self, make) -> None:
        """Runs make() as this process, then gives what it made to the runner."""
        make()
        give(self.root, self.runner.uid, self.runner.gid)

    def run(
        self, operation: str, *, file_size_limit: int | None = None, env: dict | None = None
    ) -> subprocess.CompletedProcess:
        args = {"read": ["read", "s"], "write": ["write", "s"], "save-key": ["save-key", NEW_TOKEN]}.get(
            operation, [operation]
        )
        env = scenario_env(self.root / "home", self.state, env)
        env.pop("LD_PRELOAD", None)  # an instrumented driver carries its own runtime

        def limit_file_size():
            # A full disk as a process sees it: writes fail with EFBIG, as in a Python process,
            # which ignores SIGXFSZ.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

        switch = {} if self.runner.is_self else {"user": self.runner.uid, "group": self.runner.gid, "extra_groups": []}
        return subprocess.run(
            [self.tool, *args],
            input=NEW_STATE if operation == "write" else b"",
            env=env,
            cwd=self.root,
            capture_output=True,
            timeout=60,
            preexec_fn=limit_file_size if file_size_limit is not None else None,
            **switch,
        )

    def master_key(self) -> bytes:
        return (self.auth / "master.key").read_bytes()

    def check(self, operation: str, want, written_under: str = "state") -> None:
        """Runs the operation and checks its outcome, and that nothing else changed (a write
        changes its file in the folder `written_under`)."""
        before = snapshot(self.root)
        done = self.run(operation)
        outcome = self.outcome(operation, done)
        assert outcome == want, (operation, done.stdout, done.stderr)
        after = snapshot(self.root)
        changed = {k for k in before.keys() | after.keys() if before.get(k) != after.get(k)}
        written = WRITES.get(operation, "").replace("state/", written_under + "/", 1)
        allowed = {written} if operation in WRITES and want == OK else set()
        assert changed <= allowed, (operation, sorted(changed))
        if operation == "write" and want == OK:
            assert seal.open_state(self.master_key(), (self.auth / "s.enc").read_bytes()) == NEW_STATE
        if operation == "save-key" and want == OK:
            record = seal.open_state(self.master_key(), (self.auth / "credentials.enc").read_bytes())
            assert json.loads(record) == {"token": NEW_TOKEN, "username": None}

    @staticmethod
    def outcome(operation: str, done: subprocess.CompletedProcess):
        """OK when the operation gave the folder's own value (or wrote), ABSENT, the error's
        English message, or ("other", output) for anything else."""
        if done.returncode == 1:
            e = json.loads(done.stdout)
            assert (e["code"], e["kind"], e["retryable"], e["action"]) == ("KESTOVA_AUTH_STORAGE", "Storage", False, None)
            assert e["message_vi"] == VI[e["message"]], e
            return e["message"]
        if done.returncode == 3 and operation == "read":
            return ABSENT
        if done.returncode != 0:
            return ("crashed", done.returncode, done.stderr.decode(errors="replace")[-2000:])
        out = done.stdout
        own = {
            "read": STATE,
            "api-key": json.dumps({"token": TOKEN, "username": None}, separators=(",", ":")).encode() + b"\n",
            "device-id": DEVICE_ID.encode() + b"\n",
            "write": b"",
            "save-key": b"",
        }[operation]
        if out == own:
            return OK
        if operation == "api-key" and out == b"null\n":
            return ABSENT
        return ("other", out.decode(errors="replace"))


@pytest.fixture(scope="session")
def template(store_tool, tmp_path_factory) -> Path:  # noqa: F811
    """The filled folder every case starts from, made by the driver itself."""
    root = tmp_path_factory.mktemp("hostile-template")
    env = scenario_env(root / "home", root / "state")
    env.pop("LD_PRELOAD", None)
    (root / "home").mkdir()
    (root / "outside").mkdir()
    for args, stdin in ((["write", "s"], STATE), (["save-key", TOKEN], b"")):
        done = subprocess.run([store_tool, *args], input=stdin, env=env, capture_output=True, timeout=60)
        assert done.returncode == 0, done
    stored = root / "state" / "auth" / "device_id"
    stored.write_text(DEVICE_ID)
    stored.chmod(0o600)
    return root


@pytest.fixture
def folder(store_tool, runner, template):  # noqa: F811
    f = Folder(store_tool, runner, template)
    yield f
    f.remove()


def expect(**wants) -> dict:
    """The outcome of every operation: OK unless given (write_key for save-key)."""
    return {op: wants.get(op.replace("-", "_"), OK) for op in OPERATIONS}


def run_all(folder: Folder, wants: dict) -> None:
    for operation in OPERATIONS:
        folder.check(operation, wants[operation])


# --- symbolic links in place of each file and folder ---

LINKED = {
    # what is replaced by a link: the outcome of each operation (the state folder itself: below)
    "state/auth": expect(read=ABSENT, write=SYMLINK, device_id=DEVICE_SYMLINK, api_key=SYMLINK, save_key=SYMLINK),
    "state/auth/master.key": expect(read=ABSENT, write=SYMLINK, api_key=SYMLINK, save_key=SYMLINK),
    "state/auth/s.enc": expect(read=ABSENT, write=SYMLINK),
    "state/auth/credentials.enc": expect(api_key=SYMLINK, save_key=SYMLINK),
    "state/auth/device_id": expect(device_id=DEVICE_SYMLINK),
}


@pytest.mark.parametrize("dangling", [False, True], ids=["to-a-copy", "dangling"])
@pytest.mark.parametrize("entry", list(LINKED))
def test_links_in_place_of_the_store(folder, entry, dangling):
    original = folder.root / entry
    target = folder.outside / original.name

    def plant():
        if dangling:
            shutil.rmtree(original) if original.is_dir() else original.unlink()
        else:
            shutil.move(original, target)
        original.symlink_to(target)

    folder.plant(plant)
    run_all(folder, LINKED[entry])
    # Nothing was made or written through the link.
    assert target.exists() != dangling


# The state folder itself behind a link (a moved folder linked back) is used like the folder when
# the link and the folder it names are the user's own; a link to nothing, or one where either is
# another user's, is not used: it reads as empty, and nothing is created or written through it.
REFUSED_STATE = expect(read=ABSENT, api_key=ABSENT, write=SYMLINK, device_id=DEVICE_SYMLINK, save_key=SYMLINK)
STATE_LINKS = {
    # the case: whose the link is, whose the folder it names is (None: it names nothing)
    "own": ("runner", "runner"),
    "dangling": ("runner", None),
    "link-of-another-user": ("other", "runner"),
    "folder-of-another-user": ("runner", "other"),
}


@pytest.mark.parametrize("case", list(STATE_LINKS))
def test_link_in_place_of_the_state_folder(folder, case):
    link_owner, target_owner = STATE_LINKS[case]
    if "other" in STATE_LINKS[case] and not ROOT_ONLY:
        pytest.skip(NEEDS_ROOT)
    target = folder.outside / "state"

    def plant():
        if target_owner is None:
            shutil.rmtree(folder.state)
        else:
            shutil.move(folder.state, target)
        folder.state.symlink_to(target)

    folder.plant(plant)
    if link_owner == "other":
        os.lchown(folder.state, OTHER_USER, OTHER_USER)
    if target_owner == "other":
        give(target, OTHER_USER, OTHER_USER)
        target.chmod(0o755)  # open to the driver, which sees whose it is
    if case != "own":
        run_all(folder, REFUSED_STATE)
        assert target.exists() == (target_owner is not None)
        return
    for operation in OPERATIONS:
        folder.check(operation, OK, written_under="outside/state")
    assert folder.state.is_symlink()


# A link on the way to the state folder (KESTOVA_HOME naming a folder inside a linked one) is
# followed when it is the user's or root's (the system's own links); another user's could be
# pointed elsewhere at any moment, so the folder behind it is not used.
@pytest.mark.parametrize("link_owner", ["runner", "root", "other"])
def test_link_on_the_way_to_the_state_folder(folder, link_owner):
    if link_owner == "other" and not ROOT_ONLY:
        pytest.skip(NEEDS_ROOT)
    base = folder.outside / "base"
    way = folder.root / "way"

    def plant():
        base.mkdir()
        shutil.move(folder.state, base / "state")
        way.symlink_to(base)

    folder.plant(plant)
    owner = {"runner": folder.runner.uid, "root": 0, "other": OTHER_USER}[link_owner]
    os.lchown(way, owner, owner)
    env = {"KESTOVA_HOME": str(way / "state")}
    before = snapshot(folder.root)
    outcomes = {op: Folder.outcome(op, folder.run(op, env=env)) for op in OPERATIONS}
    if link_owner == "other":
        assert outcomes == REFUSED_STATE
        assert snapshot(folder.root) == before
    else:
        assert outcomes == expect()
        assert seal.open_state(
            (base / "state" / "auth" / "master.key").read_bytes(), (base / "state" / "auth" / "s.enc").read_bytes()
        ) == NEW_STATE


LEGACY_FILES = {
    # a file of earlier versions behind a link, holding an id that would replace the stored one
    "state/device.id": LEGACY_ID,
    "state/user.json": json.dumps({"uuid": LEGACY_ID}),
    "state/id/hw_info.json": json.dumps({"device_id": LEGACY_ID}),
    "state/id/machine_id.txt": LEGACY_ID,
}


@pytest.mark.parametrize("link_folder", [False, True], ids=["file-linked", "id-folder-linked"])
@pytest.mark.parametrize("entry", list(LEGACY_FILES))
def test_legacy_id_files_behind_links_are_skipped(folder, entry, link_folder):
    if link_folder and not entry.startswith("state/id/"):
        pytest.skip("only the id folder's files sit behind a folder")

    def plant():
        placed = folder.outside / "id" / Path(entry).name
        placed.parent.mkdir(parents=True, exist_ok=True)
        placed.write_text(LEGACY_FILES[entry])
        if link_folder:
            (folder.state / "id").symlink_to(placed.parent)
        else:
            (folder.root / entry).parent.mkdir(parents=True, exist_ok=True)
            (folder.root / entry).symlink_to(placed)

    folder.plant(plant)
    run_all(folder, expect())  # the stored id stays


@pytest.mark.parametrize("dangling", [False, True], ids=["to-a-copy", "dangling"])
def test_legacy_key_file_behind_a_link(folder, dangling):
    target = folder.outside / "api_key.json"

    def plant():
        (folder.auth / "credentials.enc").unlink()
        if not dangling:
            target.write_text('{"api_key": "linked-legacy-key"}')
        (folder.state / "api_key.json").symlink_to(target)

    folder.plant(plant)
    for operation in ("api-key", "save-key"):
        folder.check(operation, SYMLINK if operation == "api-key" else OK)
    assert target.exists() != dangling


# --- truncated, bit-flipped and lengthened files ---


def truncated(n: int):
    return lambda data: data[:n]


def flipped(where: str, mask: int):
    def change(data: bytes) -> bytes:
        i = {"first": 0, "middle": len(data) // 2, "last": len(data) - 1}[where]
        return data[:i] + bytes([data[i] ^ mask]) + data[i + 1 :]

    return change


CORRUPTIONS = {
    "empty": truncated(0),
    "11-bytes": truncated(11),
    "12-bytes": truncated(12),
    "27-bytes": truncated(27),
    "one-short": lambda data: data[:-1],
    "first-bit": flipped("first", 0x01),
    "middle-bit": flipped("middle", 0x80),
    "last-bit": flipped("last", 0x01),
    "one-more": lambda data: data + b"\x00",
}


def corrupted_wants(entry: str, corruption: str, size: int) -> dict:
    if entry == "s.enc":
        return expect(read=ABSENT)
    if entry == "credentials.enc":
        return expect(api_key="Credential file is corrupt" if size < 12 else UNDECRYPTABLE)
    if entry == "master.key":
        if size != 32:
            return expect(read=ABSENT, write=LENGTH, api_key=LENGTH, save_key=LENGTH)
        # Another key of the right length: nothing opens under it, and writes go on under it.
        return expect(read=ABSENT, api_key=UNDECRYPTABLE)
    assert entry == "device_id"
    if corruption == "first-bit":  # "jxdev_...": an id of the user's own form
        return expect(device_id=("other", "j" + DEVICE_ID[1:] + "\n"))
    return expect(device_id="Persisted device identity has an invalid format")


@pytest.mark.parametrize("corruption", list(CORRUPTIONS))
@pytest.mark.parametrize("entry", ["s.enc", "credentials.enc", "master.key", "device_id"])
def test_corrupted_files(folder, entry, corruption):
    path = folder.auth / entry
    data = CORRUPTIONS[corruption](path.read_bytes())
    path.write_bytes(data)
    run_all(folder, corrupted_wants(entry, corruption, len(data)))


# --- huge files: refused unread (sparse files, so they take no room) ---

TERABYTE = 1 << 40
STATE_FILE_LIMIT = (1 << 36) + 28  # nonce, 2^36 plaintext bytes, tag
SMALL_FILE_LIMIT = 1 << 20

HUGE = {
    # the file, its size, whether the stored key is removed first, the outcomes
    "s.enc": ("state/auth/s.enc", STATE_FILE_LIMIT + 1, False, expect(read=ABSENT)),
    "credentials.enc": ("state/auth/credentials.enc", STATE_FILE_LIMIT + 1, False, expect(api_key=UNDECRYPTABLE)),
    "master.key": ("state/auth/master.key", TERABYTE, False, expect(read=ABSENT, write=LENGTH, api_key=LENGTH, save_key=LENGTH)),
    "device_id": ("state/auth/device_id", TERABYTE, False, expect(device_id="Persisted device identity has an invalid format")),
    "device_id-just-past": (
        "state/auth/device_id",
        SMALL_FILE_LIMIT + 1,
        False,
        expect(device_id="Persisted device identity has an invalid format"),
    ),
    "api_key.json": ("state/api_key.json", TERABYTE, True, expect(api_key="Unable to read the legacy API key")),
    "device.id": ("state/device.id", TERABYTE, False, expect()),
    "user.json": ("state/user.json", TERABYTE, False, expect()),
    "machine_id.txt": ("state/id/machine_id.txt", TERABYTE, False, expect()),
}


@pytest.mark.parametrize("case", list(HUGE))
def test_huge_files(folder, case):
    entry, size, no_key, wants = HUGE[case]
    path = folder.root / entry

    def plant():
        if no_key:
            (folder.auth / "credentials.enc").unlink()
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "ab") as f:
            f.truncate(size)

    try:
        folder.plant(plant)
    except OSError as e:
        pytest.skip(f"this filesystem keeps no sparse file of {size} bytes: {e}")
    if no_key:
        wants = dict(wants, **{"save-key": OK})
    run_all(folder, wants)


def test_small_file_limit_is_exact(folder):
    # A stored id padded with blanks to the limit is still read; one byte more is refused.
    stored = folder.auth / "device_id"
    stored.write_bytes(DEVICE_ID.encode().ljust(SMALL_FILE_LIMIT, b" "))
    folder.check("device-id", OK)
    stored.write_bytes(DEVICE_ID.encode().ljust(SMALL_FILE_LIMIT + 1, b" "))
    folder.check("device-id", "Persisted device identity has an invalid format")


# --- folders and pipes in place of files ---

NOT_FILES = {
    # what stands in place of the file: the outcomes
    "s.enc": expect(read=ABSENT, write="Unable to atomically replace credential file"),
    "credentials.enc": expect(api_key="Unable to read the credential file", save_key="Unable to atomically replace credential file"),
    "master.key": expect(
        read=ABSENT,
        write="Unable to read the credential master key",
        api_key="Unable to read the credential master key",
        save_key="Unable to read the credential master key",
    ),
    "device_id": expect(device_id="Unable to read the device identity"),
}
# A pipe is replaced by a write like a file (only a folder cannot be).
PIPE_WRITES = {"s.enc": "write", "credentials.enc": "save-key"}


@pytest.mark.parametrize("kind", ["folder", "pipe"])
@pytest.mark.parametrize("entry", list(NOT_FILES))
def test_folders_and_pipes_in_place_of_files(folder, entry, kind):
    path = folder.auth / entry

    def plant():
        path.unlink()
        if kind == "folder":
            path.mkdir()
        else:
            os.mkfifo(path, 0o600)

    folder.plant(plant)
    wants = dict(NOT_FILES[entry])
    if kind == "pipe" and entry in PIPE_WRITES:
        wants[PIPE_WRITES[entry]] = OK
    run_all(folder, wants)


@pytest.mark.parametrize("kind", ["folder", "pipe"])
def test_legacy_key_file_that_is_not_a_file(folder, kind):
    def plant():
        (folder.auth / "credentials.enc").unlink()
        legacy = folder.state / "api_key.json"
        legacy.mkdir() if kind == "folder" else os.mkfifo(legacy, 0o600)

    folder.plant(plant)
    folder.check("api-key", "Unable to read the legacy API key")


@pytest.mark.parametrize(
    "entry, wants",
    [
        (
            "state/auth",
            expect(
                read=ABSENT,
                write="Unable to create the auth directory",
                device_id="Unable to create the auth directory",
                api_key="Unable to inspect credential path",
                save_key="Unable to create the auth directory",
            ),
        ),
        (
            "state",
            expect(
                read=ABSENT,
                api_key=ABSENT,
                write="Unable to create the Kestova data directory",
                device_id="Unable to create the Kestova data directory",
                save_key="Unable to create the Kestova data directory",
            ),
        ),
    ],
    ids=["auth", "state-folder"],
)
def test_files_in_place_of_folders(folder, entry, wants):
    def plant():
        shutil.rmtree(folder.root / entry)
        (folder.root / entry).write_text("a file")

    folder.plant(plant)
    run_all(folder, wants)


# --- read-only folders, files of another user ---


def test_read_only_parent_of_a_new_state_folder(unprivileged, folder):
    def plant():
        shutil.rmtree(folder.state)
        folder.state.mkdir(mode=0o500)

    folder.plant(plant)
    folder.state.chmod(0o500)
    run_all(
        folder,
        expect(
            read=ABSENT,
            api_key=ABSENT,
            write="Unable to create the auth directory",
            device_id="Unable to create the auth directory",
            save_key="Unable to create the auth directory",
        ),
    )
    assert list(folder.state.iterdir()) == []


def test_read_only_state_folder_with_its_auth(unprivileged, folder):
    # `auth` is what the store writes in: a read-only folder around it changes nothing.
    folder.state.chmod(0o500)
    run_all(folder, expect())


def test_read_only_auth_is_made_owner_only_again(unprivileged, folder):
    folder.auth.chmod(0o500)
    run_all(folder, expect())
    assert stat.S_IMODE(folder.auth.stat().st_mode) == 0o700


def not_used(error: str) -> dict:
    """Another user's folder, open to all: nothing is read from it, and every write fails."""
    return expect(read=ABSENT, api_key=ABSENT, write=error, device_id=error, save_key=error)


OTHER_USERS = {
    # the entry given to another user with these permission bits: the outcomes
    "master-key-unreadable": ("state/auth/master.key", 0o600, expect(
        read=ABSENT,
        write="Unable to read the credential master key",
        api_key="Unable to read the credential master key",
        save_key="Unable to read the credential master key",
    )),
    "master-key-readable": ("state/auth/master.key", 0o644, expect(
        read=ABSENT,
        write="Credential master key is not owned by the current user",
        api_key="Credential master key is not owned by the current user",
        save_key="Credential master key is not owned by the current user",
    )),
    "auth-closed": ("state/auth", 0o700, expect(
        read=ABSENT,
        write="Unable to create the auth directory",
        device_id="Unable to create the auth directory",
        api_key="Unable to inspect credential path",
        save_key="Unable to create the auth directory",
    )),
    "auth-open": ("state/auth", 0o777, not_used("Unable to secure the auth directory")),
    "state-folder-open": ("state", 0o777, not_used("Unable to create the Kestova data directory")),
    "state-file": ("state/auth/s.enc", 0o600, expect(read=ABSENT)),
    "stored-key": ("state/auth/credentials.enc", 0o600, expect(api_key="Unable to read the credential file")),
    "device-id": ("state/auth/device_id", 0o600, expect(device_id="Unable to read the device identity")),
}


@pytest.mark.skipif(not ROOT_ONLY, reason=NEEDS_ROOT)
@pytest.mark.parametrize("case", list(OTHER_USERS))
def test_files_of_another_user(unprivileged, folder, case):
    entry, mode, wants = OTHER_USERS[case]
    path = folder.root / entry
    os.chown(path, OTHER_USER, OTHER_USER)
    path.chmod(mode)
    run_all(folder, wants)


@pytest.mark.skipif(not ROOT_ONLY, reason=NEEDS_ROOT)
@pytest.mark.parametrize("stored", [False, True], ids=["no-stored-key", "stored-key"])
def test_legacy_key_file_of_another_user_is_left_alone(folder, stored):
    # Another user's key file in the state folder is not the user's key: never taken in, made
    # owner-only or removed (KESTOVA_MIGRATE_LEGACY=consume included).
    def plant():
        if not stored:
            (folder.auth / "credentials.enc").unlink()
        (folder.state / "api_key.json").write_text('{"api_key": "theirs"}')

    folder.plant(plant)
    legacy = folder.state / "api_key.json"
    os.chown(legacy, OTHER_USER, OTHER_USER)
    legacy.chmod(0o644)
    folder.check("api-key", OK if stored else ABSENT)
    before = snapshot(folder.root)
    consumed = folder.run("api-key", env={"KESTOVA_MIGRATE_LEGACY": "consume"})
    assert Folder.outcome("api-key", consumed) == (OK if stored else ABSENT)
    assert snapshot(folder.root) == before
    assert stat.S_IMODE(legacy.stat().st_mode) == 0o644


# --- a full disk ---


def test_full_disk_on_a_fresh_folder(folder):
    shutil.rmtree(folder.state)
    for limit, operation, want in [
        (0, "write", "Unable to write a secure temporary file"),  # the master key does not fit
        (33, "write", "Unable to write a secure temporary file"),  # the key does, the file does not
        (33, "device-id", "Unable to persist the device identity"),
    ]:
        done = folder.run(operation, file_size_limit=limit)
        assert Folder.outcome(operation, done) == want, (limit, operation)
        # Nothing half-written is left: at most a whole master key.
        left = {p.name: p.stat().st_size for p in folder.auth.iterdir()}
        assert left in ({}, {"master.key": 32}), left


@pytest.mark.parametrize(
    "operation, want",
    [
        ("write", "Unable to write a secure temporary file"),
        ("save-key", "Unable to write a secure temporary file"),
        ("read", OK),
        ("api-key", OK),
        ("device-id", OK),
    ],
)
def test_full_disk_keeps_what_was_written(folder, operation, want):
    before = snapshot(folder.root)
    # Room for no new file of more than 16 bytes.
    done = folder.run(operation, file_size_limit=16)
    assert Folder.outcome(operation, done) == want
    assert snapshot(folder.root) == before
