// What the cloud's job queue and the worker send back: Offer and Job bodies,
// worker receipts and status replies. The first byte says which one the rest
// is. A decoded MCP job must still make exactly one worker request line.
#include "cloud_model/forward.h"
#include "cloud_model/job_protocol.h"
#include "cloud_model/worker.h"
#include "support.h"
#include "velk/base/json.h"

using velk::fuzz::require;
namespace cm = rivuzov::cloud_model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto body = velk::fuzz::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)cm::decode_offer(body);
      break;
    case 1:
      if (auto job = cm::decode_job(body); job && job->mcp) {
        if (auto line = cm::mcp_request_line(*job->mcp)) {
          require(!line->empty() && line->find('\n') == line->size() - 1);
          auto request = velk::parse_json(*line);
          require(request && request->is_object());
        }
      }
      break;
    case 2:
      (void)cm::worker_receipt_failure(body);
      break;
    default:
      (void)cm::status_reply_code(body);
      break;
  }
  return 0;
}
