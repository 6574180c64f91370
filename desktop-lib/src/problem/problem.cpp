/*
 * Drops a detail made only of white space at construction, so printing such a problem shows the
 * message without empty parentheses.
 */
#include "problem/problem.h"

#include "vault/text.h"

namespace velk {

Problem Problem::with(std::string message, std::string_view detail) {
  if (vault::only_white_space(detail)) return Problem{std::move(message), std::nullopt};
  return Problem{std::move(message), std::string(detail)};
}

std::string to_string(const Problem& problem) {
  if (!problem.detail) return problem.message;
  return problem.message + " (" + *problem.detail + ")";
}

}  // namespace velk
