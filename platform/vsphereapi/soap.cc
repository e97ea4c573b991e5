/*
 * Builds SOAP requests, sends them over HTTP and turns answers into Nodes or errors. Call creates
 * the envelope, lets the caller fill the operation through a Writer, sends it and reads the body;
 * Transfer carries plain HTTP requests over the same session. Both end in send, which adds the
 * stored cookies and keeps the ones that come back. The mutex guards the cookies, user agent,
 * version and rejection flag, and is not held while a request is under way.
 */
#include "platform/vsphereapi/soap.h"

#include <strings.h>

#include <pugixml.hpp>
#include <sstream>

#include "base/unicode.h"

namespace nuvra::vsphereapi {
namespace {

constexpr const char* kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kEncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr const char* kXsdNamespace = "http://www.w3.org/2001/XMLSchema";
constexpr const char* kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// Whether XML 1.0 can carry the text: valid UTF-8 without the control
// characters the standard leaves out.
bool Writable(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t width = 0;
    const char32_t r = DecodeRune(text, pos, &width);
    // A decoding failure shows as the error rune with a width of at most 1. A real U+FFFD in the
    // text takes three bytes and passes.
    if (r == kRuneError && width <= 1) return false;
    if (r < 0x20 && r != '\t' && r != '\n' && r != '\r') return false;
    if (r == 0xFFFE || r == 0xFFFF) return false;
  }
  return true;
}

// "name=value" of each Set-Cookie header, the attributes left out.
void KeepCookies(const http::Response& response, std::map<std::string, std::string>& cookies) {
  for (const http::Header& h : response.headers) {
    // The length test comes first because strncasecmp compares only ten characters and would also
    // accept a longer name such as "Set-Cookie2".
    if (h.name.size() != 10 || strncasecmp(h.name.c_str(), "set-cookie", 10) != 0) continue;
    std::string_view pair = h.value;
    pair = pair.substr(0, pair.find(';'));
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // Only the first equals sign splits, so "a=b=c" stores "b=c" under "a". A later cookie of the
    // same name replaces the earlier one.
    cookies[std::string(TrimSpace(pair.substr(0, eq)))] =
        std::string(TrimSpace(pair.substr(eq + 1)));
  }
}

}  // namespace

CallContext CallContext::WithTimeout(Duration d) {
  // The deadline is on the monotonic clock, so changes to the wall clock neither shorten nor
  // extend it.
  return CallContext{SystemClock().MonotonicNow() + std::chrono::nanoseconds(d.ns)};
}

Result<std::optional<Duration>> CallContext::Remaining() const {
  // Success with an empty optional means no limit, which callers have to tell apart from the error
  // for a deadline already passed.
  if (!Deadline) return std::optional<Duration>();
  const auto now = SystemClock().MonotonicNow();
  if (now >= *Deadline) {
    return std::unexpected(Error("context deadline exceeded", ErrorKind::kTimeout));
  }
  return std::optional<Duration>(Duration::From(*Deadline - now));
}

bool Writer::check(std::string_view text) {
  if (Writable(text)) return true;
  // Only the first error is kept. Writing goes on without the refused text, and Call drops the
  // unfinished document once the callback returns.
  if (!state_->error) {
    state_->error =
        Error("a text of the request holds characters that XML cannot carry", ErrorKind::kInvalid);
  }
  return false;
}

void Writer::Text(std::string_view name, std::string_view text) {
  pugi::xml_node e = pugi::xml_node(node_).append_child(std::string(name).c_str());
  if (check(text)) e.text().set(std::string(text).c_str());
}

void Writer::Int(std::string_view name, int64_t value) { Text(name, std::to_string(value)); }

void Writer::Bool(std::string_view name, bool value) { Text(name, value ? "true" : "false"); }

void Writer::Ref(std::string_view name, const ManagedObjectReference& ref) {
  pugi::xml_node e = pugi::xml_node(node_).append_child(std::string(name).c_str());
  if (check(ref.Type)) e.append_attribute("type").set_value(ref.Type.c_str());
  if (check(ref.Value)) e.text().set(ref.Value.c_str());
}

