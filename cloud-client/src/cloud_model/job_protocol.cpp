/*
 * Decodes the JSON bodies of offers and jobs into structs, and refuses the whole body as soon as
 * one checked member has the wrong shape. The two public decoders test the top object, then pass
 * nested objects to the helpers, which read members one at a time. A failed decode returns
 * nullopt, so no partly filled value gets out. No state is kept between calls. The remaining
 * functions choose the command for a stepped offer and make channel values.
 */
#include "cloud_model/job_protocol.h"

#include "velk/base/crypto.h"

namespace rivuzov::cloud_model {
namespace {

using velk::Json;

// A member that is absent or null counts as missing.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into object, so it is good only while the parsed document lives; callers copy what they
  // keep.
  return &*it;
}

// Required string: false when missing or of another type.
bool take_string(const Json& object, std::string_view key, std::string& out) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Optional string: false only when present with another type.
bool take_optional_string(const Json& object, std::string_view key, std::optional<std::string>& out) {
  const Json* v = member(object, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Required count: a negative number, a fraction such as 1.5 or a quoted "3" gives false and leaves
// out untouched.
bool take_u64(const Json& object, std::string_view key, std::uint64_t& out) {
  const Json* v = member(object, key);
  if (!v || !v->is_number_unsigned()) return false;
  out = v->get<std::uint64_t>();
  return true;
}

std::optional<Step> decode_step(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Step s;
  if (!take_u64(v, "completed", s.completed) || !take_u64(v, "limit", s.limit) ||
      !take_u64(v, "calls", s.calls) || !take_u64(v, "settled", s.settled))
    return std::nullopt;
  return s;
}

std::optional<DisplayTarget> decode_display(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  DisplayTarget d;
  if (!take_string(v, "threadId", d.thread_id) || !take_string(v, "runId", d.run_id) ||
      !take_string(v, "actor", d.actor))
    return std::nullopt;
  return d;
}

std::optional<LocalKey> decode_local_key(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  LocalKey k;
  if (!take_string(v, "actor", k.actor) || !take_string(v, "version", k.version)) return std::nullopt;
  return k;
}

std::optional<McpJob> decode_mcp(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  McpJob m;
  if (!take_string(v, "endpoint", m.endpoint) || !take_string(v, "ticket", m.ticket)) return std::nullopt;
  if (const Json* only = member(v, "operationOnly")) {
    // A present value of another type, such as 1 or "true", refuses the job instead of counting as
    // false; an absent one keeps the default false.
    if (!only->is_boolean()) return std::nullopt;
    m.operation_only = only->get<bool>();
  }
  if (!take_optional_string(v, "name", m.name)) return std::nullopt;
  if (const Json* args = member(v, "arguments")) m.arguments = *args;
  return m;
}

}  // namespace

std::optional<Offer> decode_offer(std::string_view body) {
  auto parsed = velk::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Offer offer;
  if (!take_string(*parsed, "challenge", offer.challenge)) return std::nullopt;
  // A malformed step fails the offer, so it cannot pass for an offer without steps.
  if (const Json* step = member(*parsed, "step")) {
    offer.step = decode_step(*step);
    if (!offer.step) return std::nullopt;
  }
  return offer;
}

std::optional<Job> decode_job(std::string_view body) {
  auto parsed = velk::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& v = *parsed;
  Job job;
  if (!take_string(v, "id", job.id) || !take_string(v, "ticket", job.ticket)) return std::nullopt;
  if (const Json* d = member(v, "display")) {
    job.display = decode_display(*d);
    if (!job.display) return std::nullopt;
  }
  if (!take_optional_string(v, "workerScope", job.worker_scope)) return std::nullopt;
  // Taken as any JSON value; add_local_key later refuses one that is not an object.
  if (const Json* inference = member(v, "inference")) job.inference = *inference;
  if (const Json* mcp = member(v, "mcp")) {
    job.mcp = decode_mcp(*mcp);
    if (!job.mcp) return std::nullopt;
  }
  if (const Json* key = member(v, "localKey")) {
    job.local_key = decode_local_key(*key);
    if (!job.local_key) return std::nullopt;
  }
  return job;
}

std::string_view step_command(const Step& step) {
  // With limit 3: completed 0 advances whatever the calls are; completed 2 with 4 calls advances
  // once 4 are settled, but finishes at 3 settled or when there were no calls; completed 3
  // finishes.
  const bool turn_settled = step.completed == 0 || (step.calls != 0 && step.calls == step.settled);
  return step.completed < step.limit && turn_settled ? "advance" : "finish";
}

std::string new_channel_value() {
  auto bytes = velk::crypto::random_bytes(32);
  return "v3." + velk::crypto::hex_lower(bytes);
}

}  // namespace rivuzov::cloud_model
