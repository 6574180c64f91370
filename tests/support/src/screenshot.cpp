/*
 * Runs shell commands and collects their output, and reads a PNG's dimensions from its first 24
 * bytes without decoding the image.
 */
#include "velk/test/screenshot.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace velk::test {

std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

std::pair<unsigned, unsigned> png_size(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char head[24] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return {0, 0};
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!std::equal(std::begin(kSignature), std::end(kSignature), head) ||
      std::string(reinterpret_cast<char*>(head + 12), 4) != "IHDR")
    return {0, 0};
  // PNG integers are big-endian: bytes 00 00 05 00 give 5 * 256 = 1280. Width starts at 16, after
  // the signature (8), chunk length (4) and type (4).
  auto be32 = [&](int at) {
    return (unsigned(head[at]) << 24) | (unsigned(head[at + 1]) << 16) | (unsigned(head[at + 2]) << 8) | head[at + 3];
  };
  return {be32(16), be32(20)};
}

}  // namespace velk::test
