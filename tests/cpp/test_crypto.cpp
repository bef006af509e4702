/*
 * Checks the crypto layer against published test vectors: SHA-256, HMAC-SHA-256, HKDF, the two
 * AEAD ciphers, X25519, Ed25519 verification and public-key checks, Argon2id and the system random
 * source. Inputs are built with from_hex and range_bytes. One table of AEAD cases, holding each
 * cipher's own seal and open functions, drives the three AEAD tests. Beyond the vectors, each
 * group also checks that wrong lengths, altered inputs or disallowed parameters make the function
 * report failure.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "crypto/crypto.hpp"
#include "state_test_util.hpp"

namespace {

using kd::as_bytes;
using kd::Bytes;
using kd::test::from_hex;
namespace crypto = kd::crypto;

// The range is half-open: range_bytes(0xb0, 0x100) gives the 80 bytes 0xb0 to 0xff, and int bounds
// let the end be 0x100.
Bytes range_bytes(int from, int to) {
  Bytes out;
  for (int b = from; b < to; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(Sha256, KnownDigests) {
  // FIPS 180-2, appendix B.1, and the digest of no bytes.
  EXPECT_EQ(crypto::sha256_hex(as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::sha256_hex(as_bytes("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HmacSha256, Rfc4231Cases) {
  struct Case {
    Bytes key;
    std::string message;
    const char* mac;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},  // 4.2
      {kd::to_bytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},  // 4.3
      // 4.7: a key longer than the block is hashed first.
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kd::hex_lower(crypto::hmac_sha256(c.key, as_bytes(c.message))), c.mac) << c.message;
  }
}

TEST(HkdfSha256, Rfc5869Cases) {
  struct Case {
    Bytes ikm, salt, info;
    const char* okm;
  };
  const Case cases[] = {
      // A.1
      {Bytes(22, 0x0b), range_bytes(0x00, 0x0d), range_bytes(0xf0, 0xfa),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // A.2: long inputs, 82 bytes out (three blocks).
      {range_bytes(0x00, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da327"
       "5600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // A.3: no salt and no info.
      {Bytes(22, 0x0b),
       {},
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    // The output length comes from the expected hex: 42 bytes for A.1 and A.3, and 82 for A.2.
    Bytes out(std::string_view(c.okm).size() / 2);
    ASSERT_TRUE(crypto::hkdf_sha256(c.ikm, c.salt, c.info, out));
    EXPECT_EQ(kd::hex_lower(out), c.okm);
  }
  // HKDF-SHA-256 can give at most 255 blocks of 32 bytes, which is 8160 bytes, so 8161 must be
  // refused.
  Bytes too_long(255 * 32 + 1);
  EXPECT_FALSE(crypto::hkdf_sha256(Bytes(22, 0x0b), {}, {}, too_long));
}

// Seal must give the published ciphertext and tag; open must give the plaintext back and refuse
// any changed byte of the ciphertext, tag, nonce or associated data.
struct AeadCase {
  const char* name;
  // The pointer types come from the AES-GCM functions, so the ChaCha20-Poly1305 functions must
  // have the same signatures to fit in this table.
  decltype(&crypto::aes256gcm_seal) seal;
  decltype(&crypto::aes256gcm_open) open;
  // sealed is the ciphertext followed by the tag, which is why the tests treat its first byte as
  // ciphertext and its last byte as tag.
  Bytes key, nonce, aad, plaintext, sealed;
};

std::vector<AeadCase> aead_cases() {
  // Adjacent literals join into the vector's one sentence; any change to it breaks the expected
  // output.
  const std::string sunscreen =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would "
      "be it.";
  // Each sealed length is the plaintext length plus 16: 32 bytes for case 14, and 76 for case 16
  // with its 60-byte plaintext.
  return {
      // The Galois/Counter Mode paper (McGrew and Viega), test cases 14 and 16.
      {"aes-gcm 14",
       crypto::aes256gcm_seal,
       crypto::aes256gcm_open,
       Bytes(32, 0),
       Bytes(12, 0),
       {},
       Bytes(16, 0),
       from_hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")},
      {"aes-gcm 16", crypto::aes256gcm_seal, crypto::aes256gcm_open,
       from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
       from_hex("cafebabefacedbaddecaf888"), from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       from_hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
                "b525b16aedf5"
                "aa0de657ba637b39"),
       from_hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b105682"
                "8838c5f61e63"
                "93ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b")},
      // RFC 8439, section 2.8.2.
      {"chacha20-poly1305", crypto::chacha20poly1305_seal, crypto::chacha20poly1305_open,
       range_bytes(0x80, 0xa0), from_hex("070000004041424344454647"), from_hex("50515253c0c1c2c3c4c5c6c7"),
       kd::to_bytes(sunscreen),
       from_hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
                "728b1a71de0a"
                "9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4"
                "def08e4b7a9d"
                "e576d26586cec64b6116"
                "1ae10b594f09e26a7e902ecbd0600691")},
  };
}

TEST(Aead, PublishedVectorsSealAndOpen) {
  for (const AeadCase& c : aead_cases()) {
    SCOPED_TRACE(c.name);
    auto sealed = c.seal(c.key, c.nonce, c.aad, c.plaintext);
    ASSERT_TRUE(sealed);
    // Compared as hex so that a mismatch prints readable bytes.
    EXPECT_EQ(kd::hex_lower(*sealed), kd::hex_lower(c.sealed));
    auto opened = c.open(c.key, c.nonce, c.aad, c.sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, c.plaintext);
  }
}

// For each cipher, open must fail after any one of these changes: a flipped bit in the first
// ciphertext byte or the last tag byte, in the nonce, an extra associated-data byte, or one byte
// fewer.
TEST(Aead, AnyChangedByteFailsTheTag) {
  for (const AeadCase& c : aead_cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t i : {std::size_t{0}, c.sealed.size() - 1}) {  // first ciphertext byte, last tag byte
      Bytes bad = c.sealed;
      bad[i] ^= 0x01;
      EXPECT_FALSE(c.open(c.key, c.nonce, c.aad, bad)) << "byte " << i;
    }
    Bytes nonce = c.nonce;
    // Every nonce in the table is 12 bytes, so index 11 is its last byte.
    nonce[11] ^= 0x80;
    EXPECT_FALSE(c.open(c.key, nonce, c.aad, c.sealed));
    Bytes aad = c.aad;
    // Appending one zero byte changes the associated data even where it was empty, as in case 14.
    aad.push_back(0);
    EXPECT_FALSE(c.open(c.key, c.nonce, aad, c.sealed));
    // Dropping the last tag byte must make open fail rather than check a shorter tag.
    EXPECT_FALSE(c.open(c.key, c.nonce, c.aad, Bytes(c.sealed.begin(), c.sealed.end() - 1)));
  }
}

TEST(Aead, EmptyPlaintextIsJustATagAndWrongLengthsAreRefused) {
  // One key and one nonce serve all three cases, since each cipher takes a 32-byte key and a
  // 12-byte nonce.
  const Bytes key(32, 7), nonce(12, 9);
  for (const AeadCase& c : aead_cases()) {
    SCOPED_TRACE(c.name);
    auto sealed = c.seal(key, nonce, {}, {});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), crypto::kTagBytes);
    auto opened = c.open(key, nonce, {}, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    EXPECT_FALSE(c.open(key, nonce, {}, Bytes(15, 0)));  // shorter than a tag
    // Both ciphers must refuse a 31-byte key and a 16-byte nonce.
    EXPECT_FALSE(c.seal(Bytes(31, 7), nonce, {}, {}));
    EXPECT_FALSE(c.seal(key, Bytes(16, 9), {}, {}));
  }
}

TEST(X25519, Rfc7748Vectors) {
  struct Case {
    const char *scalar, *u, *out;
  };
  const Case cases[] = {
      // Section 5.2. The second input has its top bit set, which the function must ignore.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) {
    // Receives the 32-byte result; the call reports success through its return value.
    std::array<std::uint8_t, 32> shared{};
    ASSERT_TRUE(crypto::x25519_shared_secret(from_hex(c.scalar), from_hex(c.u), shared));
    EXPECT_EQ(kd::hex_lower(shared), c.out);
  }
}

TEST(X25519, Rfc7748DiffieHellman) {
  // Section 6.1.
  const Bytes alice = from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const Bytes bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  std::array<std::uint8_t, 32> alice_pub{}, bob_pub{}, k1{}, k2{};
  ASSERT_TRUE(crypto::x25519_public_key(alice, alice_pub));
  ASSERT_TRUE(crypto::x25519_public_key(bob, bob_pub));
  EXPECT_EQ(kd::hex_lower(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(kd::hex_lower(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_TRUE(crypto::x25519_shared_secret(alice, bob_pub, k1));
  ASSERT_TRUE(crypto::x25519_shared_secret(bob, alice_pub, k2));
  EXPECT_EQ(kd::hex_lower(k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Both sides must reach the same secret from their own scalar and the other side's public key.
  EXPECT_EQ(k1, k2);
}

TEST(X25519, SmallOrderPeerKeysAndWrongLengthsAreRefused) {
  const Bytes secret = from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  std::array<std::uint8_t, 32> shared{};
  // u = 0 and u = 1 are points of small order: the shared secret would be all zeros.
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_FALSE(crypto::x25519_shared_secret(secret, Bytes(32, 0), shared));
  EXPECT_FALSE(crypto::x25519_shared_secret(secret, one, shared));
  EXPECT_EQ(shared, (std::array<std::uint8_t, 32>{}));  // nothing of a failed exchange is left
  // A 31-byte peer key and a 33-byte private scalar are refused.
  EXPECT_FALSE(crypto::x25519_shared_secret(secret, Bytes(31, 9), shared));
  EXPECT_FALSE(crypto::x25519_public_key(Bytes(33, 1), shared));
}

struct Ed25519Vector {
  // Each field is hex, and an empty message is the empty string.
  const char *public_key, *message, *signature;
};
// RFC 8032, section 7.1, tests 1 to 3.
constexpr Ed25519Vector kEd25519Vectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe24"
     "655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aee"
     "b00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed28d"
     "c027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032VectorsVerify) {
  for (const Ed25519Vector& v : kEd25519Vectors) {
    const Bytes pub = from_hex(v.public_key), msg = from_hex(v.message), sig = from_hex(v.signature);
    EXPECT_TRUE(crypto::ed25519_public_key_valid(pub)) << v.public_key;
    EXPECT_TRUE(crypto::ed25519_verify(pub, msg, sig)) << v.public_key;
  }
}

TEST(Ed25519, AlteredSignaturesMessagesAndKeysFail) {
  // The third vector, whose message is the two bytes af 82.
  const Ed25519Vector& v = kEd25519Vectors[2];
  const Bytes pub = from_hex(v.public_key), msg = from_hex(v.message), sig = from_hex(v.signature);
  Bytes bad_sig = sig;
  bad_sig[0] ^= 1;
  EXPECT_FALSE(crypto::ed25519_verify(pub, msg, bad_sig));
  Bytes bad_msg = msg;
  bad_msg.push_back(0);
  EXPECT_FALSE(crypto::ed25519_verify(pub, bad_msg, sig));
  // The second vector's key must not accept the third vector's signature.
  EXPECT_FALSE(crypto::ed25519_verify(from_hex(kEd25519Vectors[1].public_key), msg, sig));
  // A 63-byte signature and a 31-byte key must both be refused.
  EXPECT_FALSE(crypto::ed25519_verify(pub, msg, Bytes(sig.begin(), sig.end() - 1)));
  EXPECT_FALSE(crypto::ed25519_verify(Bytes(pub.begin(), pub.end() - 1), msg, sig));
}

// A key is 32 little-endian bytes of y, with the top bit of the last byte holding the sign of x.
// It is valid only if y is below p = 2^255 - 19, x^2 has a square root, and an x of zero carries
// no sign bit.
TEST(Ed25519, PublicKeyValidityFollowsTheDecodingRules) {
  struct Case {
    const char* what;
    const char* key;
    bool valid;
  };
  const Case cases[] = {
      {"y = 1, the neutral point", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 1 with the sign bit: x = 0 cannot be negative",
       "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"y = p - 1, x = 0", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = p - 1 with the sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       false},
      {"y = 3, on the curve", "0300000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 3, the other x", "0300000000000000000000000000000000000000000000000000000000000080", true},
      {"y = 2: x^2 is not a square", "0200000000000000000000000000000000000000000000000000000000000000",
       false},
      {"y = 7: x^2 is not a square", "0700000000000000000000000000000000000000000000000000000000000000",
       false},
      // y = p and y = p + 3 reduce to points of the curve but are not canonical encodings.
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p + 3", "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"all ones", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(crypto::ed25519_public_key_valid(from_hex(c.key)), c.valid) << c.what;
  EXPECT_FALSE(crypto::ed25519_public_key_valid(Bytes(31, 0)));
  EXPECT_FALSE(crypto::ed25519_public_key_valid(Bytes(33, 0)));
}

TEST(Argon2id, Rfc9106Vector) {
  // RFC 9106, section 5.3: all four inputs, 32 KiB, 3 passes, 4 lanes.
  std::array<std::uint8_t, 32> tag{};
  // The byte fills are RFC 9106's inputs: a password of 32 bytes of 0x01, a salt of 16 bytes of
  // 0x02, a secret of 8 bytes of 0x03 and associated data of 12 bytes of 0x04. The brace triple is
  // passes, KiB and lanes.
  ASSERT_TRUE(
      crypto::argon2id(Bytes(32, 0x01), Bytes(16, 0x02), {3, 32, 4}, tag, Bytes(8, 0x03), Bytes(12, 0x04)));
  EXPECT_EQ(kd::hex_lower(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, RefusesParametersTheAlgorithmDoesNot) {
  std::array<std::uint8_t, 32> out{};
  EXPECT_FALSE(
      crypto::argon2id(as_bytes("password"), as_bytes("short"), {2, 64, 1}, out));  // salt under 8 bytes
  // Zero passes are refused as well.
  EXPECT_FALSE(crypto::argon2id(as_bytes("password"), as_bytes("saltsalt"), {0, 64, 1}, out));
  // Neither refused call writes anything to the output.
  EXPECT_EQ(out, (std::array<std::uint8_t, 32>{}));
}

TEST(OsRandom, FillsAndDiffers) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(crypto::os_random(a));
  ASSERT_TRUE(crypto::os_random(b));
  EXPECT_NE(a, b);  // equal only with probability 2^-256
  // An empty span succeeds, since there is nothing to fill.
  EXPECT_TRUE(crypto::os_random(std::span<std::uint8_t>()));
}

}  // namespace
