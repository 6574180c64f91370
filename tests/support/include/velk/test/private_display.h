#pragma once
// An X server of one test's own (Xvfb): tests running beside it put their
// windows on the shared display, where they would cover this test's windows in
// a screenshot or take the keyboard focus from them.
#include <string>
#include <sys/types.h>

namespace velk::test {

class PrivateDisplay {
 public:
  PrivateDisplay();  // waits up to 60 s for the server to accept clients
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  // ":N"; empty when the server did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace velk::test
