#pragma once
// One HTTP exchange whose response is read as it arrives, with a watchdog:
// a peer that sends nothing for too long (before the response head, or between
// body chunks) has its transfer cancelled. Time spent inside the handlers,
// for example while our own output is held back by a slow reader, does not
// count as the peer's silence.
#include <chrono>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "velk/base/http_client.h"

namespace velk::worker {

struct Silence {
  std::chrono::milliseconds before_head{120000};
  std::chrono::milliseconds between_chunks{120000};
};

struct TransferHandlers {
  // Status and headers as soon as they are known; return false to stop.
  std::function<bool(int status, const std::vector<http::Header>& headers)> head;
  // Body bytes as they arrive; return false to stop.
  std::function<bool(std::string_view chunk)> body;
};

struct TransferOutcome {
  std::expected<http::Response, http::Error> result;
  bool silent_peer = false;  // the watchdog cancelled the transfer
  bool head_seen = false;    // head handler was called before any body byte
};

TransferOutcome transfer(const http::Client& client, http::Request request, const Silence& limits,
                         const TransferHandlers& handlers);

}  // namespace velk::worker
