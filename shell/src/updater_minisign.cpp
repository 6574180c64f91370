// minisign files:
//   public key:  "untrusted comment: ..." \n Base64("Ed" keyid[8] key[32])
//   signature:   "untrusted comment: ..." \n Base64(alg[2] keyid[8] sig[64]) \n
//                "trusted comment: <text>" \n Base64(global_sig[64])
// alg "ED" signs BLAKE2b-512(data), legacy "Ed" signs data itself; the global
// signature covers sig[64] followed by the trusted comment's text, so the
// comment cannot be changed without the secret key.
#include <array>
#include <cctype>
#include <cstring>

#include "velk/base/crypto.h"
#include "velk/shell/updater.h"

namespace velk::shell::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Limit on the Base64 text before decoding; 65536 characters give at most 49152 bytes.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// key_id only tells keys apart; key is what verifies signatures.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id;
  std::array<std::uint8_t, 32> key;
};

// The views point into text, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Removes the outer Base64 layer, in which a whole minisign file is carried as one string. The
// result is the file's text, whose own Base64 lines then go through decode_line.
Result<std::string> decode_file(std::string_view base64, std::string_view what) {
  // Base64 from configuration or a manifest may carry surrounding white space.
  while (!base64.empty() && std::isspace(static_cast<unsigned char>(base64.front()))) base64.remove_prefix(1);
  while (!base64.empty() && std::isspace(static_cast<unsigned char>(base64.back()))) base64.remove_suffix(1);
  if (base64.size() > kMaxFileBytes) return fail(std::string(what) + ": too large");
  auto bytes = crypto::base64_decode(base64);
  if (!bytes) return fail(std::string(what) + ": not Base64");
  return std::string(bytes->begin(), bytes->end());
}

Result<crypto::Bytes> decode_line(std::string_view line, std::size_t size, std::string_view what) {
  auto bytes = crypto::base64_decode(line);
  // The exact size is demanded here because callers read fixed offsets without further bounds
  // checks.
  if (!bytes || bytes->size() != size) return fail(std::string(what) + ": malformed");
  return *bytes;
}

Result<PublicKey> read_public_key(std::string_view pubkey_base64) {
  auto text = decode_file(pubkey_base64, "public key");
  if (!text) return fail(text.error());
  auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return fail("public key: not a minisign public key");
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, so the id starts at offset 2 and the
  // key at offset 10.
  auto bytes = decode_line(lines[1], 42, "public key");
  if (!bytes) return fail(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("public key: unknown algorithm");
  PublicKey key{};
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

}  // namespace

// Parses the key and drops the result, so Updater::build can refuse a malformed key early.
Result<void> check_public_key(std::string_view pubkey_base64) {
  auto key = read_public_key(pubkey_base64);
  if (!key) return fail(key.error());
  return {};
}

// Succeeds only when both signatures hold: the first over the data, the second over the first plus
// the trusted comment. The cheap format and key id checks run before any hashing.
Result<void> verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64,
                             std::span<const std::uint8_t> data) {
  auto key = read_public_key(pubkey_base64);
  if (!key) return fail(key.error());
  auto text = decode_file(signature_base64, "signature");
  if (!text) return fail(text.error());
  auto lines = lines_of(*text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("signature: not a minisign signature");
  auto sig = decode_line(lines[1], 74, "signature");
  if (!sig) return fail(sig.error());
  auto global = decode_line(lines[3], 64, "signature");
  if (!global) return fail(global.error());

  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return fail("signature: unknown algorithm");
  // Comparing the ids gives a clear error for a key mismatch; the proof comes from ed25519_verify
  // below.
  if (std::memcmp(sig->data() + 2, key->key_id.data(), 8) != 0)
    return fail("signature: made with another key");

  std::span<const std::uint8_t, 64> signature(sig->data() + 10, 64);
  // digest is declared outside the branch because message may point into it until ed25519_verify
  // has run.
  std::array<std::uint8_t, 64> digest{};
  std::span<const std::uint8_t> message = data;
  if (prehashed) {
    digest = crypto::blake2b512(data);
    message = digest;
  }
  if (!crypto::ed25519_verify(key->key, message, signature)) return fail("signature: does not verify");

  // lines_of has already dropped a carriage return, so the signed text is the same with either
  // line ending.
  std::string_view comment = lines[2].substr(kTrusted.size());
  // The signed bytes are the 64 signature bytes, without algorithm and key id, then the comment
  // without its prefix: a 20-byte comment gives 84 bytes.
  std::vector<std::uint8_t> signed_comment(signature.begin(), signature.end());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!crypto::ed25519_verify(key->key, signed_comment, std::span<const std::uint8_t, 64>(global->data(), 64)))
    return fail("signature: trusted comment does not verify");
  return {};
}

}  // namespace velk::shell::updater
