#pragma once
// One running copy per user and identifier. The first copy listens on a local
// socket; a later copy tells it "activate" and should exit with code 0.
// Peers of another user are ignored.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "velk/base/result.h"

namespace velk::shell {

class SingleInstance {
 public:
  // Claims the identifier. nullptr when another copy holds it (that copy has
  // been told about this launch). An error when neither works.
  static Result<std::unique_ptr<SingleInstance>> claim(std::string_view identifier);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Called on a background thread for each later launch (hand it to the UI thread).
  void on_second_launch(std::function<void()> handler);

 private:
  SingleInstance() = default;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velk::shell