Writer Writer::Element(std::string_view name, std::string_view xsiType) {
  pugi::xml_node e = pugi::xml_node(node_).append_child(std::string(name).c_str());
  if (!xsiType.empty() && check(xsiType)) {
    e.append_attribute("xsi:type").set_value(std::string(xsiType).c_str());
  }
  // The nested writer shares the state, so an error at any depth reaches the check in Call.
  return Writer(e.internal_object(), state_);
}

void Writer::Copy(std::string_view name, const Node& node) {
  // The type is written with its prefix as it was read. Values such as "xsd:int" resolve because
  // Call declares the xsd and xsi prefixes on the envelope.
  Writer w = Element(name, node.Type);
  pugi::xml_node e(w.node_);
  for (const auto& [k, v] : node.Attributes) {
    if (check(k) && check(v)) e.append_attribute(k.c_str()).set_value(v.c_str());
  }
  // A node with children is written without its own text, which drops any whitespace that stood
  // between the elements.
  if (node.Children.empty()) {
    if (!node.Text.empty() && check(node.Text)) e.text().set(node.Text.c_str());
    return;
  }
  for (const Node& c : node.Children) w.Copy(c.Name, c);
}

ErrorKind FaultKind(std::string_view faultType) {
  if (faultType == "FileNotFound") return ErrorKind::kNotExist;
  if (faultType == "InvalidLogin" || faultType == "NotAuthenticated" ||
      faultType == "NoPermission") {
    return ErrorKind::kPermission;
  }
  return ErrorKind::kOther;
}

Error MethodFaultError(const Node& localizedMethodFault) {
  const Node* fault = localizedMethodFault.Child("fault");
  const std::string type = fault != nullptr ? fault->TypeName() : std::string();
  std::string message = localizedMethodFault.ChildText("localizedMessage");
  // The server's message comes first, then the fault's type name, then a fixed text, so the error
  // is never blank.
  if (message.empty()) message = type.empty() ? "the task failed" : type;
  return Error(std::move(message), FaultKind(type));
}

SoapClient::SoapClient(SoapOptions options) : options_(std::move(options)) {
  version_ = options_.Version;
  if (!options_.Client) {
    http::ClientOptions o;
    // These settings apply only to a client created here; one passed in the options keeps its own.
    o.tls.insecure_skip_verify = options_.Insecure;
    // An answer's status is the server's word; a redirect would take the
    // session cookie and the password elsewhere.
    o.follow_redirects = false;
    options_.Client = http::NewClient(o);
  }
}

void SoapClient::SetUserAgent(std::string userAgent) {
  std::lock_guard lock(mu_);
  userAgent_ = std::move(userAgent);
}

