#pragma once
// Page channels: a page passes a channel it made (page side: `__velkChannel()`,
// serialised as {"__velkChannel": <id>}) as a command argument, and native code
// sends it messages later.
//
// A channel is bound to the document that created it. Once that document is
// gone (any committed navigation of its window, or the window closing), send()
// drops the message and returns false, so a later page never receives messages
// meant for an earlier one.
#include <cstdint>
#include <memory>

#include "velk/base/json.h"

namespace velk::shell {

// The window side of page channels, implemented by each shell back end.
class PageChannelSink {
 public:
  virtual ~PageChannelSink() = default;
  // Queues message for the channel in the bound document; false when that
  // document is gone. Callable from any thread; never blocks on the UI thread.
  // Ordered, so a message reaches the page with its keys in the sender's order.
  virtual bool deliver(std::uint64_t channel_id, OrderedJson message) = 0;
};

class PageChannel {
 public:
  PageChannel(std::uint64_t id, std::shared_ptr<PageChannelSink> sink)
      : id_(id), sink_(std::move(sink)) {}

  // The page's identifier of the channel (what the page unregisters by).
  std::uint64_t id() const { return id_; }
  // Callable from any thread. Messages to one channel arrive in send order.
  // Json keeps its keys sorted; a message whose key order matters goes by send_ordered.
  bool send(const Json& message) const {
    return send_ordered(parse_ordered_json(to_json_text(message)).value_or(OrderedJson()));
  }
  bool send_ordered(OrderedJson message) const { return sink_ && sink_->deliver(id_, std::move(message)); }

 private:
  std::uint64_t id_;
  std::shared_ptr<PageChannelSink> sink_;
};

// True when value is the serialised form {"__velkChannel": <non-negative integer>}.
bool is_channel_value(const Json& value);

}  // namespace velk::shell
