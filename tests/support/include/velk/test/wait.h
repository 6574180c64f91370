#pragma once
// Waiting on a condition instead of sleeping: polls pred every few
// milliseconds until it holds (true) or the timeout passes (false). Pick
// generous timeouts; the call returns as soon as the condition holds.
#include <chrono>
#include <functional>

namespace velk::test {

bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace velk::test
