/*
 * Finds the application's credentials and turns them into a token source. FindDefaultCredentials
 * chooses the place, CredentialsFromJSON checks the key file and prepares a closure that makes the
 * grant's form, and FormGrant wraps that closure in a fetch that posts the form and parses the
 * token. The closures hold copies of what they need, because they run long after the options and
 * the parsed file are gone. Missing fields are therefore reported while the source is built, but
 * an unusable private key or a refused grant only when a token is fetched.
 */
#include "platform/gceapi/default_credentials.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "platform/fs/fs.h"
#include "platform/json/fields.h"
#include "platform/json/json.h"
#include "platform/url/url.h"

namespace nuvra::gceapi {
namespace {

using nlohmann::json;

// A JWT uses the URL alphabet of Base64 without padding. The two bytes FB FF encode to "+/8=" and
// come out as "-_8".
std::string Base64URL(std::string_view data) {
  std::string s = Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// The RS256 signature of data with the PEM private key.
Result<std::string> SignRS256(const std::string& pem, std::string_view data) {
  // The BIO reads the bytes of pem in place and makes no copy, so pem has to stay alive and
  // unchanged until the key is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  // A failed BIO gives a null key too, so the one test below covers both cases.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
      EVP_PKEY_free);
  if (!key) return std::unexpected(Error("private key should be a PEM or plain PKCS1 or PKCS8"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // The first EVP_DigestSign has no output buffer and only stores the largest possible signature
  // size in len; the buffer is allocated from that and the second call signs.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return std::unexpected(Error("cannot sign the token grant"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return std::unexpected(Error("cannot sign the token grant"));
  }
  // The second call has set len to the bytes really written, which may be fewer than were
  // reserved.
  sig.resize(len);
  return sig;
}

// The separator goes in front of an item once out has text, so "a" and "b" with a space give "a
// b", and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

// A token source that posts form (made fresh by makeForm) to tokenURL.
std::shared_ptr<oauth2::TokenSource> FormGrant(std::string tokenURL,
                                               std::function<Result<std::string>()> makeForm,
                                               const DefaultCredentialsOptions& options) {
  std::shared_ptr<http::Client> client = options.Client;
  if (!client) {
    http::ClientOptions o;
    o.connect_timeout = Duration{10 * Duration::kSecond};
    o.request_timeout = Duration{60 * Duration::kSecond};
    // Keeps the grant from being carried on to another address; a redirect is reported as a failed
    // fetch by the status test below.
    o.follow_redirects = false;
    client = http::NewClient(o);
  }
  // options is a reference that may be gone when the fetch runs, so the clock is copied and then
  // captured by value.
  const Timing time = options.Time;
  auto fetch = [client, tokenURL, makeForm, time]() -> Result<oauth2::Token> {
    // Made anew for each fetch because a JWT grant carries its own issue and expiry times; an old
    // form would be refused after an hour.
    auto form = makeForm();
    if (!form) return std::unexpected(Error::Wrap(form.error(), "oauth2: cannot fetch token"));
    http::Request r;
    r.method = "POST";
    r.url = tokenURL;
    r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    r.body = std::move(*form);
    // Sent once, without the retries that the metadata and compute calls use; a failure goes
    // straight to whoever asked for the token.
    auto response = client->Do(r);
    if (!response) return std::unexpected(Error::Wrap(response.error(), "oauth2: cannot fetch token"));
    if (response->status_code < 200 || response->status_code > 299) {
      // The answer's error code only: the rest may echo the grant.
      std::string text = "oauth2: cannot fetch token: " + response->status;
      if (const auto j = ::nuvra::json::Parse(response->body); j && j->is_object()) {
        const std::string code = ::nuvra::json::Fields(*j).Text("error");
        if (!code.empty()) text += ": " + code;
      }
      return std::unexpected(Error(std::move(text)));
    }
    // The clock is read after the answer has arrived, and the same clock goes to ReuseTokenSource
    // below, so a token's expiry is set and judged by one time.
    auto token = oauth2::ParseTokenResponse(response->body, time.now());
    if (!token) return std::unexpected(Error::Wrap(token.error(), "oauth2: cannot fetch token"));
    return token;
  };
  // The minute is the margin for renewal: a token that expires at 12:00 is replaced when asked for
  // from 11:59 on, so it does not run out on its way to a service.
  return std::make_shared<oauth2::ReuseTokenSource>(std::move(fetch),
                                                    Duration{1 * Duration::kMinute}, time);
}

// Key files are small; anything larger is no key file.
Result<std::string> ReadFile(const std::string& path) {
  return fs::Os().ReadFileAtMost(path, 1 << 20);
}

}  // namespace

Result<std::shared_ptr<oauth2::TokenSource>> CredentialsFromJSON(
    const std::string& text, std::vector<std::string> scopes,
    const DefaultCredentialsOptions& options) {
  const auto j = ::nuvra::json::Parse(text);
  if (!j || !j->is_object()) {
    return std::unexpected(Error("the credentials file is no JSON object"));
  }
  // A field of another type fails here; the error names the field, never
  // its value.
  const ::nuvra::json::Fields f(*j, "credentials");
  const std::string type = f.Text("type");
  // Tested before the comparison, so that a type that is a number, say, is reported as such and
  // not as an unknown type.
  if (!f.ok()) return std::unexpected(f.status().error());
  if (type == "service_account") {
    const std::string email = f.Text("client_email");
    const std::string key = f.Text("private_key");
    const std::string keyID = f.Text("private_key_id");
    std::string tokenURL = f.Text("token_uri");
    // The address serves twice, as the target of the POST and as the "aud" claim. The default has
    // to be filled in before the closure copies it, or the claim would be empty.
    if (tokenURL.empty()) tokenURL = kGoogleTokenURL;
    // Comes before the test for empty values, so a wrongly typed private_key is named as that and
    // not called missing.
    if (!f.ok()) return std::unexpected(f.status().error());
    if (email.empty() || key.empty()) {
      return std::unexpected(Error("the service account's client_email or private_key is missing"));
    }
    const Timing time = options.Time;
    // The key is kept as PEM text and parsed at each signing, so text that is no key passes here
    // and fails at the first token request.
    auto makeForm = [email, key, keyID, tokenURL, scopes, time]() -> Result<std::string> {
      // JWT times are whole seconds since the Unix epoch, whatever the clock's own resolution.
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                              time.now().time_since_epoch())
                              .count();
      json header = {{"alg", "RS256"}, {"typ", "JWT"}};
      // The key ID is optional; without it the header has no "kid" member at all, rather than an
      // empty one.
      if (!keyID.empty()) header["kid"] = keyID;
      const json claims = {{"iss", email},
                           {"scope", Join(scopes, " ")},
                           {"aud", tokenURL},
                           {"iat", now},
                           {"exp", now + 3600}};
      // The signature covers exactly these characters, both encoded parts and the dot. The
      // assertion below therefore reuses this string; encoding the claims again with a later time
      // would break the signature.
      const std::string signing = Base64URL(header.dump()) + "." + Base64URL(claims.dump());
      auto sig = SignRS256(key, signing);
      if (!sig) return std::unexpected(sig.error());
      return "grant_type=" + url::QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
             "&assertion=" + url::QueryEscape(signing + "." + Base64URL(*sig));
    };
    return FormGrant(tokenURL, std::move(makeForm), options);
  }
  if (type == "authorized_user") {
    const std::string id = f.Text("client_id");
    const std::string secret = f.Text("client_secret");
    const std::string refresh = f.Text("refresh_token");
    std::string tokenURL = f.Text("token_uri");
    if (!f.ok()) return std::unexpected(f.status().error());
    // An empty client_secret is let through and sent as an empty value; only the other two are
    // required.
    if (id.empty() || refresh.empty()) {
      return std::unexpected(Error("the user's client_id or refresh_token is missing"));
    }
    if (tokenURL.empty()) tokenURL = kGoogleTokenURL;
    // Nothing in this grant depends on the time, so the form is built once and handed out again
    // for each fetch. The scopes argument is not part of it: the token has the scopes the user
    // consented to.
    const std::string form = "grant_type=refresh_token&client_id=" + url::QueryEscape(id) +
                             "&client_secret=" + url::QueryEscape(secret) +
                             "&refresh_token=" + url::QueryEscape(refresh);
    return FormGrant(tokenURL, [form]() -> Result<std::string> { return form; }, options);
  }
  return std::unexpected(Errorf("unknown credential type: %q", type));
}

Result<std::shared_ptr<oauth2::TokenSource>> FindDefaultCredentials(
    std::vector<std::string> scopes, DefaultCredentialsOptions options) {
  // Tells an unset variable from an empty one, though both lookups below treat the two alike. It
  // refers to options, so it must not outlive this call.
  auto getenv = [&options](const std::string& name) -> std::optional<std::string> {
    if (options.Getenv) return options.Getenv(name);
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  // Once the variable has a value, it decides: an unreadable or malformed file is an error, and
  // the later places are not tried, so a mistyped path cannot silently select another identity.
  if (auto path = getenv("GOOGLE_APPLICATION_CREDENTIALS"); path && !path->empty()) {
    auto text = ReadFile(*path);
    auto source = text ? CredentialsFromJSON(*text, scopes, options)
                       : Result<std::shared_ptr<oauth2::TokenSource>>(std::unexpected(text.error()));
    if (!source) {
      return std::unexpected(Error::Wrap(
          source.error(),
          "google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment "
          "variable"));
    }
    return source;
  }
  if (auto home = getenv("HOME"); home && !home->empty()) {
    const std::string path = *home + "/.config/gcloud/application_default_credentials.json";
    // Only an existing file counts. If it is absent, or its existence cannot be determined, the
    // search goes on to the metadata server; if it is there but unusable, the call fails.
    if (auto there = fs::Os().Exists(path); there && *there) {
      auto text = ReadFile(path);
      auto source =
          text ? CredentialsFromJSON(*text, scopes, options)
               : Result<std::shared_ptr<oauth2::TokenSource>>(std::unexpected(text.error()));
      if (!source) {
        return std::unexpected(Error::Wrap(
            source.error(), "google: error getting credentials using well-known file (" + path + ")"));
      }
      return source;
    }
  }
  // On Compute Engine the instance's service account; elsewhere the first
  // token request fails and says so.
  return NewComputeTokenSource(std::make_shared<MetadataClient>(options.Metadata),
                               std::move(scopes), Duration{1 * Duration::kMinute}, options.Time);
}

}  // namespace nuvra::gceapi
