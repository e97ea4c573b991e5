/*
 * Decides whether the host is an EC2 instance, builds the shared AWS clients on demand, and parses
 * ECR addresses and fetches tokens for them. The kept objects build on one another: the instance
 * description needs the EC2 client, that needs the identity document for its region, and that
 * needs the metadata client. Each getter returns its slot when filled, and otherwise asks the
 * getter below it and stores the result only on success. Cloud detection and address parsing use
 * none of this shared state.
 */
#include "agent/pkg/utils/aws/aws.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/pkg/log/log.h"
#include "base/format.h"

namespace nuvra::aws {
namespace {

const log::Logger logger = log::New("awsutil");

// Line ends are stripped only at the back and tabs only at the front, so "Amazon EC2\n" becomes
// "Amazon EC2".
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

bool StartsWithEC2AnyCase(std::string_view s) {
  // The length test must come first, as the three characters are indexed directly below.
  if (s.size() < 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(s[0]) == 'e' && lower(s[1]) == 'c' && s[2] == '2';
}

// The kept clients. The agent reaches them from its main thread, the
// runtime controllers possibly from others: one lock guards every slot.
struct State {
  // Recursive because getters call each other with the lock held: GetCurrentInstance, GetEc2,
  // GetInstanceIdentity and GetMetadata can nest four deep on one thread, which a plain mutex does
  // not allow.
  std::recursive_mutex mu;
  Options options;                                           // guarded by mu
  std::shared_ptr<awsapi::MetadataClient> metadata;          // guarded by mu
  std::optional<awsapi::InstanceIdentityDocument> identity;  // guarded by mu
  std::shared_ptr<awsapi::CredentialsProvider> credentials;  // guarded by mu
  std::shared_ptr<awsapi::Ec2Client> ec2;                    // guarded by mu
  std::shared_ptr<awsapi::S3Client> s3;                      // guarded by mu
  std::optional<awsapi::Instance> instance;                  // guarded by mu
};

State& S() {
  // Built on the first call; the language makes that initialisation safe when several threads
  // arrive together.
  static State s;
  return s;
}

// The default keys, made once with the kept metadata client.
std::shared_ptr<awsapi::CredentialsProvider> DefaultKeys(State& s) {
  // A provider given in the options wins and is never copied into the slot. The caller must hold
  // the lock.
  if (s.options.Credentials) return s.options.Credentials;
  if (!s.credentials) {
    // Callers first run GetInstanceIdentity or GetMetadata successfully under the same lock, so
    // s.metadata is set here.
    s.credentials = awsapi::DefaultCredentials(s.metadata, s.options.Time, s.options.Getenv);
  }
  return s.credentials;
}

// The configuration of a client of one service: its endpoint must make
// sense before anything is sent.
Result<awsapi::ServiceOptions> ServiceConfig(State& s, const std::string& url,
                                             const std::string& prefix, const std::string& region) {
  awsapi::ServiceOptions o;
  // A given URL replaces only the endpoint; the region is still required below.
  o.Endpoint = url.empty() ? awsapi::RegionalEndpoint(prefix, region) : url;
  if (auto e = awsapi::ParseEndpoint(o.Endpoint); !e) return std::unexpected(e.error());
  if (region.empty())
    return std::unexpected(Error("MissingRegion: could not find region configuration"));
  o.Region = region;
  o.Time = s.options.Time;
  return o;
}

}  // namespace

bool IsAWSCloud(const utils::OSAbstraction* os) {
  const utils::OSAbstraction files = utils::Safe(os);
  // Only a match settles the question here. Other content, or no file, falls through to the
  // firmware checks. The text is not trimmed, so a leading blank prevents a match.
  if (auto content = files.IoutilReadFile(kHypervisorUUIDPath);
      content && content->starts_with("ec2")) {
    return true;
  }
  auto vendor = files.IoutilReadFile(kDMISysVendorPath);
  if (!vendor || Trim(*vendor) != "Amazon EC2") return false;
  // The UUID is readable by root only; the vendor alone decides otherwise.
  auto uuid = files.IoutilReadFile(kDMIProductUUIDPath);
  // The vendor already matched, so a UUID that exists but is denied to this user counts as EC2,
  // while a missing one does not.
  if (!uuid) return uuid.error().Is(ErrorKind::kPermission);
  return StartsWithEC2AnyCase(*uuid);
}

void SetOptions(Options options) {
  State& s = S();
  std::lock_guard lock(s.mu);
  // Options and slots change under one lock, so no getter can pair new options with an old client.
  // Callers that still hold a shared_ptr from before keep using the old client.
  s.options = std::move(options);
  s.metadata.reset();
  s.identity.reset();
  s.credentials.reset();
  s.ec2.reset();
  s.s3.reset();
  s.instance.reset();
}

Result<std::shared_ptr<awsapi::MetadataClient>> GetMetadata() {
  logger.Debug("GetMetadata");
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.metadata) return s.metadata;
  if (auto e = awsapi::ParseEndpoint(s.options.MetadataURL); !e) {
    return std::unexpected(
        logger.Errorf("Cannot retrieve aws ec2 metadata session: %v", e.error()));
  }
  awsapi::MetadataOptions o;
  o.Endpoint = s.options.MetadataURL;
  o.Time = s.options.Time;
  s.metadata = std::make_shared<awsapi::MetadataClient>(o);
  return s.metadata;
}

Result<awsapi::InstanceIdentityDocument> GetInstanceIdentity() {
  logger.Debug("GetInstanceIdentity");
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.identity) return *s.identity;
  auto md = GetMetadata();
  if (!md) return std::unexpected(md.error());
  auto doc = (*md)->GetInstanceIdentityDocument();
  if (!doc) {
    return std::unexpected(logger.Errorf("Cannot get instance identity document: %v", doc.error()));
  }
  // Reached only after a good reply. The lock is held during the request, so other threads wait
  // and then find the slot filled instead of asking again.
  s.identity = *doc;
  return *doc;
}

