/*
 * Wraps OpenSSL and the Argon2 library for SHA-256, HMAC, HKDF, AES-256-GCM and ChaCha20-Poly1305,
 * X25519, Ed25519 key checks and verification, and Argon2id, plus operating-system randomness and
 * wiping. Each OpenSSL-facing function opens an ErrorQueueScope first and holds OpenSSL objects in
 * unique_ptr aliases with matching free functions. As a result, every return path frees those
 * objects and leaves the thread's error queue as it found it. Bad sizes and most library failures
 * give false or none, while sha256, hmac_sha256 and failed context allocation throw
 * std::bad_alloc. Both AEADs share aead_seal and aead_open, whose sealed form is the ciphertext
 * followed by the tag.
 */
#include "crypto/crypto.hpp"

#include <argon2.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/random.h>
#else
#include <unistd.h>
#endif

namespace kd::crypto {
namespace {

// OpenSSL objects owned for one call.
struct CipherCtxFree {
  // Each deleter calls the matching OpenSSL free function, which lets the unique_ptr aliases below
  // release their objects on every return path.
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const noexcept { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// Failures such as a tag that does not match leave entries on OpenSSL's per-thread error queue;
// they are expected outcomes here, so each call removes what it added (and only that).
class ErrorQueueScope {
 public:
  // Declared first in a function, before any OpenSSL call, so the mark lies below every entry that
  // call may push; ERR_pop_to_mark then removes just those entries.
  ErrorQueueScope() noexcept { ERR_set_mark(); }
  ~ErrorQueueScope() { ERR_pop_to_mark(); }
  ErrorQueueScope(const ErrorQueueScope&) = delete;
  ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

// OpenSSL wants a valid pointer even for zero bytes.
const std::uint8_t kNoBytes[1] = {0};
const std::uint8_t* ptr(ByteView v) { return v.empty() ? kNoBytes : v.data(); }

// EVP update calls take an int length: long inputs go in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

enum class Aead { AesGcm, ChaChaPoly };

const EVP_CIPHER* cipher_of(Aead aead) {
  return aead == Aead::AesGcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
}
std::uint64_t max_plaintext(Aead aead) {
  return aead == Aead::AesGcm ? kAesGcmMaxPlaintext : kChaChaPolyMaxPlaintext;
}

bool feed_aad(EVP_CIPHER_CTX* ctx, ByteView aad, bool encrypt) {
  // Example: 3 GiB of data goes in as three slices of 2^30 bytes. A null output buffer marks the
  // bytes as additional data, which is authenticated but not encrypted. An empty aad feeds nothing
  // and succeeds.
  for (std::size_t at = 0; at < aad.size(); at += kSlice) {
    const int n = static_cast<int>(std::min(kSlice, aad.size() - at));
    int outl = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &outl, aad.data() + at, n)
                           : EVP_DecryptUpdate(ctx, nullptr, &outl, aad.data() + at, n);
    if (ok != 1) return false;
  }
  return true;
}

std::optional<Bytes> aead_seal(Aead aead, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  ErrorQueueScope errors;
  // Inputs are checked before any OpenSSL work, and the maximum plaintext length depends on the
  // cipher.
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes || plaintext.size() > max_plaintext(aead)) {
    return std::nullopt;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // the key and nonce supplied. The additional data follows, before any plaintext.
  if (EVP_EncryptInit_ex(ctx.get(), cipher_of(aead), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      !feed_aad(ctx.get(), aad, true)) {
    return std::nullopt;
  }
  // Room for the ciphertext, which has the same length as the plaintext, followed by the tag.
  Bytes out(plaintext.size() + kTagBytes);
  for (std::size_t at = 0; at < plaintext.size(); at += kSlice) {
    const int n = static_cast<int>(std::min(kSlice, plaintext.size() - at));
    int outl = 0;
    // Both ciphers encrypt byte for byte, so every slice must come back in full, and outl != n is
    // treated as failure.
    if (EVP_EncryptUpdate(ctx.get(), out.data() + at, &outl, plaintext.data() + at, n) != 1 || outl != n) {
      return std::nullopt;
    }
  }
  int final_len = 0;
  std::uint8_t scratch[16];
  // Finalising writes no bytes for these ciphers, so any nonzero length fails. The tag can be read
  // only after this call.
  if (EVP_EncryptFinal_ex(ctx.get(), scratch, &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> aead_open(Aead aead, ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  ErrorQueueScope errors;
  // A sealed input shorter than the tag is refused. An input of exactly kTagBytes stands for an
  // empty plaintext.
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes || sealed.size() < kTagBytes ||
      sealed.size() - kTagBytes > max_plaintext(aead)) {
    return std::nullopt;
  }
  const std::size_t n_plain = sealed.size() - kTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  std::uint8_t tag[kTagBytes];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n_plain), sealed.end(), tag);
  // The expected tag, taken from the last kTagBytes of sealed, is set before decryption so that
  // EVP_DecryptFinal_ex can compare it.
  if (EVP_DecryptInit_ex(ctx.get(), cipher_of(aead), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes), tag) != 1 ||
      !feed_aad(ctx.get(), aad, false)) {
    return std::nullopt;
  }
  Bytes out(n_plain);
  for (std::size_t at = 0; at < n_plain; at += kSlice) {
    const int n = static_cast<int>(std::min(kSlice, n_plain - at));
    int outl = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data() + at, &outl, sealed.data() + at, n) != 1 || outl != n) {
      // The output is wiped on every failure after decryption starts, so no unauthenticated
      // plaintext is handed back.
      wipe(out);
      return std::nullopt;
    }
  }
  int final_len = 0;
  std::uint8_t scratch[16];
  if (EVP_DecryptFinal_ex(ctx.get(), scratch, &final_len) != 1) {
    // The tag does not match: the bytes decrypted so far are unauthenticated and go.
    wipe(out);
    return std::nullopt;
  }
  return out;
}

// Input of the wrong size gives a null key without calling OpenSSL, so callers test for null.
Pkey raw_key(int type, ByteView bytes, bool is_private) {
  if (bytes.size() != kKeyBytes) return nullptr;
  return Pkey(is_private ? EVP_PKEY_new_raw_private_key(type, nullptr, bytes.data(), bytes.size())
                         : EVP_PKEY_new_raw_public_key(type, nullptr, bytes.data(), bytes.size()));
}

// a <- little-endian bytes.
bool bn_from_le(BIGNUM* a, const std::uint8_t* bytes, std::size_t n) {
  return BN_lebin2bn(bytes, static_cast<int>(n), a) != nullptr;
}

}  // namespace

void wipe(std::span<std::uint8_t> bytes) noexcept {
  // OPENSSL_cleanse writes the bytes in a way the compiler may not drop as a dead store.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// OPENSSL_INIT_NO_ATEXIT keeps OpenSSL from registering its own cleanup at process exit.
// Initialisation options take effect only on the first initialisation, so this must run before
// other OpenSSL use.
void init_without_exit_cleanup() noexcept {
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

bool os_random(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
#if defined(__linux__)
    // getrandom may return fewer bytes than asked, so the loop continues from done. A call
    // interrupted by a signal is retried.
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
#else
    const std::size_t n = std::min<std::size_t>(256, out.size() - done);  // getentropy's limit
    if (getentropy(out.data() + done, n) != 0) return false;
    done += n;
#endif
  }
  return true;
}

std::array<std::uint8_t, 32> sha256(ByteView data) {
  ErrorQueueScope errors;
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // Any failure, including a digest of the wrong length, is thrown as std::bad_alloc, because the
  // return type has no failure value.
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    throw std::bad_alloc();
  }
  return out;
}

std::string sha256_hex(ByteView data) {
  const auto digest = sha256(data);
  return hex_lower(digest);
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message) {
  ErrorQueueScope errors;
  std::array<std::uint8_t, 32> out{};
  std::size_t len = 0;
  // One-shot HMAC-SHA256 through EVP_Q_mac. A failure throws, as in sha256.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, ptr(key), key.size(), ptr(message),
                message.size(), out.data(), out.size(), &len) == nullptr ||
      len != out.size()) {
    throw std::bad_alloc();
  }
  return out;
}

