"""Test vectors that tie the harness to the module's primitives: made here with the harness's
helpers (tools/make_fixtures_state.py writes them to tests/fixtures/state/vectors.json), checked
byte for byte by the C++ tests (tests/cpp/test_state_vectors.cpp), and made again by
tests/py/test_harness.py to show the helpers still produce them. Every input is fixed, so the file
is the same on every run."""

from __future__ import annotations

import hashlib
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.kdf.argon2 import Argon2id

from . import seal
from .settings import dev_settings, setting_bytes

VECTORS_FILE = Path(__file__).resolve().parents[2] / "fixtures" / "state" / "vectors.json"

# Argon2id parameters of the legacy credential key.
LEGACY_PASSES = 2
LEGACY_MEMORY_KIB = 19456
LEGACY_LANES = 1


def fixed_bytes(tag: str, n: int) -> bytes:
    """n bytes that stand in for randomness: SHA-256 of a tag, repeated."""
    digest = hashlib.sha256(tag.encode()).digest()
    return (digest * (n // 32 + 1))[:n]


def build() -> dict:
    settings = dev_settings()
    label = setting_bytes("telemetry_label")

    master_key = fixed_bytes("master key", 32)
    state_plain = '{"key_sha256":null,"consent":"granted","accepting":true}'
    state_nonce = fixed_bytes("state nonce", 12)

    payload = '{"telemetry":{"enabled":true,"sample":1}}'
    envelope = seal.envelope_text(seal.signed_envelope(payload.encode(), "client_policy_v1"))

    collection = X25519PrivateKey.from_private_bytes(fixed_bytes("collection key", 32))
    collection_pk = seal.b64(seal.raw_public(collection))
    report = '{"schema":1,"tid":"0123456789abcdef0123456789abcdef","seq":1}'
    ephemeral = fixed_bytes("ephemeral", 32)
    report_nonce = fixed_bytes("report nonce", 12)
    sealed = seal.seal_report(report.encode(), "kx-col01", collection_pk, ephemeral=ephemeral, nonce=report_nonce)

    api_key = "kx_test_0123456789"
    config_text = '{"feature":"on","note":"cấu hình"}'
    config_nonce = fixed_bytes("config nonce", 12)

    legacy_password = settings["legacy_default_user"]
    legacy_salt = settings["legacy_key_salt"]
    legacy_key = Argon2id(
        salt=legacy_salt.encode(),
        length=32,
        iterations=LEGACY_PASSES,
        lanes=LEGACY_LANES,
        memory_cost=LEGACY_MEMORY_KIB,
    ).derive(legacy_password.encode())

    return {
        "state_file": {
            "master_key": master_key.hex(),
            "plaintext": state_plain,
            "file": seal.seal_state(master_key, state_plain.encode(), nonce=state_nonce).hex(),
        },
        "envelope": {
            "key_line": settings["signing_key_line"],
            "prefix": settings["policy_prefix"],
            "payload": payload,
            "text": envelope,
        },
        "report": {
            "label": settings["telemetry_label"],
            "private_key": fixed_bytes("collection key", 32).hex(),
            "public_key": collection_pk,
            "ephemeral": ephemeral.hex(),
            "report": report,
            "sealed": sealed,
        },
        "config_aead_v2": {
            "salt": settings["hkdf_salt"],
            "info_prefix": settings["hkdf_info_prefix"],
            "api_key": api_key,
            "name": "client_policy",
            "text": config_text,
            "body": seal.config_aead_v2(config_text, api_key, "client_policy", nonce=config_nonce),
        },
        "config_buffer": {
            "api_key": api_key,
            "text": config_text,
            "body": seal.config_buffer(config_text, api_key),
        },
        "pseudonymous_id": {
            "label": settings["telemetry_label"],
            "device_id": "kxdev_" + "ab" * 24,
            "id": seal.pseudonymous_id("kxdev_" + "ab" * 24, label=label),
        },
        "legacy_key": {
            "password": legacy_password,
            "salt": legacy_salt,
            "passes": LEGACY_PASSES,
            "memory_kib": LEGACY_MEMORY_KIB,
            "lanes": LEGACY_LANES,
            "key": legacy_key.hex(),
        },
    }