Result<std::shared_ptr<awsapi::Ec2Client>> GetEc2() {
  logger.Debug("GetEc2");
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.ec2) return s.ec2;
  auto identity = GetInstanceIdentity();
  if (!identity) return std::unexpected(identity.error());
  auto o = ServiceConfig(s, s.options.EC2URL, "ec2", identity->Region);
  if (!o)
    return std::unexpected(logger.Errorf("Cannot get aws session for ec2 client: %v", o.error()));
  // The keys come after the identity lookup, which has filled the metadata slot that DefaultKeys
  // passes on.
  o->Credentials = DefaultKeys(s);
  s.ec2 = std::make_shared<awsapi::Ec2Client>(*o);
  return s.ec2;
}

Result<std::shared_ptr<awsapi::S3Client>> GetS3() {
  logger.Debug("GetS3");
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.s3) return s.s3;
  auto identity = GetInstanceIdentity();
  if (!identity) return std::unexpected(identity.error());
  // This still checks the region and the regional endpoint, even when that endpoint is cleared
  // again below.
  auto o = ServiceConfig(s, s.options.S3URL, "s3", identity->Region);
  if (!o)
    return std::unexpected(logger.Errorf("Cannot get aws session for s3 client: %v", o.error()));
  // The regional endpoint is chosen per bucket by the client itself.
  if (s.options.S3URL.empty()) o->Endpoint.clear();
  o->Credentials = DefaultKeys(s);
  s.s3 = std::make_shared<awsapi::S3Client>(awsapi::S3Options{*o});
  return s.s3;
}

Result<awsapi::Instance> GetCurrentInstance() {
  logger.Debug("GetCurrentInstance");
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.instance) return *s.instance;
  auto identity = GetInstanceIdentity();
  if (!identity) return std::unexpected(identity.error());
  auto ec2 = GetEc2();
  if (!ec2) return std::unexpected(ec2.error());
  // Only this instance's own ID is asked for, so the first instance of the first reservation is
  // the one wanted.
  auto reservations = (*ec2)->DescribeInstances({identity->InstanceID});
  if (!reservations) {
    return std::unexpected(logger.Errorf("Cannot describe instance: %v", reservations.error()));
  }
  // Both levels can be empty, and front() on an empty vector is undefined, so the outer one is
  // tested first.
  if (reservations->empty() || reservations->front().Instances.empty()) {
    return std::unexpected(
        Errorf("Information for instance %s cannot be read", identity->InstanceID));
  }
  // This copy answers later calls, so tags changed in EC2 afterwards stay unseen until SetOptions
  // clears it.
  s.instance = reservations->front().Instances.front();
  return *s.instance;
}

