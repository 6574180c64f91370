#pragma once
// The request loop of "--session": one JSON line in, one answer out, strictly
// in order, until standard input ends.
#include <cstddef>

#include "mcp.h"
#include "transfer.h"

namespace velk::worker {

struct SessionOptions {
  std::size_t max_line_bytes = 64u << 20;
  Silence provider_silence;
  McpLimits mcp;
};

// Returns the process exit code.
int run_session(int in_fd, int out_fd, const SessionOptions& options);

}  // namespace velk::worker
