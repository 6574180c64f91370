#include "session.h"

#include <cstdio>

#include "inference.h"
#include "line_reader.h"
#include "output.h"
#include "velk/base/json.h"

namespace velk::worker {

namespace {
// A line that cannot be read as a request is answered "400" and a line feed:
// read as an MCP receipt it is a code receipt, read as a status reply its
// first three bytes are the code. Either way the shell sees a clear failure,
// whichever kind of request it meant to send.
constexpr std::string_view kBadRequest = "400\n";
constexpr std::string_view kTooLarge = "413\n";
}  // namespace

int run_session(int in_fd, int out_fd, const SessionOptions& options) {
  LineReader reader(in_fd, options.max_line_bytes);
  Output out(out_fd);
  while (!out.broken()) {
    LineReader::Next next = reader.next();
    if (next.status == LineReader::Status::end) return 0;
    if (next.status == LineReader::Status::too_long) {
      std::fprintf(stderr, "velk-model-worker: request line too long\n");
      out.write(kTooLarge);
      continue;
    }
    auto request = parse_ordered_json(next.text);
    next.text = {};
    if (!request || !request->is_object()) {
      std::fprintf(stderr, "velk-model-worker: request is not a JSON object\n");
      out.write(kBadRequest);
      continue;
    }
    auto operation = request->find("operation");
    if (operation == request->end()) {
      run_inference(*request, out, options.provider_silence);
    } else if (*operation == "desktop-mcp") {
      out.write(run_mcp(*request, options.mcp));
    } else {
      std::fprintf(stderr, "velk-model-worker: unknown operation\n");
      out.write(kBadRequest);
    }
  }
  return 0;
}

}  // namespace velk::worker
