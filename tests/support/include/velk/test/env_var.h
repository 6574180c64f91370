#pragma once
// Sets (or unsets) one environment variable for the life of the value and then
// puts the previous state back. The environment is process-wide: use it only
// while no other thread reads the variable.
#include <optional>
#include <string>

namespace velk::test {

class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value);  // nullopt: unset
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace velk::test
