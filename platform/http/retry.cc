/*
 * Sends a request in a loop until an answer is final or the attempts run out, sleeping between
 * tries. Each round first decides whether to go on, then takes the pause from the answer or from
 * the doubling backoff.
 */
#include "platform/http/retry.h"

#include <algorithm>
#include <charconv>

namespace nuvra::http {
namespace {

// The pause an answer asks for in whole seconds; none for a date or junk.
std::optional<Duration> RetryAfter(const Response& response) {
  auto value = response.Get("Retry-After");
  if (!value || value->empty()) return std::nullopt;
  int64_t seconds = 0;
  auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  // A date fails at its first letter, and trailing text such as "7s" leaves ptr short of the end.
  if (ec != std::errc() || ptr != value->data() + value->size() || seconds < 0) return std::nullopt;
  // Clamped before multiplying, so a huge count cannot overflow the nanoseconds.
  return Duration{std::min<int64_t>(seconds, 86400) * Duration::kSecond};
}

}  // namespace

bool RetryableStatus(int status) { return status == 408 || status == 429 || status >= 500; }

Result<Response> DoWithRetries(Client& client, const Request& request,
                               const RetryOptions& options) {
  const int attempts = std::max(1, options.MaxAttempts);
  const bool post = request.method == "POST";
  Duration pause = options.FirstPause;
  for (int attempt = 1;; ++attempt) {
    Result<Response> response = client.Do(request);
    bool again = false;
    std::optional<Duration> asked;
    if (!response) {
      again = !post;
    } else if (options.Retryable ? options.Retryable(response->status_code)
                                 : RetryableStatus(response->status_code)) {
      // A custom Retryable does not lift the limit on POST.
      again = !post || response->status_code == 429;
      asked = RetryAfter(*response);
    }
    // Tested before the sleep, so no pause follows the last try.
    if (!again || attempt >= attempts) return response;
    options.Time.sleep(std::min(asked.value_or(pause), options.MaxPause));
    // Doubles even when Retry-After set the wait. With the defaults the pauses run 1, 2, 4, 8, 16,
    // then 30 s.
    pause = Duration{std::min(pause.ns * 2, options.MaxPause.ns)};
  }
}

}  // namespace nuvra::http
