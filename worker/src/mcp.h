#pragma once
// MCP requests: one tool call over the Streamable HTTP transport (initialize,
// notifications/initialized, tools/call, then the session is closed), with the
// job's ticket as bearer token. The answer is the four-byte receipt.
#include <chrono>
#include <string>

#include "velk/base/json.h"

namespace velk::worker {

struct McpLimits {
  // The whole call, all exchanges together. The shell gives up waiting for the
  // receipt after 110 seconds; a worker answering "TMO" before that tells it why.
  std::chrono::milliseconds total{100000};
};

std::string run_mcp(const OrderedJson& request, const McpLimits& limits);

// The protocol revisions this client speaks, newest first.
inline constexpr const char* kMcpProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

}  // namespace velk::worker
