#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "platform/http/client.h"
#include "platform/vsphereapi/node.h"

namespace pugi {
struct xml_node_struct;
}

// SOAP 1.1 over the project's HTTP client, as the vSphere Web Services API
// speaks it: one POST per operation to the server's "/sdk" endpoint, the
// operation's element in the "urn:vim25" namespace inside the envelope's
// body, faults read from their types, and the session held in the cookie
// the server hands out at login.
namespace nuvra::vsphereapi {

inline constexpr std::string_view kVimNamespace = "urn:vim25";

// The limits of one operation: no request starts after the deadline and
// none runs past it. No deadline: only the server's answer ends a call.
// Deadlines are points of the system's monotonic clock: they bound real
// network traffic.
struct CallContext {
  std::optional<std::chrono::steady_clock::time_point> Deadline;

  static CallContext Background() { return {}; }
  // A deadline d from now.
  static CallContext WithTimeout(Duration d);
  // The time left before the deadline; none without one. At or past the
  // deadline the call fails with "context deadline exceeded" (kind
  // timeout).
  [[nodiscard]] Result<std::optional<Duration>> Remaining() const;
};

// Writes the children of one element of a request in the order of the
// calls: keeping the schema's element order is the caller's part. Every
// text and attribute is escaped when the envelope is written. A text that
// XML cannot carry (control characters other than tab, line feed and
// carriage return, or bytes that are not UTF-8) fails the request before
// anything is sent.
class Writer {
 public:
  // <name>text</name>
  void Text(std::string_view name, std::string_view text);
  void Int(std::string_view name, int64_t value);
  void Bool(std::string_view name, bool value);
  // <name type="Type">value</name>
  void Ref(std::string_view name, const ManagedObjectReference& ref);
  // <name> (with xsi:type when given), whose children the returned writer
  // writes.
  Writer Element(std::string_view name, std::string_view xsiType = {});
  // node with its type, attributes, text and children, named name: a value
  // sent back as the server wrote it.
  void Copy(std::string_view name, const Node& node);

 private:
  friend class SoapClient;
  struct State {
    std::optional<Error> error;  // the first text that could not be written
  };
  Writer(pugi::xml_node_struct* node, std::shared_ptr<State> state)
      : node_(node), state_(std::move(state)) {}
  bool check(std::string_view text);

  pugi::xml_node_struct* node_;
  std::shared_ptr<State> state_;
};

// The kind of error a fault type stands for: FileNotFound is not-exist;
// InvalidLogin, NotAuthenticated and NoPermission are permission; the
// rest are other.
ErrorKind FaultKind(std::string_view faultType);

// The error of a LocalizedMethodFault (a task's error): its localized
// message, or its fault's type when the server gave no message, with the
// kind of that type.
Error MethodFaultError(const Node& localizedMethodFault);

struct SoapOptions {
  std::string URL;  // the endpoint, "https://vc.example/sdk"
  // True: the server's certificate is not checked.
  bool Insecure = false;
  // Null: a client of its own with these TLS settings.
  std::shared_ptr<http::Client> Client;
  // The API version named in the SOAPAction header of each request.
  std::string Version = "6.0";
};

// One connection to the server: its endpoint, the session cookie, the
// user agent and the API version of later requests. Safe for use from
// several threads; calls do not wait for each other.
class SoapClient {
 public:
  explicit SoapClient(SoapOptions options);

  const std::string& URL() const { return options_.URL; }
  // Every later request carries the header User-Agent: userAgent.
  void SetUserAgent(std::string userAgent);
  void SetVersion(std::string version);
  std::string Version() const;
  // Whether the server has handed out a session cookie.
  bool HasSession() const;
  // Forgets the session cookie (after a logout).
  void ClearSession();
  // Whether the server's latest answer disowned the session: a
  // NotAuthenticated fault, or a file transfer refused with 401. Any
  // successful answer clears it. Tells a permission failure that a new
  // login mends from one that it does not (NoPermission).
  bool SessionRejected() const;

  // Sends the operation <method xmlns="urn:vim25"> whose children write
  // writes, and returns the answer's element (<methodResponse>, holding
  // the "returnval" elements). A fault becomes an error whose text is the
  // fault code, a colon, a blank and the fault string, with the kind of
  // its type (FaultKind); a failed request comes back as the HTTP client
  // gave it.
  [[nodiscard]] Result<Node> Call(const CallContext& ctx, std::string_view method,
                                  const std::function<void(Writer&)>& write);

  // Sends a plain HTTP request to another resource of the same server (the
  // datastores' file access) within the session: with the session cookie
  // and the user agent, keeping any cookie the answer sets. Any status is
  // an answer.
  [[nodiscard]] Result<http::Response> Transfer(const CallContext& ctx, http::Request request);

 private:
  // Sends the request with the session's cookie and user agent, and keeps
  // the cookies of the answer.
  [[nodiscard]] Result<http::Response> send(http::Request request);

  SoapOptions options_;
  mutable std::mutex mu_;
  std::string userAgent_;                       // guarded by mu_
  std::string version_;                         // guarded by mu_
  std::map<std::string, std::string> cookies_;  // guarded by mu_
  bool sessionRejected_ = false;                // guarded by mu_
};

}  // namespace nuvra::vsphereapi
