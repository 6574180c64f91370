// velk-redact: reads text on standard input and writes every line redacted
// exactly as the shell's log would, with the home folder shown as "~".
//
//   velk-redact [--home TEXT | --no-home] < in > out
//
// Without an option the home folder is taken from HOME. Line ends are kept as
// they are; a last line without a line feed stays without one.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace {

constexpr std::string_view usage = "usage: velk-redact [--home TEXT | --no-home] < input > output\n";

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int fail(std::string_view message, int code = 2) {
  write_all(2, message);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> home = velk::logging::home_folder();
  bool home_chosen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      write_all(1, usage);
      return 0;
    }
    if (home_chosen && (arg == "--no-home" || arg == "--home" || arg.starts_with("--home="))) {
      return fail("velk-redact: --home and --no-home may be given once\n");
    }
    if (arg == "--no-home") {
      home.reset();
      home_chosen = true;
    } else if (arg == "--home" || arg.starts_with("--home=")) {
      std::string_view value;
      if (arg == "--home") {
        if (i + 1 >= argc) return fail("velk-redact: --home needs a folder\n");
        value = argv[++i];
      } else {
        value = arg.substr(7);
      }
      // The same normalisation as HOME gets: trailing separators go, and a
      // folder too short to be told apart from ordinary text hides nothing.
      home = velk::logging::home_folder(value);
      home_chosen = true;
    } else {
      return fail(std::string("velk-redact: unknown argument ") + std::string(arg) + "\n" + std::string(usage));
    }
  }
  const std::optional<std::string_view> home_view =
      home ? std::optional<std::string_view>(*home) : std::nullopt;

  // Large blocks both ways: the lines of a block are cut in place, and the
  // output goes out once a block has been redacted.
  constexpr std::size_t block = 1 << 20;
  std::string pending;  // the unfinished line carried over, then the new block
  std::string out;
  out.reserve(block + block / 4);
  for (;;) {
    const std::size_t kept = pending.size();
    pending.resize(kept + block);
    const ssize_t n = ::read(0, pending.data() + kept, block);
    if (n < 0) {
      pending.resize(kept);
      if (errno == EINTR) continue;
      return fail(std::string("velk-redact: cannot read standard input: ") + std::strerror(errno) + "\n", 1);
    }
    pending.resize(kept + static_cast<std::size_t>(n));
    if (n == 0) break;
    const std::string_view data = pending;
    std::size_t start = 0;
    out.clear();
    // A line feed can only be new in the block just read.
    for (std::size_t end = data.find('\n', kept); end != std::string_view::npos;
         start = end + 1, end = data.find('\n', start)) {
      out += velk::logging::scrub(data.substr(start, end - start), home_view);
      out += '\n';
    }
    pending.erase(0, start);
    if (!write_all(1, out)) {
      return fail(std::string("velk-redact: cannot write standard output: ") + std::strerror(errno) + "\n", 1);
    }
  }
  if (!pending.empty() && !write_all(1, velk::logging::scrub(pending, home_view))) {
    return fail(std::string("velk-redact: cannot write standard output: ") + std::strerror(errno) + "\n", 1);
  }
  return 0;
}
