#pragma once
// The worker's standard output, where every reply goes. Replies are written
// whole; once a write fails the shell is gone and nothing more is attempted.
#include <string>
#include <string_view>

namespace velk::worker {

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  bool write(std::string_view bytes);
  bool broken() const { return broken_; }

 private:
  int fd_;
  bool broken_ = false;
};

}  // namespace velk::worker
