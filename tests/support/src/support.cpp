/*
 * Creates scratch folders, overrides environment variables for a scope and polls conditions. The
 * two guards act in their constructors and undo it in their destructors, so nested EnvVar values
 * for one name must end in reverse order to bring back the first state.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "velk/test/env_var.h"
#include "velk/test/temp_dir.h"
#include "velk/test/wait.h"

namespace velk::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/velk-test-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("velk::test::TempDir: mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a filesystem error from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

EnvVar::EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

EnvVar::~EnvVar() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    // A last check catches a condition that came true since the test above.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace velk::test