bool hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  ErrorQueueScope errors;
  // 255 blocks of 32 bytes, 8160 in all, is the most HKDF-SHA256 can produce. An empty output is
  // refused too.
  if (out.empty() || out.size() > 255 * 32) return false;
  Kdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return false;
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  // A writable array, because the parameter constructor takes a non-const char pointer. The length
  // 0 lets OpenSSL take the length from the terminator.
  char digest[] = "SHA256";
  // Five slots: digest, key, optional salt, optional info and the end marker.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ptr(ikm)), ikm.size());
  // No salt means a string of zeros (RFC 5869, section 2.2), which is also OpenSSL's default.
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                             salt.size());
  }
  if (!info.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                             info.size());
  }
  *p = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // On failure the output span may hold partial bytes, so it is wiped.
    wipe(out);
    return false;
  }
  return true;
}

std::optional<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  return aead_seal(Aead::AesGcm, key, nonce, aad, plaintext);
}
std::optional<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  return aead_open(Aead::AesGcm, key, nonce, aad, sealed);
}
std::optional<Bytes> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  return aead_seal(Aead::ChaChaPoly, key, nonce, aad, plaintext);
}
std::optional<Bytes> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  return aead_open(Aead::ChaChaPoly, key, nonce, aad, sealed);
}

// The secret must be 32 bytes. The public key is read back from OpenSSL's X25519 key object.
bool x25519_public_key(ByteView secret, std::span<std::uint8_t, kKeyBytes> public_key) {
  ErrorQueueScope errors;
  Pkey key = raw_key(EVP_PKEY_X25519, secret, true);
  std::size_t len = public_key.size();
  return key && EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &len) == 1 && len == kKeyBytes;
}

