"""The development build's setting values (read by CMake too) and its test signing key."""

from __future__ import annotations

import functools
import json
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

SERVICE_FIXTURES = Path(__file__).resolve().parents[2] / "fixtures" / "service"


@functools.cache
def dev_settings() -> dict:
    """dev_settings.json: texts exactly as a development build compiles them in."""
    return json.loads((SERVICE_FIXTURES / "dev_settings.json").read_text(encoding="utf-8"))


def setting_bytes(name: str) -> bytes:
    return dev_settings()[name].encode("ascii")


@functools.cache
def signing_key() -> Ed25519PrivateKey:
    """The private half of the key a development build trusts."""
    pem = (SERVICE_FIXTURES / "signing_key.pem").read_bytes()
    key = serialization.load_pem_private_key(pem, password=None)
    assert isinstance(key, Ed25519PrivateKey)
    return key


@functools.cache
def signing_key_id() -> str:
    return (SERVICE_FIXTURES / "signing_key_id").read_text(encoding="ascii").strip()
