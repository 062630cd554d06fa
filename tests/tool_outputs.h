// Tool outputs shared by tests of several modules.
#pragma once

#include <string>

namespace qb::test {

// A JSON array of issues whose long free-text bodies no transform shrinks:
// the wire would save too little next to a stub.
inline std::string issues(int n) {
  static const char* const kSentences[] = {
      "Steps to reproduce: start the service with the default settings and send requests.",
      "The stack trace points at the worker pool; the same build worked last week.",
      "We saw this in staging twice today, and restarting helps for about an hour.",
      "Expected the command to finish within a second; it takes several minutes instead.",
      "The error only appears when the cache directory already exists on the host.",
      "Memory grows steadily until the container is killed by the supervisor.",
      "It does not happen with a single worker, so shared state is touched without a lock.",
  };
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    std::string body;
    for (int k = 0; k < 5; ++k) body.append(k ? " " : "").append(kSentences[(i * 3 + k * 5) % 7]);
    out.append(i ? ",\n" : "").append(R"({"number":)").append(std::to_string(1200 + i));
    out.append(R"(,"title":"Worker )").append(std::to_string(i % 9)).append(R"( stalls","state":")");
    out.append(i % 3 ? "open" : "closed").append(R"(","body":")").append(body).append("\"}");
  }
  out.append("]");
  return out;
}

}  // namespace qb::test