bool x25519_shared_secret(ByteView secret, ByteView peer_public, std::span<std::uint8_t, kKeyBytes> shared) {
  ErrorQueueScope errors;
  Pkey own = raw_key(EVP_PKEY_X25519, secret, true);
  Pkey peer = raw_key(EVP_PKEY_X25519, peer_public, false);
  if (!own || !peer) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  std::size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != kKeyBytes) {
    wipe(shared);
    return false;
  }
  // OpenSSL already refuses an all-zero result (a peer key of small order); the check stays here
  // so the rule does not hang on one library's choice.
  std::uint8_t any = 0;
  // The OR of every byte is 0 only for the all-zero result, which is refused.
  for (std::uint8_t b : shared) any |= b;
  return any != 0;
}

bool ed25519_public_key_valid(ByteView public_key) {
  ErrorQueueScope errors;
  if (public_key.size() != kKeyBytes) return false;
  // Decoding of RFC 8032, section 5.1.3, in the field of p = 2^255 - 19 with
  // d = -121665 / 121666 (section 5.1): y is the key with its top bit cleared and must be below p;
  // x^2 = (y^2 - 1) / (d y^2 + 1) must be a square; x = 0 must not carry the sign bit.
  std::uint8_t y_bytes[kKeyBytes];
  std::copy(public_key.begin(), public_key.end(), y_bytes);
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;

  BnCtx ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();
  BN_CTX_start(ctx.get());
  // If any BN_CTX_get fails, that call and every later one return null, so testing only the last
  // one, x2, covers all eight.
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* x2 = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  bool valid = false;
  // Builds p = 2^255 - 19 by shifting 1 left by 255 places and subtracting 19. Then d = p -
  // (121665 * 121666^-1 mod p), with the negation taken by subtracting from p.
  bool computed = x2 != nullptr && BN_set_word(p, 1) == 1 && BN_lshift(p, p, 255) == 1 &&
                  BN_sub_word(p, 19) == 1 &&
                  // d = -121665 * 121666^-1 mod p
                  BN_set_word(t, 121666) == 1 && BN_mod_inverse(d, t, p, ctx.get()) != nullptr &&
                  BN_set_word(t, 121665) == 1 && BN_mod_mul(d, d, t, p, ctx.get()) == 1 &&
                  BN_sub(d, p, d) == 1 && bn_from_le(y, y_bytes, kKeyBytes);
  // A y of p or more is a non-canonical encoding and leaves valid false.
  if (computed && BN_cmp(y, p) < 0) {
    // Computes u = y^2 - 1 and v = d y^2 + 1, each reduced into 0 to p - 1. Then x2 = u / v, found
    // by multiplying u by the inverse of v.
    computed = BN_mod_sqr(y2, y, p, ctx.get()) == 1 && BN_copy(u, y2) != nullptr && BN_sub_word(u, 1) == 1 &&
               BN_nnmod(u, u, p, ctx.get()) == 1 && BN_mod_mul(v, d, y2, p, ctx.get()) == 1 &&
               BN_add_word(v, 1) == 1 && BN_nnmod(v, v, p, ctx.get()) == 1 &&
               // v is never 0: -1/d is not a square mod p.
               BN_mod_inverse(t, v, p, ctx.get()) != nullptr && BN_mod_mul(x2, u, t, p, ctx.get()) == 1;
    if (computed) {
      // x = 0 has no negative form, so a set sign bit makes the key invalid.
      if (BN_is_zero(x2)) {
        valid = !x_sign;
      } else {
        // BN_mod_sqrt fails exactly when x2 is not a square (it checks its own answer).
        valid = BN_mod_sqrt(t, x2, p, ctx.get()) != nullptr;
      }
    }
  }
  // Releases the BIGNUMs taken since BN_CTX_start, on every path that reaches it.
  BN_CTX_end(ctx.get());
  return valid;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  ErrorQueueScope errors;
  // A signature of the wrong length and a key of the wrong length are both refused before any
  // verification.
  if (signature.size() != kSignatureBytes) return false;
  Pkey key = raw_key(EVP_PKEY_ED25519, public_key, false);
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  // Ed25519 hashes the message internally, so the digest argument is null and the whole message is
  // verified in one call rather than through updates.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message), message.size()) == 1;
}

bool argon2id(ByteView password, ByteView salt, const Argon2Params& params, std::span<std::uint8_t> out,
              ByteView secret, ByteView associated_data) {
  // The library's length fields are 32-bit, so longer inputs or a longer output are refused rather
  // than truncated.
  if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX || secret.size() > UINT32_MAX ||
      associated_data.size() > UINT32_MAX || out.size() > UINT32_MAX) {
    return false;
  }
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // The library only reads these; it wants them without const.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = const_cast<std::uint8_t*>(secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = const_cast<std::uint8_t*>(associated_data.data());
  ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  // threads equals lanes, so every lane can be filled in parallel.
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;  // leaves the caller's password and secret alone
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) {
    // The output is wiped, so a failed derivation leaves no partial key.
    wipe(out);
    return false;
  }
  return true;
}

}  // namespace kd::crypto
