// velk-model-worker: carries out the model inference and MCP tool calls of
// the desktop model channel for the shell, over standard input and output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: velk-model-worker --session [--head-silence-ms=N] [--stream-silence-ms=N]\n"
               "                                   [--mcp-time-limit-ms=N]\n");
  return 2;
}

// A positive number of milliseconds, at most ten minutes.
bool parse_ms(std::string_view text, std::chrono::milliseconds& out) {
  if (text.empty() || text.size() > 6) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 600000) return false;
  out = std::chrono::milliseconds(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The shell may go away at any time; a write to its closed pipe is an
  // error to handle, not a reason to die mid-sentence.
  std::signal(SIGPIPE, SIG_IGN);

  velk::worker::SessionOptions options;
  bool session = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::chrono::milliseconds ms{};
    if (arg == "--session") {
      session = true;
    } else if (arg.starts_with("--head-silence-ms=") && parse_ms(arg.substr(18), ms)) {
      options.provider_silence.before_head = ms;
    } else if (arg.starts_with("--stream-silence-ms=") && parse_ms(arg.substr(20), ms)) {
      options.provider_silence.between_chunks = ms;
    } else if (arg.starts_with("--mcp-time-limit-ms=") && parse_ms(arg.substr(20), ms)) {
      options.mcp.total = ms;
    } else {
      return usage();
    }
  }
  if (!session) return usage();
  return velk::worker::run_session(0, 1, options);
}
