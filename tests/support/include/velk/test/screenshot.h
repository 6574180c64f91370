#pragma once
// Helpers of the screenshot tests, which shoot the X display with imagemagick.
#include <filesystem>
#include <string>
#include <utility>

namespace velk::test {

// Standard output of a shell command ("" when it cannot start).
std::string run_command(const std::string& command);

// Width and height from the PNG's signature and IHDR chunk; {0, 0} when it is not a PNG.
std::pair<unsigned, unsigned> png_size(const std::filesystem::path& file);

}  // namespace velk::test
