#pragma once

#include <functional>

#include "base/error.h"
#include "base/format.h"
#include "base/timing.h"
#include "platform/http/client.h"

namespace nuvra::http {

// How DoWithRetries tries a request again.
struct RetryOptions {
  int MaxAttempts = 3;  // counting the first
  // The pause after the first try, doubled after each further one.
  Duration FirstPause{1 * Duration::kSecond};
  // The longest pause, also for a Retry-After the answer asks for.
  Duration MaxPause{30 * Duration::kSecond};
  Timing Time;
  // Statuses worth another try; empty: RetryableStatus.
  std::function<bool(int status)> Retryable;
};

// Whether an answer with this status is worth another try: 408, 429 and
// every 5xx.
bool RetryableStatus(int status);

// Sends request through client. A failure to send or receive and an answer
// with a RetryableStatus are sent again after a growing pause, or after the
// whole seconds the answer's Retry-After names (at most MaxPause). A POST,
// which may have taken effect, is sent again only after 429 (too many
// requests), which the server answers before acting. Returns the first
// other answer, else the last answer or failure.
[[nodiscard]] Result<Response> DoWithRetries(Client& client, const Request& request,
                                             const RetryOptions& options);

}  // namespace nuvra::http
