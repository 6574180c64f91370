#pragma once
// Inference requests: one streamed call to an OpenAI-style (chat completions)
// or Anthropic-style (messages) API, answered with the three-byte status reply
// and, after "OK", the output lines and one empty line.
#include "output.h"
#include "transfer.h"
#include "velk/base/json.h"

namespace velk::worker {

void run_inference(const OrderedJson& request, Output& out, const Silence& limits);

}  // namespace velk::worker
