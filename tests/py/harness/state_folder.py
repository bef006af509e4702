"""A scenario's state folder seen from outside the module: telemetry files placed and read with the
`cryptography` package under a master key made here, and times with their nanoseconds."""

from __future__ import annotations

import calendar
import json
import os
import re
import time
from dataclasses import dataclass
from pathlib import Path

from . import seal


@dataclass(frozen=True, order=True)
class Instant:
    """A UTC time to the nanosecond (datetime keeps microseconds only)."""

    seconds: int
    nanos: int = 0

    @staticmethod
    def now() -> "Instant":
        return Instant(*divmod(time.time_ns(), 10**9))

    def plus(self, seconds: int) -> "Instant":
        return Instant(self.seconds + seconds, self.nanos)

    def text(self, offset: str = "Z") -> str:
        """RFC 3339 as the module writes it: a fraction of 3, 6 or 9 digits only when needed."""
        out = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(self.seconds))
        if self.nanos:
            digits = f"{self.nanos:09d}"
            for width in (3, 6):
                if digits[width:] == "0" * (9 - width):
                    digits = digits[:width]
                    break
            out += "." + digits
        return out + offset

    @staticmethod
    def parse(text: str) -> "Instant":
        """The UTC forms the module writes ("Z" or "+00:00")."""
        m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?(Z|\+00:00)", text)
        if not m:
            raise ValueError(f"not a UTC time of the module: {text!r}")
        seconds = calendar.timegm(time.strptime(m[1], "%Y-%m-%dT%H:%M:%S"))
        return Instant(seconds, int((m[2] or "0").ljust(9, "0")))


class StateFolder:
    """The `auth` folder of a state folder; file names without their extension (".enc", or ".json"
    in the plain-file build mode 2)."""

    def __init__(self, root: Path, build_mode: int) -> None:
        self.root = root
        self.encrypted = build_mode != 2

    @property
    def auth(self) -> Path:
        return self.root / "auth"

    def path(self, name: str) -> Path:
        return self.auth / (name + (".enc" if self.encrypted else ".json"))

    def make_auth(self) -> Path:
        """The owner-only `auth` folder, made when missing."""
        if not self.auth.exists():
            self.auth.mkdir(parents=True)
            self.auth.chmod(0o700)
        return self.auth

    def master_key(self) -> bytes:
        key = self.auth / "master.key"
        if not key.exists():
            self.make_auth()
            key.write_bytes(os.urandom(32))
            key.chmod(0o600)
        return key.read_bytes()

    def seal(self, data: bytes) -> bytes:
        """What the module stores for these bytes: sealed under the master key, or as they are in
        the plain-file build mode. The master key is made either way, as the module makes it with
        the first file it stores."""
        key = self.master_key()
        return seal.seal_state(key, data) if self.encrypted else data

    def place(self, name: str, document: dict | str) -> None:
        """Writes the document (a dict as compact JSON, a str as it is) as the module would."""
        text = document if isinstance(document, str) else json.dumps(document, separators=(",", ":"))
        data = self.seal(text.encode())
        path = self.path(name)
        path.write_bytes(data)
        path.chmod(0o600)

    def open(self, name: str) -> bytes | None:
        """The stored bytes of the file, opened; None when there is no file."""
        path = self.path(name)
        if not path.exists():
            return None
        data = path.read_bytes()
        return seal.open_state(self.master_key(), data) if self.encrypted else data

    def plaintext(self, name: str) -> str | None:
        data = self.open(name)
        return None if data is None else data.decode()

    def read(self, name: str) -> dict | None:
        text = self.plaintext(name)
        return None if text is None else json.loads(text)

    def names(self) -> set[str]:
        return {p.name for p in self.auth.iterdir()} if self.auth.exists() else set()