void SoapClient::SetVersion(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

std::string SoapClient::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

bool SoapClient::HasSession() const {
  std::lock_guard lock(mu_);
  return !cookies_.empty();
}

bool SoapClient::SessionRejected() const {
  std::lock_guard lock(mu_);
  return sessionRejected_;
}

void SoapClient::ClearSession() {
  std::lock_guard lock(mu_);
  // Only the cookies go; sessionRejected_ keeps the outcome of the last answer that set it.
  cookies_.clear();
}

// Runs one API operation and returns the first element of the answer's body. A request that cannot
// be written, or whose deadline has passed, fails before anything is sent. write runs
// synchronously and its Writer points into the local document, so it must not be kept past the
// callback.
Result<Node> SoapClient::Call(const CallContext& ctx, std::string_view method,
                              const std::function<void(Writer&)>& write) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node env = doc.append_child("soapenv:Envelope");
  env.append_attribute("xmlns:soapenc") = kEncodingNamespace;
  env.append_attribute("xmlns:soapenv") = kEnvelopeNamespace;
  env.append_attribute("xmlns:xsd") = kXsdNamespace;
  env.append_attribute("xmlns:xsi") = kXsiNamespace;
  pugi::xml_node op = env.append_child("soapenv:Body").append_child(std::string(method).c_str());
  // As the default namespace on the operation, this covers the unprefixed elements that the Writer
  // adds below it.
  op.append_attribute("xmlns") = std::string(kVimNamespace).c_str();
  auto state = std::make_shared<Writer::State>();
  Writer w(op.internal_object(), state);
  if (write) write(w);
  if (state->error) return std::unexpected(*state->error);

  std::ostringstream body;
  // Raw format adds no indentation or line breaks to the message.
  doc.save(body, "", pugi::format_raw, pugi::encoding_utf8);

  // Measured after the body is built, so the timeout is the time really left for the exchange.
  auto remaining = ctx.Remaining();
  if (!remaining) return std::unexpected(remaining.error());

  http::Request r;
  r.method = "POST";
  r.url = options_.URL;
  r.body = body.str();
  if (*remaining) r.timeout = **remaining;
  r.headers.push_back({"Content-Type", "text/xml; charset=\"utf-8\""});
  // Version() takes the mutex itself, so this line must not run with mu_ held.
  r.headers.push_back({"SOAPAction", "\"" + std::string(kVimNamespace) + "/" + Version() + "\""});
  auto response = send(std::move(r));
  if (!response) return std::unexpected(response.error());

  auto unexpected = [&] {
    return std::unexpected(Errorf("%s: unexpected answer from %s: %s", method,
                                  http::RedactedURL(options_.URL), response->status));
  };
  auto answer = ParseXml(response->body);
  // The body is read before the status is looked at, because SOAP faults usually arrive with
  // status 500 and carry the real reason.
  if (!answer || answer->Name != "Envelope") return unexpected();
  const Node* bodyNode = answer->Child("Body");
  if (bodyNode == nullptr || bodyNode->Children.empty()) return unexpected();
  const Node& first = bodyNode->Children.front();
  if (first.Name == "Fault") {
    std::string type;
    const Node* detail = first.Child("detail");
    if (detail != nullptr && !detail->Children.empty()) {
      const Node& d = detail->Children.front();
      type = d.TypeName();
      // Without an xsi:type the detail's element name serves instead, less its suffix:
      // "InvalidLoginFault" becomes "InvalidLogin", the form FaultKind compares with.
      if (type.empty()) {
        type = d.Name;
        if (type.ends_with("Fault")) type.resize(type.size() - 5);
      }
    }
    {
      std::lock_guard lock(mu_);
      // Any other fault clears the flag, so it reflects the latest answer and not the whole
      // history.
      sessionRejected_ = type == "NotAuthenticated";
    }
    return std::unexpected(Error(
        first.ChildText("faultcode") + ": " + first.ChildText("faultstring"), FaultKind(type)));
  }
  // A well-formed envelope without a fault still fails when the status is not 200.
  if (response->status_code != 200) return unexpected();
  {
    std::lock_guard lock(mu_);
    sessionRejected_ = false;
  }
  return first;
}

// Sends the caller's request with the session's cookies and the context's timeout. Error statuses
// come back as ordinary responses for the caller to judge; only a passed deadline or a failed
// exchange is an error.
Result<http::Response> SoapClient::Transfer(const CallContext& ctx, http::Request request) {
  auto remaining = ctx.Remaining();
  if (!remaining) return std::unexpected(remaining.error());
  if (*remaining) request.timeout = **remaining;
  auto response = send(std::move(request));
  if (!response) return response;
  const int status = response->status_code;
  // Other statuses, such as 404 or 500, say nothing certain about the session and leave the flag
  // as it was.
  if (status == 401 || (status >= 200 && status <= 299)) {
    std::lock_guard lock(mu_);
    sessionRejected_ = status == 401;
  }
  return response;
}

Result<http::Response> SoapClient::send(http::Request request) {
  {
    // The lock covers only the header building and is released before the exchange, so a slow
    // request does not block other users of the client.
    std::lock_guard lock(mu_);
    if (!userAgent_.empty()) request.headers.push_back({"User-Agent", userAgent_});
    std::string cookie;
    // Pairs are joined as in "a=1; b=2", in the map's name order.
    for (const auto& [k, v] : cookies_) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    if (!cookie.empty()) request.headers.push_back({"Cookie", cookie});
  }
  auto response = options_.Client->Do(request);
  if (!response) return std::unexpected(response.error());
  std::lock_guard lock(mu_);
  // Cookies are kept from every response whatever its status, so a renewed session cookie is used
  // from the next request on.
  KeepCookies(*response, cookies_);
  return response;
}

}  // namespace nuvra::vsphereapi
