#pragma once
// The vault's error value: a message written for the user and, where it helps
// support, a technical detail (as a rule "path: operating-system error").
// Callers turn it into their own messages; neither part ever carries a secret.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

struct Problem {
  std::string message;
  std::optional<std::string> detail;

  // A detail made only of white space is no detail at all.
  static Problem with(std::string message, std::string_view detail);

  bool operator==(const Problem&) const = default;
};

// "message" or "message (detail)", for places that show both at once.
std::string to_string(const Problem& problem);

template <class T>
using ProblemOr = std::expected<T, Problem>;

inline std::unexpected<Problem> problem(std::string message) {
  return std::unexpected<Problem>(Problem{std::move(message), std::nullopt});
}

}  // namespace velk
