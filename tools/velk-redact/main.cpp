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

  std::string pending;  // the unfinished line carried over between reads
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("velk-redact: cannot read standard input: ") + std::strerror(errno) + "\n", 1);
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    out.clear();
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      out += velk::logging::scrub(std::string_view(pending).substr(start, end - start), home_view);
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
