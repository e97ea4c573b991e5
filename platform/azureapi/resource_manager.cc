/*
 * Sends authorized JSON requests to Azure Resource Manager and follows long-running writes to
 * their end. Requests all pass through sendURL, which fetches a token, retries and turns answers
 * outside 2xx into errors. BeginPut records in an Operation where progress can be read, or that
 * the write is already done; WaitForCompletion then polls that place until a final state, an error
 * or the time bound. The client's own state is set at construction, and progress lives in the
 * Operation and the service.
 */
#include "platform/azureapi/resource_manager.h"

#include <strings.h>

#include "platform/http/url.h"
#include "platform/json/fields.h"
#include "platform/json/json.h"
#include "platform/url/url.h"

namespace nuvra::azureapi {
namespace {

// The code and message of an answer's error document {"error": {"code",
// "message"}}; the answer has failed already, so members of another type
// are left out rather than reported.
std::pair<std::string, std::string> ErrorDocument(const nlohmann::json& j) {
  const json::Fields f(j);
  const auto error = f.Object("error");
  const std::string code = error.Text("code");
  const std::string message = error.Text("message");
  // Checked after both reads, so a member of the wrong type drops code and message together and
  // never leaves half a pair.
  if (!f.ok()) return {};
  return {code, message};
}

ApiError ParseError(const http::Response& response) {
  ApiError e;
  e.StatusCode = response.status_code;
  e.Status = response.status;
  // Code and Message stay empty when the body is no JSON object, and ToError then reports the
  // status alone.
  if (const auto j = json::Parse(response.body); j && j->is_object()) {
    std::tie(e.Code, e.Message) = ErrorDocument(*j);
  }
  return e;
}

Error Malformed(const Error& cause) {
  return Error::Wrap(cause, "Resource Manager answered a malformed document");
}

// The provisioning state in a resource's document; empty when it has none.
Result<std::string> ProvisioningState(const nlohmann::json& j) {
  const json::Fields f(j, "resource");
  std::string state = f.Object("properties").Text("provisioningState");
  if (!f.ok()) return std::unexpected(Malformed(f.status().error()));
  return state;
}

// The failure of an operation that ended in state, with the error document
// the answer carried.
Error Failed(std::string_view state, const nlohmann::json& j) {
  std::string text = "long-running operation ended in state \"" + std::string(state) + "\"";
  // j may be null, as Body gives for an empty answer; the lookup then counts as not found and the
  // text names only the state.
  if (const auto e = j.is_object() ? j.find("error") : j.end(); e != j.end() && e->is_object()) {
    const auto [code, message] = ErrorDocument(j);
    text += ": Code=\"" + code + "\" Message=\"" + message + "\"";
  }
  return Error(std::move(text));
}

// An answer's body as a JSON document; null when it is empty or no JSON
// (an answer may carry nothing).
nlohmann::json Body(const std::string& body) { return json::Parse(body).value_or(nullptr); }

bool Equal(std::string_view a, std::string_view b) {
  // The sizes are compared first because a string_view need not end in a null byte, and
  // strncasecmp with one length would accept a mere prefix. Case is ignored, so "succeeded"
  // matches "Succeeded".
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Error ToError(const ApiError& e) {
  std::string text = "Resource Manager answered " + e.Status;
  if (!e.Code.empty() || !e.Message.empty()) {
    text += ": Code=\"" + e.Code + "\" Message=\"" + e.Message + "\"";
  }
  return Error(std::move(text), e.StatusCode == 404 ? ErrorKind::kNotExist : ErrorKind::kOther);
}

std::string EscapePath(std::string_view segment) { return http::PercentEncode(segment); }

bool TerminalState(std::string_view state) {
  // Any other state, such as "Updating", means work goes on. An empty state is not terminal
  // either, so callers test for it first.
  return Equal(state, "Succeeded") || Equal(state, "Failed") || Equal(state, "Canceled");
}

bool SucceededState(std::string_view state) { return Equal(state, "Succeeded"); }

Result<std::shared_ptr<ResourceManagerClient>> ResourceManagerClient::New(
    ResourceManagerOptions options) {
  if (!options.Token) return std::unexpected(Error("no token source for Resource Manager"));
  // An endpoint without an origin is refused here because poll compares each target with that
  // origin.
  if (Origin(options.Endpoint).empty()) {
    return std::unexpected(Errorf("invalid Resource Manager endpoint %q", options.Endpoint));
  }
  return std::shared_ptr<ResourceManagerClient>(new ResourceManagerClient(std::move(options)));
}

ResourceManagerClient::ResourceManagerClient(ResourceManagerOptions options)
    : options_(std::move(options)) {
  while (options_.Endpoint.ends_with('/')) options_.Endpoint.pop_back();
  // Taken after the trailing slashes are gone; they are dropped because paths start with a slash
  // of their own.
  origin_ = Origin(options_.Endpoint);
  if (!options_.Client) {
    http::ClientOptions o;
    o.connect_timeout = Duration{10 * Duration::kSecond};
    o.request_timeout = Duration{5 * Duration::kMinute};
    o.follow_redirects = false;
    options_.Client = http::NewClient(o);
  }
}

Result<http::Response> ResourceManagerClient::sendURL(
    std::string_view method, const std::string& target,
    const std::optional<nlohmann::json>& body) const {
  // Asked for on each call, so a long wait does not depend on the token its first request used.
  // Retries within one call reuse the same header.
  auto token = options_.Token->GetToken();
  if (!token) return std::unexpected(token.error());
  http::Request r;
  r.method = std::string(method);
  r.url = target;
  r.headers.push_back({"Authorization", oauth2::AuthorizationValue(*token)});
  r.headers.push_back({"Accept", "application/json"});
  // No value means no body at all, whereas a JSON null would be sent as the text "null".
  if (body) {
    r.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    r.body = body->dump();
  }
  auto response = http::DoWithRetries(*options_.Client, r, options_.Retry);
  if (!response) return std::unexpected(response.error());
  // Every 2xx passes, since BeginPut and poll still need to tell 200 from 202.
  if (response->status_code < 200 || response->status_code > 299) {
    return std::unexpected(ToError(ParseError(*response)));
  }
  return response;
}

Result<http::Response> ResourceManagerClient::Send(
    std::string_view method, std::string_view path, std::string_view apiVersion,
    const std::vector<std::pair<std::string, std::string>>& query,
    const std::optional<nlohmann::json>& body) const {
  // path must arrive escaped and with its leading slash; only the version and the query pairs are
  // escaped here.
  std::string target =
      options_.Endpoint + std::string(path) + "?api-version=" + url::QueryEscape(apiVersion);
  for (const auto& [key, value] : query) {
    target += "&" + url::QueryEscape(key) + "=" + url::QueryEscape(value);
  }
  return sendURL(method, target, body);
}

Result<nlohmann::json> ResourceManagerClient::Get(
    std::string_view path, std::string_view apiVersion,
    const std::vector<std::pair<std::string, std::string>>& query) const {
  auto response = Send("GET", path, apiVersion, query);
  if (!response) return std::unexpected(response.error());
  auto j = json::Parse(response->body);
  if (!j) return std::unexpected(Error("Resource Manager answered no JSON document"));
  return j;
}

Result<Operation> ResourceManagerClient::BeginPut(std::string_view path,
                                                  std::string_view apiVersion,
                                                  const nlohmann::json& body) const {
  Operation op;
  op.ResourceURL =
      options_.Endpoint + std::string(path) + "?api-version=" + url::QueryEscape(apiVersion);
  auto response = sendURL("PUT", op.ResourceURL, body);
  if (!response) return std::unexpected(response.error());
  op.AsyncOperationURL = response->Get("Azure-AsyncOperation").value_or("");
  op.LocationURL = response->Get("Location").value_or("");
  // This header wins over Location and over the body, whatever the 2xx status.
  if (!op.AsyncOperationURL.empty()) return op;
  // A 201 or 202 with Location is followed there; a 200 is judged by its body instead.
  if (!op.LocationURL.empty() && response->status_code != 200) return op;
  // Cleared because poll prefers Location to the resource, and this operation must be followed on
  // ResourceURL.
  op.LocationURL.clear();
  const auto j = Body(response->body);
  const auto found = ProvisioningState(j);
  if (!found) return std::unexpected(found.error());
  const std::string& state = *found;
  // Without a state the answer is the final word; a state still in
  // progress is followed on the resource itself.
  if (state.empty() || TerminalState(state)) {
    op.Done = true;
    // The call itself still succeeds; the failure waits in the Operation until WaitForCompletion
    // returns it.
    if (!state.empty() && !SucceededState(state)) op.Failure = Failed(state, j);
  }
  return op;
}

Result<bool> ResourceManagerClient::poll(const Operation& op) const {
  const std::string& target = !op.AsyncOperationURL.empty() ? op.AsyncOperationURL
                              : !op.LocationURL.empty()     ? op.LocationURL
                                                            : op.ResourceURL;
  // The target may come from an answer's header, and sendURL attaches the bearer token to whatever
  // it is given. Comparing origins first keeps the token on the configured endpoint.
  if (Origin(target) != origin_) {
    return std::unexpected(Errorf(
        "long-running operation is polled at %q, which is not on the Resource Manager endpoint",
        http::RedactedURL(target)));
  }
  auto response = sendURL("GET", target, std::nullopt);
  if (!response) {
    return std::unexpected(
        Error::Wrap(response.error(), "cannot read the state of a long-running operation"));
  }
  if (!op.AsyncOperationURL.empty()) {
    const auto j = Body(response->body);
    const json::Fields f(j, "operation status");
    const std::string status = f.Text("status");
    if (!f.ok()) return std::unexpected(Malformed(f.status().error()));
    if (status.empty()) {
      return std::unexpected(Error("long-running operation state without a status"));
    }
    if (!TerminalState(status)) return false;
    if (!SucceededState(status)) return std::unexpected(Failed(status, j));
    return true;
  }
  // Here the status code alone decides: 202 means still running and any other 2xx means finished,
  // as the rest became errors in sendURL.
  if (!op.LocationURL.empty()) return response->status_code != 202;
  const auto j = Body(response->body);
  const auto state = ProvisioningState(j);
  if (!state) return std::unexpected(state.error());
  // A resource without a state counts as finished, the same reading BeginPut gives it.
  if (state->empty()) return true;
  if (!TerminalState(*state)) return false;
  if (!SucceededState(*state)) return std::unexpected(Failed(*state, j));
  return true;
}

Status ResourceManagerClient::WaitForCompletion(const Operation& op) const {
  if (op.Done) {
    if (op.Failure) return std::unexpected(*op.Failure);
    return OkStatus();
  }
  // A monotonic clock keeps changes of the system time from moving the deadline.
  const auto deadline = options_.Time.monotonicNow() + options_.PollBound.chrono();
  for (;;) {
    // Gives up before a sleep that would pass the deadline. With a bound of 60 s, an interval of
    // 10 s and instant answers, polls run at 10 through 60 s and the next check, 70 > 60, ends the
    // wait. An interval longer than the bound fails without any poll.
    if (options_.Time.monotonicNow() + options_.PollInterval.chrono() > deadline) {
      return std::unexpected(
          Errorf("long-running operation did not finish within %v", options_.PollBound));
    }
    options_.Time.sleep(options_.PollInterval);
    auto done = poll(op);
    // One failed poll ends the wait; only the retries inside sendURL bridge passing errors.
    if (!done) return std::unexpected(done.error());
    if (*done) return OkStatus();
  }
}

}  // namespace nuvra::azureapi
