#pragma once
// UTF-8 checks and Unicode white-space trimming for texts read from disk.
#include <string>
#include <string_view>

namespace velk::vault {

bool valid_utf8(std::string_view bytes);

// White space as Unicode defines it (the White_Space property), so a key
// pasted with a no-break space or an ideographic space still comes back clean.
// The input must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);
bool only_white_space(std::string_view text);

}  // namespace velk::vault
