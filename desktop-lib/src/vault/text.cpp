/*
 * Decodes UTF-8 strictly, one code point at a time, to validate text and to trim Unicode white
 * space from both ends. valid_utf8 and trim_white_space share the same decoder, so they agree on
 * what a character is. Trimming returns a view into the caller's text and allocates nothing; that
 * text must outlive the result.
 */
#include "vault/text.h"

#include <cstdint>
#include <optional>

namespace velk::vault {
namespace {

struct Decoded {
  char32_t code;
  std::size_t length;
};

// Strict decoder: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<Decoded> decode(std::string_view s, std::size_t i) {
  // `i` must be below s.size(). E2 82 AC, for example, starts with 2 and becomes 0x82, then
  // 0x20AC, with length 3.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t length;
  char32_t code;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop from reading
  // past it.
  if (i + length > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Decoded{code, length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Start of the code point that ends just before `end` (input is valid UTF-8).
std::size_t previous_start(std::string_view s, std::size_t end) {
  // `end` must be at least 1. Continuation bytes look like 10xxxxxx, so stepping back over them
  // finds the lead byte.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto d = decode(bytes, i);
    if (!d) return false;
    i += d->length;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode(text, begin);
    if (!d || !is_white_space(d->code)) break;
    begin += d->length;
  }
  std::size_t end = text.size();
  // Stopping at `begin` makes text of nothing but white space come out empty. For C2 A0 6B 0A,
  // begin is 2 and end moves from 4 to 3, leaving "k".
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    const auto d = decode(text, start);
    if (!d || !is_white_space(d->code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool only_white_space(std::string_view text) {
  // Empty text counts as white space only; invalid UTF-8 does not.
  return valid_utf8(text) ? trim_white_space(text).empty() : false;
}

}  // namespace velk::vault
