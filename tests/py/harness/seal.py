"""Bytes of the module's formats made and opened with the `cryptography` package.

Tests check what the module writes and sends with these, never with the module's own code. The
texts that differ between builds (the telemetry label, the policy prefix, the configuration HKDF
salt and info prefix) default to the development build's values.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import os

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from .settings import setting_bytes, signing_key, signing_key_id

NONCE_BYTES = 12
TAG_BYTES = 16
SEALED_REPORT_MEMBERS = ["v", "kid", "epk", "n", "ct"]


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def b64decode_strict(text: str) -> bytes:
    """Standard Base64 that is canonical: padded, and no stray bits."""
    data = base64.b64decode(text, validate=True)
    if b64(data) != text:
        raise ValueError(f"not canonical Base64: {text!r}")
    return data


def raw_public(key: Ed25519PrivateKey | X25519PrivateKey) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


# Encrypted state files: nonce, AES-256-GCM ciphertext, tag; no associated data.


def seal_state(master_key: bytes, plaintext: bytes, nonce: bytes | None = None) -> bytes:
    nonce = os.urandom(NONCE_BYTES) if nonce is None else nonce
    return nonce + AESGCM(master_key).encrypt(nonce, plaintext, None)


def open_state(master_key: bytes, data: bytes) -> bytes:
    """The plaintext; raises for a file too short to hold nonce and tag or one that fails its tag."""
    if len(data) < NONCE_BYTES + TAG_BYTES:
        raise ValueError(f"a state file of {len(data)} bytes holds no nonce and tag")
    return AESGCM(master_key).decrypt(data[:NONCE_BYTES], data[NONCE_BYTES:], None)


# Signed envelopes: the signature covers the domain prefix followed by the payload bytes.


def signed_envelope(
    payload: bytes,
    fmt: str,
    *,
    prefix: bytes | None = None,
    key: Ed25519PrivateKey | None = None,
    key_id: str | None = None,
    alg: str = "ed25519",
) -> dict:
    """The envelope as a dict (tests may change members before writing it with envelope_text)."""
    prefix = setting_bytes("policy_prefix") if prefix is None else prefix
    key = signing_key() if key is None else key
    key_id = signing_key_id() if key_id is None else key_id
    return {
        "format": fmt,
        "payload": b64(payload),
        "signature": {"alg": alg, "key_id": key_id, "value": b64(key.sign(prefix + payload))},
    }


def envelope_text(envelope: dict) -> str:
    return json.dumps(envelope, separators=(",", ":"))


def verified_payload(text: str, public_key: bytes, *, prefix: bytes | None = None) -> bytes:
    """The payload of an envelope whose signature verifies under public_key; raises otherwise."""
    prefix = setting_bytes("policy_prefix") if prefix is None else prefix
    envelope = json.loads(text)
    payload = b64decode_strict(envelope["payload"].strip())
    signature = b64decode_strict(envelope["signature"]["value"].strip())
    Ed25519PublicKey.from_public_bytes(public_key).verify(signature, prefix + payload)
    return payload


# Sealed reports: X25519 with a fresh ephemeral key, HKDF-SHA256 (salt: ephemeral public key then
# policy key; info: the telemetry label), ChaCha20-Poly1305 with the label, a line feed and the key
# id as associated data.


def collection_key() -> tuple[X25519PrivateKey, str]:
    """A key pair of the collection service: the private key and the Base64 public key."""
    key = X25519PrivateKey.generate()
    return key, b64(raw_public(key))


def _report_key(shared: bytes, epk: bytes, pk: bytes, label: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=epk + pk, info=label).derive(shared)


def seal_report(
    report: bytes,
    kid: str,
    public_key_b64: str,
    *,
    label: bytes | None = None,
    ephemeral: bytes | None = None,
    nonce: bytes | None = None,
) -> dict:
    """The SealedReport members in order; ephemeral and nonce fixed only for test vectors."""
    label = setting_bytes("telemetry_label") if label is None else label
    pk = b64decode_strict(public_key_b64.strip())
    esk = X25519PrivateKey.from_private_bytes(os.urandom(32) if ephemeral is None else ephemeral)
    nonce = os.urandom(NONCE_BYTES) if nonce is None else nonce
    epk = raw_public(esk)
    shared = esk.exchange(X25519PublicKey.from_public_bytes(pk))
    ct = ChaCha20Poly1305(_report_key(shared, epk, pk, label)).encrypt(nonce, report, label + b"\n" + kid.encode())
    return {"v": 1, "kid": kid, "epk": b64(epk), "n": b64(nonce), "ct": b64(ct)}


def open_report(sealed: dict | str | bytes, private_key: X25519PrivateKey, *, label: bytes | None = None) -> bytes:
    """The report bytes of a SealedReport (its JSON text or the parsed object), as the collection
    service opens it; raises when the members, their encodings or the tag are wrong."""
    label = setting_bytes("telemetry_label") if label is None else label
    if not isinstance(sealed, dict):
        sealed = json.loads(sealed)
    if list(sealed) != SEALED_REPORT_MEMBERS or sealed["v"] != 1:
        raise ValueError(f"not a sealed report: {sealed!r}")
    epk = b64decode_strict(sealed["epk"])
    nonce = b64decode_strict(sealed["n"])
    ct = b64decode_strict(sealed["ct"])
    pk = raw_public(private_key)
    shared = private_key.exchange(X25519PublicKey.from_public_bytes(epk))
    aad = label + b"\n" + sealed["kid"].encode()
    return ChaCha20Poly1305(_report_key(shared, epk, pk, label)).decrypt(nonce, ct, aad)


def pseudonymous_id(device_id: str, *, label: bytes | None = None) -> str:
    """The installation id a report carries: HMAC-SHA256 of the label keyed by the device id."""
    label = setting_bytes("telemetry_label") if label is None else label
    return hmac.new(device_id.encode(), label, hashlib.sha256).hexdigest()[:32]


# Encrypted configuration bodies.


def config_buffer(text: str, api_key: str) -> str:
    """x-data-format "buffer": the text's bytes XORed with the key's, the key repeating."""
    data, key = text.encode(), api_key.encode()
    return b64(bytes(b ^ key[i % len(key)] for i, b in enumerate(data)))


def config_aead_v2(
    text: str | bytes,
    api_key: str,
    name: str,
    *,
    nonce: bytes | None = None,
    salt: bytes | None = None,
    info_prefix: bytes | None = None,
) -> str:
    """x-data-format "aead-v2": Base64 of nonce, AES-256-GCM ciphertext and tag under an HKDF key of
    the account key, the document name in its info. Bytes are sealed as they are (a text as UTF-8)."""
    salt = setting_bytes("hkdf_salt") if salt is None else salt
    info_prefix = setting_bytes("hkdf_info_prefix") if info_prefix is None else info_prefix
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info_prefix + name.encode()).derive(
        api_key.encode()
    )
    nonce = os.urandom(NONCE_BYTES) if nonce is None else nonce
    data = text if isinstance(text, bytes) else text.encode()
    return b64(nonce + AESGCM(key).encrypt(nonce, data, None))
