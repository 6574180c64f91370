/*
 * Wraps OpenSSL's EVP calls and adds its own hex and Base64 code. Failures split in two: a broken
 * digest or random generator aborts the process, while malformed text, failed cipher calls and bad
 * tags or signatures come back as nullopt or false. Sealing takes its nonce from random_bytes()
 * and returns it with the tag; opening needs both, with the same key and associated data. The
 * Base64 variants share one encoder and one decoder, which differ only in alphabet and padding.
 */
#include "velk/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velk::crypto {
namespace {

// These deleters let unique_ptr free the OpenSSL objects on every early return.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// N must be the output length of md, 32 for SHA-256 and 64 for BLAKE2b-512; a different length
// ends in the abort below.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  unsigned len = 0;
  // Fails only when the library itself is broken; a wrong digest must never pass silently.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    std::fputs("velk: message digest failed\n", stderr);
    std::abort();
  }
  return out;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters. A single leftover byte gives two and two leftover bytes give
// three, filled up to four with "=" if pad is set: the byte 0x4D becomes "TQ==", or "TQ" without
// padding.
std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // v has 24 bits, so the top group needs no mask while the lower ones are cut to 6 bits.
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// "=" also yields -1, so padding anywhere but at the end of standard text, or anywhere in
// Base64url, makes decode() fail.
int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Strict: only the alphabet, padding exactly as the encoder writes it (or none
// at all for Base64url), and the unused low bits of the last character zero, so
// every byte string has exactly one accepted text.
std::optional<Bytes> decode(std::string_view text, bool url) {
  std::size_t data_len = text.size();
  if (!url) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" are taken off. In "A===" one remains within data_len and is refused as a
    // character.
    if (text.ends_with("==")) data_len -= 2;
    else if (text.ends_with('=')) data_len -= 1;
  } else if (text.size() % 4 == 1) {
    // One leftover character carries 6 bits, too few for a byte, so no encoder output has this
    // length.
    return std::nullopt;
  }
  Bytes out;
  out.reserve(data_len * 3 / 4);
  // acc holds the bits not yet written out and bits counts them. "TQ" is 19 and 16: 19 * 64 + 16 =
  // 1232, the byte is 1232 >> 4 = 77, and the low 4 bits are 0. "TR" would leave 1 there and is
  // refused.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = value_of(text[i], url);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // leftover bits must be zero
  if (url && data_len % 4 == 1) return std::nullopt;
  // Empty text gives an empty vector, not nullopt.
  return out;
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> data) { return digest<32>(EVP_sha256(), data); }
Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
std::array<std::uint8_t, 64> blake2b512(std::span<const std::uint8_t> data) {
  return digest<64>(EVP_blake2b512(), data);
}

std::string hex_lower(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  // RAND_bytes reports success only with 1. For n == 0 it isn't called and the result is empty.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    std::fputs("velk: the random number generator failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, kStd, true); }
std::optional<Bytes> base64_decode(std::string_view text) { return decode(text, false); }
std::string base64url_encode(std::span<const std::uint8_t> data) { return encode(data, kUrl, false); }
std::optional<Bytes> base64url_decode(std::string_view text) { return decode(text, true); }

std::optional<Sealed> aes256gcm_seal(std::span<const std::uint8_t, 32> key,
                                     std::span<const std::uint8_t> plaintext,
                                     std::span<const std::uint8_t> associated_data) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  Sealed sealed{};
  // A GCM nonce must not repeat under one key, so it is drawn here and not accepted from the
  // caller. If the generator fails, the process aborts instead of returning nullopt.
  Bytes nonce = random_bytes(sealed.nonce.size());
  std::copy(nonce.begin(), nonce.end(), sealed.nonce.begin());
  int len = 0;
  // Set up in two steps: the cipher first, so the nonce length can be set, then the key and nonce.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), sealed.nonce.data()) != 1)
    return std::nullopt;
  // A null output buffer marks the input as associated data: covered by the tag but not encrypted.
  // It must go in before the plaintext.
  if (!associated_data.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                        static_cast<int>(associated_data.size())) != 1)
    return std::nullopt;
  len = 0;  // the associated data wrote no output; the final block goes after the ciphertext
  // GCM doesn't pad, so the ciphertext is exactly as long as the plaintext.
  sealed.ciphertext.resize(plaintext.size());
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), sealed.ciphertext.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1)
    return std::nullopt;
  int final_len = 0;
  // The final call completes the tag, so the tag can be fetched only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), sealed.ciphertext.data() + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.tag.data()) != 1)
    return std::nullopt;
  return sealed;
}

std::optional<Bytes> aes256gcm_open(std::span<const std::uint8_t, 32> key, const Sealed& sealed,
                                    std::span<const std::uint8_t> associated_data) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  int len = 0;
  // A copy, because the control call takes a non-const pointer and sealed is const.
  auto tag = sealed.tag;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), sealed.nonce.data()) != 1)
    return std::nullopt;
  if (!associated_data.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                        static_cast<int>(associated_data.size())) != 1)
    return std::nullopt;
  len = 0;  // as in seal: the final block goes after the plaintext, not after the associated data
  // Until the final call succeeds these bytes are unauthenticated, so they stay local. Sealed
  // empty plaintext opens to an empty vector; test the optional, not the size.
  Bytes plain(sealed.ciphertext.size());
  if (!plain.empty() &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.ciphertext.data(),
                        static_cast<int>(sealed.ciphertext.size())) != 1)
    return std::nullopt;
  int final_len = 0;
  // The expected tag must be set before the final call, which does the comparison. A wrong key,
  // nonce, ciphertext or associated data all fail here alike.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &final_len) != 1) {
    // Wipes the unverified plaintext before its memory is freed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; for the same reason the message goes
  // in whole, in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL may return a negative value on errors, which a plain truth
  // test would take for success.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The lengths are not secret; the contents are.
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies. Two empty spans are
  // equal without the call, as their pointers may be null.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velk::crypto
