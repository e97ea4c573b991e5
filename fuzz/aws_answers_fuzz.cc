// AWS answers other than EC2's: the instance metadata service (its session
// token, metadata texts, the identity document, the role's credentials),
// ECR's authorization tokens (JSON) and S3's listings, objects and heads
// (XML, headers). Any answer gives a result or an error.
#include "fuzz/fuzz_http.h"
#include "platform/awsapi/credentials.h"
#include "platform/awsapi/ecr.h"
#include "platform/awsapi/metadata.h"
#include "platform/awsapi/s3.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  fuzz::SteppedClock clock;

  awsapi::MetadataOptions m;
  m.Endpoint = "http://metadata.example.invalid";
  m.MaxAttempts = 1;
  m.Time = clock.Time();
  m.Client = std::make_shared<fuzz::CannedClient>(text);
  awsapi::MetadataClient metadata(m);
  (void)metadata.GetMetadata("local-ipv4");
  (void)metadata.GetInstanceIdentityDocument();
  (void)metadata.GetRoleCredentials();

  awsapi::ServiceOptions o;
  o.Endpoint = "https://aws.example.invalid";
  o.Region = "eu-west-1";
  o.Credentials = std::make_shared<awsapi::StaticCredentialsProvider>(
      awsapi::Credentials{"AKID", "secret", "", std::nullopt});
  o.Client = std::make_shared<fuzz::CannedClient>(text);
  o.MaxAttempts = 1;
  o.Time = clock.Time();
  awsapi::EcrClient ecr(o);
  (void)ecr.GetAuthorizationToken({"123456789012"});

  o.Client = std::make_shared<fuzz::CannedClient>(text);
  awsapi::S3Client s3({o});
  (void)s3.ListObjectsV2("bucket", "data/");
  (void)s3.GetObject("bucket", "data/node/node.tgz", "\"etag\"");
  (void)s3.HeadObject("bucket", "data/node/node.tgz");
  return 0;
}
