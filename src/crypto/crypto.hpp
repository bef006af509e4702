// The cryptographic primitives of the local state, the service client and the telemetry, over
// OpenSSL 3 and libargon2, plus the one check no library makes (an Ed25519 public key that is a
// point of the curve). Every function is safe to call from any thread.
//
// Fallible steps return false or none and leave no secret behind; hashing, which can fail only
// for want of memory, throws std::bad_alloc then.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/bytes.hpp"

namespace kd::crypto {

inline constexpr std::size_t kKeyBytes = 32;        // AES-256, ChaCha20, X25519 and Ed25519 keys
inline constexpr std::size_t kNonceBytes = 12;      // AES-GCM and ChaCha20-Poly1305 nonces
inline constexpr std::size_t kTagBytes = 16;        // their authentication tags
inline constexpr std::size_t kSignatureBytes = 64;  // Ed25519 (RFC 8032)

// Longest plaintexts the two AEADs are defined for: 2^39 - 256 bits for GCM (NIST SP 800-38D,
// section 5.2.1.1) and 2^38 - 64 bytes for ChaCha20-Poly1305 (RFC 8439, section 2.8).
inline constexpr std::uint64_t kAesGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;
inline constexpr std::uint64_t kChaChaPolyMaxPlaintext = (std::uint64_t{1} << 38) - 64;

// Overwrites memory in a way the compiler may not drop.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// A fixed-size secret that is wiped when it goes away.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  SecretArray(const SecretArray& other) : bytes_(other.bytes_) {}
  SecretArray& operator=(const SecretArray& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~SecretArray() { wipe(bytes_); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  ByteView view() const noexcept { return ByteView(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};
using SecretKey = SecretArray<kKeyBytes>;

// A secret of any length that is wiped when it goes away (moving hands the bytes over).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n) {}
  explicit SecretBytes(Bytes bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    wipe(bytes_);
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(bytes_); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  ByteView view() const noexcept { return bytes_; }
  std::span<std::uint8_t> span() noexcept { return bytes_; }

 private:
  Bytes bytes_;
};

// Initialises OpenSSL without its exit handler, which would free the library's state while a
// detached thread (the telemetry worker) may still be using it. Only the first initialisation in
// the process decides: call this before any other use of OpenSSL, libcurl's included.
void init_without_exit_cleanup() noexcept;

// Fills out from the operating system's random source; false if it cannot.
bool os_random(std::span<std::uint8_t> out) noexcept;

std::array<std::uint8_t, 32> sha256(ByteView data);
// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256_hex(ByteView data);
// HMAC-SHA256 (RFC 2104).
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message);

// HKDF-SHA256 (RFC 5869), extract then expand into out (at most 255 * 32 bytes).
bool hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out);

// AES-256-GCM and ChaCha20-Poly1305 with a 32-byte key and a 12-byte nonce. Sealing gives the
// ciphertext followed by the 16-byte tag; opening takes that and gives the plaintext, or none when
// the tag does not match (compared in constant time) or an input has the wrong length.
std::optional<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
std::optional<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);
std::optional<Bytes> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
std::optional<Bytes> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// X25519 (RFC 7748): the public key of a 32-byte secret, and the shared secret with a peer's
// public key. The exchange refuses a peer key of small order, whose shared secret is all zeros and
// so known to anyone.
bool x25519_public_key(ByteView secret, std::span<std::uint8_t, kKeyBytes> public_key);
bool x25519_shared_secret(ByteView secret, ByteView peer_public, std::span<std::uint8_t, kKeyBytes> shared);

// Whether 32 bytes are the encoding of a point of the Ed25519 curve (RFC 8032, section 5.1.3):
// a canonical y below the field prime, an x that exists for it, and no sign bit on x = 0. OpenSSL
// accepts any 32 bytes as a public key and merely fails every verification with a bad one.
bool ed25519_public_key_valid(ByteView public_key);
// Ed25519 verification (RFC 8032) of a 64-byte signature over message.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

struct Argon2Params {
  std::uint32_t passes;      // t
  std::uint32_t memory_kib;  // m
  std::uint32_t lanes;       // p
};
// Argon2id version 19 (RFC 9106) of the password and salt into out; secret and associated data
// are optional inputs of the algorithm.
bool argon2id(ByteView password, ByteView salt, const Argon2Params& params, std::span<std::uint8_t> out,
              ByteView secret = {}, ByteView associated_data = {});

}  // namespace kd::crypto