Result<std::string> GetCurrentInstanceTagValue(const std::string& tagName) {
  auto instance = GetCurrentInstance();
  if (!instance) {
    logger.LogErrorf("GetCurrentInstanceTagValue(%s)=%s", tagName, "");
    return std::unexpected(instance.error());
  }
  std::string value;
  for (const awsapi::Tag& tag : instance->Tags) {
    // EC2 always sends a value element; an empty one counts as none.
    if (tag.Value.empty()) continue;
    if (tag.Key == tagName) {
      value = tag.Value;
      // The first match with a value wins: Role="" followed by Role="db" gives "db".
      break;
    }
  }
  logger.Debugf("GetCurrentInstanceTagValue(%s)=%s", tagName, value);
  return value;
}

Result<NuvraEcrDesc> NewEcrDesc(const std::string& address) {
  std::string text = address;
  // With flags 0, curl refuses a URL without a scheme, so a bare host gets one before parsing.
  if (!text.starts_with("http://") && !text.starts_with("https://")) text = "https://" + text;

  // The unique_ptr frees the handle on every return path; curl_url can return null, which is
  // tested before use.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(Errorf("parse %q: invalid URL", text));
  }
  auto part = [&u](CURLUPart which) {
    char* p = nullptr;
    std::string out;
    // curl allocates the string, so it is copied and then released with curl_free. A part the URL
    // lacks comes back as an empty string.
    if (curl_url_get(u.get(), which, &p, 0) == CURLUE_OK && p != nullptr) out = p;
    curl_free(p);
    return out;
  };
  const std::string host = part(CURLUPART_HOST);
  std::vector<std::string> labels;
  for (size_t from = 0;;) {
    const size_t dot = host.find('.', from);
    // At the last label dot is npos; the count is then still huge and substr cuts it at the end of
    // the host. Empty labels are kept, so "a..b" gives three.
    labels.push_back(host.substr(from, dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  // The global partition ends in amazonaws.com, the China partition in
  // amazonaws.com.cn (one label more).
  const bool global = labels.size() == 6 && labels[4] == "amazonaws" && labels[5] == "com";
  const bool china =
      labels.size() == 7 && labels[4] == "amazonaws" && labels[5] == "com" && labels[6] == "cn";
  // A host that passes the first test has at least six labels, so the indexes after it are in
  // range. For 123456789012.dkr.ecr.eu-west-1.amazonaws.com, label 0 is the registry ID and label
  // 3 the region.
  if ((!global && !china) || labels[1] != "dkr" || labels[2] != "ecr" || labels[0].empty() ||
      labels[3].empty()) {
    return std::unexpected(Error(
        "aws ecr hostname must have format {RegistryID}.dkr.ecr.{Region}.amazonaws.com :" + host));
  }
  NuvraEcrDesc d;
  d.RegistryID = labels[0];
  d.Region = labels[3];
  const std::string path = part(CURLUPART_PATH);
  // "/team/app" gives "team/app"; a bare "/" leaves the name empty.
  if (path.size() > 1) d.RepositoryName = path.substr(1);
  d.RepositoryURL = part(CURLUPART_URL);
  return d;
}

Result<awsapi::AuthorizationData> GenerateAwsEcrToken(const std::string& registryID,
                                                      const std::string& accessKeyID,
                                                      const std::string& secretAccessKey,
                                                      const std::string& region) {
  awsapi::ServiceOptions o;
  {
    // The block ends the lock before the ECR request, so a slow reply does not hold up the other
    // getters.
    State& s = S();
    std::lock_guard lock(s.mu);
    auto config = ServiceConfig(s, s.options.ECRURL, "api.ecr", region);
    if (!config)
      return std::unexpected(Errorf("Cannot get aws session for ecr client: %v", config.error()));
    o = *config;
    // One key without the other counts as none and selects the default keys.
    if (!accessKeyID.empty() && !secretAccessKey.empty()) {
      o.Credentials = std::make_shared<awsapi::StaticCredentialsProvider>(
          awsapi::Credentials{accessKeyID, secretAccessKey, "", std::nullopt});
    } else {
      // Called to fill the metadata slot for DefaultKeys; the recursive lock permits it here.
      auto md = GetMetadata();
      if (!md) return std::unexpected(md.error());
      o.Credentials = DefaultKeys(s);
    }
  }
  awsapi::EcrClient ecr(o);
  auto data = ecr.GetAuthorizationToken({registryID});
  if (!data) return std::unexpected(data.error());
  // A successful reply may still hold no token, and front() needs at least one.
  if (data->empty())
    return std::unexpected(Errorf("aws returns 0 tokens for registry: %s", registryID));
  return data->front();
}

}  // namespace nuvra::aws
