/*
 * Checks the digests, random bytes, base64 codecs, authenticated encryption, signature check and
 * comparison against published values, round trips and damaged input. Fixed answers show that the
 * results agree with the standards, and the altered copies show that a decoder or check refuses
 * whatever differs. Two helpers turn hexadecimal and plain text into bytes for all of these.
 */
#include "velk/base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <set>

namespace velk::crypto {
namespace {

// Reads two digits per byte, so "ba78" gives 186 and 120. A single digit left at the end is
// ignored.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
// Copies the characters without a terminator; values above 127 keep their bits, so "\xfb" becomes
// 251.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Crypto, DigestsMatchKnownAnswers) {
  EXPECT_EQ(hex_lower(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The text and byte overloads must hash the same input alike.
  EXPECT_EQ(sha256("abc"), sha256(bytes("abc")));
  EXPECT_EQ(hex_lower(blake2b512(bytes("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Crypto, RandomBytesAreFreshEachCall) {
  std::set<Bytes> seen;
  for (int i = 0; i < 64; ++i) {
    Bytes b = random_bytes(32);
    ASSERT_EQ(b.size(), 32u);
    // The insert fails on a value that is already in the set. With 32 random bytes a chance repeat
    // is practically impossible, so a failure points to the generator.
    EXPECT_TRUE(seen.insert(b).second);
  }
  EXPECT_TRUE(random_bytes(0).empty());
}

TEST(Crypto, Base64IsStrictAndCanonical) {
  // The rows cover input lengths with remainders 0, 1 and 2 modulo 3, which need no, two and one
  // padding characters. The last row splits into the six-bit values 62, 63, 63, 62, the two places
  // where the alphabets differ.
  struct {
    std::string_view plain, std_text, url_text;
  } rows[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(base64_encode(bytes(r.plain)), r.std_text);
    EXPECT_EQ(base64url_encode(bytes(r.plain)), r.url_text);
    EXPECT_EQ(base64_decode(r.std_text), bytes(r.plain)) << r.std_text;
    EXPECT_EQ(base64url_decode(r.url_text), bytes(r.plain)) << r.url_text;
  }
  // Missing or extra padding, stray characters, the other alphabet, and
  // non-zero leftover bits (a second spelling of the same bytes).
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Zm9vYg=", "Zm9vYh==", "Zh==", "Zm9v\n", " Zm9v",
                               "Zm=v", "====", "Zg=a", "-__-", "Zm9vY===", "A==="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  // "Z" carries only six bits, less than one byte. "Zh" would decode to "f" like "Zg" if its
  // leftover low bits 0001 were ignored.
  for (std::string_view bad : {"Zg==", "Zg=", "Z", "Zh", "Zm9vYh", "+//+", "Zm9v Yg", "Zm9vY"})
    EXPECT_FALSE(base64url_decode(bad)) << bad;

  Bytes all = random_bytes(1000);
  // These lengths again cover the three remainders modulo 3, now with arbitrary bytes.
  for (std::size_t n : {1u, 2u, 3u, 31u, 32u, 1000u}) {
    std::span<const std::uint8_t> part(all.data(), n);
    EXPECT_EQ(base64_decode(base64_encode(part)), Bytes(part.begin(), part.end()));
    EXPECT_EQ(base64url_decode(base64url_encode(part)), Bytes(part.begin(), part.end()));
  }
  // 32 bytes are 256 bits, and 256 / 6 rounded up is 43 characters without padding.
  EXPECT_EQ(base64url_encode(random_bytes(32)).size(), 43u);
}

TEST(Crypto, Aes256GcmOpensKnownVectorsAndRefusesAnyTampering) {
  // Two published AES-256-GCM vectors: all-zero key and nonce, with and without one zero block.
  std::array<std::uint8_t, 32> zero_key{};
  Sealed empty{.nonce = {}, .ciphertext = {}, .tag = {}};
  auto tag13 = from_hex("530f8afbc74536b9a963b4f1c4cb738b");
  // The tag is a fixed-size field, so the decoded bytes are copied into it.
  std::copy(tag13.begin(), tag13.end(), empty.tag.begin());
  // Success with no content is an empty value, which differs from the missing value returned on a
  // refusal.
  EXPECT_EQ(aes256gcm_open(zero_key, empty, {}), Bytes{});
  Sealed block{.nonce = {}, .ciphertext = from_hex("cea7403d4d606b6e074ec5d3baf39d18"), .tag = {}};
  auto tag14 = from_hex("d0d1c8a799996bf0265b98b5d48ab919");
  std::copy(tag14.begin(), tag14.end(), block.tag.begin());
  EXPECT_EQ(aes256gcm_open(zero_key, block, {}), Bytes(16, 0));

  Bytes key_bytes = random_bytes(32);
  std::span<const std::uint8_t, 32> key(key_bytes.data(), 32);
  Bytes plain = bytes("sk-live-secret-value"), aad = bytes("model-keys/v1");
  auto sealed = aes256gcm_seal(key, plain, aad);
  ASSERT_TRUE(sealed);
  EXPECT_NE(sealed->ciphertext, plain);
  EXPECT_EQ(aes256gcm_open(key, *sealed, aad), plain);
  auto again = aes256gcm_seal(key, plain, aad);
  // Sealing the same text twice must use different nonces, since repeating one under the same key
  // breaks the protection of GCM.
  EXPECT_NE(again->nonce, sealed->nonce);

  // Changes a copy of the good message and returns true if opening it fails. The original stays
  // intact, so each case below tests a single change.
  auto refused = [&](auto mutate, std::span<const std::uint8_t> with_aad,
                     std::span<const std::uint8_t, 32> with_key) {
    Sealed s = *sealed;
    mutate(s);
    return !aes256gcm_open(with_key, s, with_aad).has_value();
  };
  // Leaves the message as it is, for the cases where only the associated data or the key differs.
  auto same = [](Sealed&) {};
  EXPECT_TRUE(refused([](Sealed& s) { s.ciphertext[0] ^= 1; }, aad, key));
  EXPECT_TRUE(refused([](Sealed& s) { s.tag[15] ^= 0x80; }, aad, key));
  EXPECT_TRUE(refused([](Sealed& s) { s.nonce[0] ^= 1; }, aad, key));
  // A shortened ciphertext must be refused, not opened as a shorter text.
  EXPECT_TRUE(refused([](Sealed& s) { s.ciphertext.pop_back(); }, aad, key));
  EXPECT_TRUE(refused(same, bytes("model-keys/v2"), key));
  EXPECT_TRUE(refused(same, {}, key));
  Bytes other = random_bytes(32);
  EXPECT_TRUE(refused(same, aad, std::span<const std::uint8_t, 32>(other.data(), 32)));

  auto empty_plain = aes256gcm_seal(key, {}, {});
  ASSERT_TRUE(empty_plain);
  EXPECT_EQ(aes256gcm_open(key, *empty_plain, {}), Bytes{});
  // An empty value under a name (the vault's associated data): the final
  // block must not be placed past the associated data's length.
  auto empty_named = aes256gcm_seal(key, {}, aad);
  ASSERT_TRUE(empty_named);
  EXPECT_EQ(aes256gcm_open(key, *empty_named, aad), Bytes{});
  // The tag covers the associated data even when there is no ciphertext, so leaving the name out
  // must fail.
  EXPECT_FALSE(aes256gcm_open(key, *empty_named, {}));
}

TEST(Crypto, Ed25519VerifiesOnlyGenuineSignatures) {
  // First test vector of RFC 8032 (empty message).
  auto pub = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
      "6bd25bf5f0595bbe24655141438e7a100b");
  std::span<const std::uint8_t, 32> pub_span(pub.data(), 32);
  EXPECT_TRUE(ed25519_verify(pub_span, {}, std::span<const std::uint8_t, 64>(sig.data(), 64)));
  // The signature was made for the empty message, so adding one byte must break it.
  EXPECT_FALSE(ed25519_verify(pub_span, bytes("x"), std::span<const std::uint8_t, 64>(sig.data(), 64)));

  // A fresh key signing a real message; any flipped bit fails.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::array<std::uint8_t, 32> raw_pub{};
  // Holds the buffer size going in and the written length coming out.
  std::size_t pub_len = raw_pub.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), raw_pub.data(), &pub_len), 1);
  Bytes message = bytes("untrusted comment: release 1.0.12\n");
  std::array<std::uint8_t, 64> signature{};
  std::size_t sig_len = signature.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; signing then takes the whole message
  // in one call.
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &sig_len, message.data(), message.size()), 1);
  EXPECT_TRUE(ed25519_verify(raw_pub, message, signature));
  // Bit 0 is in the first byte, bit 100 is bit 4 of byte 12, and bit 511 is the top bit of byte
  // 63. Both 32-byte halves of the signature are therefore touched.
  for (std::size_t bit : {0u, 100u, 511u}) {
    auto bad = signature;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(ed25519_verify(raw_pub, message, bad)) << bit;
  }
  auto bad_msg = message;
  // Turns the final newline 0x0a into 0x0b; the last byte of the message counts like the others.
  bad_msg.back() ^= 1;
  EXPECT_FALSE(ed25519_verify(raw_pub, bad_msg, signature));
  auto bad_pub = raw_pub;
  // The changed key may not even be a valid point on the curve; either way the answer must be
  // false.
  bad_pub[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(bad_pub, message, signature));
}

TEST(Crypto, EqualComparesLengthAndContent) {
  EXPECT_TRUE(equal(bytes("abc"), bytes("abc")));
  EXPECT_TRUE(equal({}, {}));
  EXPECT_FALSE(equal(bytes("abc"), bytes("abd")));
  // A shared prefix is not enough: the lengths must match as well.
  EXPECT_FALSE(equal(bytes("abc"), bytes("ab")));
  EXPECT_FALSE(equal(bytes(""), bytes("a")));
}

}  // namespace
}  // namespace velk::crypto
