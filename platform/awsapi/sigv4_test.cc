#include "platform/awsapi/sigv4.h"

#include <gtest/gtest.h>

#include "platform/awsapi/service.h"

namespace nuvra::awsapi {
namespace {

using std::chrono::system_clock;

system_clock::time_point At(const char* iso) { return *ParseISO8601(iso); }

// The published signing test suite (example keys, 2015-08-30 12:36:00,
// us-east-1, service "service", host example.amazonaws.com) and the S3
// header-signing examples of the S3 documentation.
TEST(SignV4, PublishedVectors) {
  const Credentials suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};
  const Credentials s3docs{
      "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", {}};
  const std::string empty = HexSha256("");
  struct Case {
    const char* name;
    SigningRequest request;
    const Credentials* credentials;
    const char* service;
    const char* at;
    bool contentSha256;
    const char* signedHeaders;
    const char* signature;
  };
  const Case cases[] = {
      {"get-vanilla",
       {"GET", "example.amazonaws.com", "/", {}, {}, ""},
       &suite,
       "service",
       "2015-08-30T12:36:00Z",
       false,
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET", "example.amazonaws.com", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, {}, ""},
       &suite,
       "service",
       "2015-08-30T12:36:00Z",
       false,
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-unreserved",
       {"GET",
        "example.amazonaws.com",
        "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
        {},
        {},
        ""},
       &suite,
       "service",
       "2015-08-30T12:36:00Z",
       false,
       "host;x-amz-date",
       "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {"get-utf8",
       {"GET", "example.amazonaws.com", "/\xe1\x88\xb4", {}, {}, ""},
       &suite,
       "service",
       "2015-08-30T12:36:00Z",
       false,
       "host;x-amz-date",
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"post-vanilla",
       {"POST", "example.amazonaws.com", "/", {}, {}, ""},
       &suite,
       "service",
       "2015-08-30T12:36:00Z",
       false,
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-header-key-sort",
       {"POST", "example.amazonaws.com", "/", {}, {{"My-Header1", "value1"}}, ""},
       &suite,
       "service",
       "2015-08-30T12:36:00Z",
       false,
       "host;my-header1;x-amz-date",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-x-www-form-urlencoded",
       {"POST",
        "example.amazonaws.com",
        "/",
        {},
        {{"Content-Type", "application/x-www-form-urlencoded"}},
        "Param1=value1"},
       &suite,
       "service",
       "2015-08-30T12:36:00Z",
       false,
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"s3 get object with range",
       {"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {{"Range", "bytes=0-9"}}, ""},
       &s3docs,
       "s3",
       "2013-05-24T00:00:00Z",
       true,
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 list objects",
       {"GET", "examplebucket.s3.amazonaws.com", "/", {{"max-keys", "2"}, {"prefix", "J"}}, {}, ""},
       &s3docs,
       "s3",
       "2013-05-24T00:00:00Z",
       true,
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    const V4Signature sig =
        SignV4(c.request, *c.credentials, "us-east-1", c.service, At(c.at), c.contentSha256);
    EXPECT_EQ(sig.Value, c.signature) << c.name << "\n" << sig.CanonicalRequest;
    const std::string day = std::string(c.at).substr(0, 4) + std::string(c.at).substr(5, 2) +
                            std::string(c.at).substr(8, 2);
    EXPECT_EQ(sig.Headers.back().value,
              "AWS4-HMAC-SHA256 Credential=" + c.credentials->AccessKeyID + "/" + day +
                  "/us-east-1/" + c.service + "/aws4_request, SignedHeaders=" + c.signedHeaders +
                  ", Signature=" + c.signature)
        << c.name;
  }
}

TEST(SignV4, DerivedSigningKeyOfTheDocumentedExample) {
  EXPECT_EQ(HexEncode(DeriveSigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215",
                                       "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SignV4, TemporaryKeysSendAndSignTheSessionToken) {
  const Credentials role{"ASIAEXAMPLE", "secret", "the-session-token", {}};
  const V4Signature sig = SignV4({"GET", "ec2.us-east-1.amazonaws.com", "/", {}, {}, ""}, role,
                                 "us-east-1", "ec2", At("2015-08-30T12:36:00Z"));
  ASSERT_EQ(sig.Headers.size(), 3u);
  EXPECT_EQ(sig.Headers[0].name, "X-Amz-Date");
  EXPECT_EQ(sig.Headers[0].value, "20150830T123600Z");
  EXPECT_EQ(sig.Headers[1].name, "X-Amz-Security-Token");
  EXPECT_EQ(sig.Headers[1].value, "the-session-token");
  EXPECT_NE(sig.Headers[2].value.find("SignedHeaders=host;x-amz-date;x-amz-security-token,"),
            std::string::npos);
}

TEST(SignV4, HeaderValuesAreSignedTrimmedAndJoined) {
  const Credentials suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};
  const V4Signature sig =
      SignV4({"GET",
              "example.amazonaws.com",
              "/",
              {},
              {{"My-Header1", "  value1  with   blanks "}, {"my-header1", "value2"}},
              ""},
             suite, "us-east-1", "service", At("2015-08-30T12:36:00Z"));
  EXPECT_NE(sig.CanonicalRequest.find("\nmy-header1:value1 with blanks,value2\n"),
            std::string::npos)
      << sig.CanonicalRequest;
}

TEST(Encoding, QueryAndTimeForms) {
  EXPECT_EQ(UriEncode("a b/c+d~"), "a%20b%2Fc%2Bd~");
  EXPECT_EQ(UriEncode("a b/c", true), "a%20b/c");
  EXPECT_EQ(EncodeQuery({{"Action", "DescribeInstances"}, {"Filter.1.Value.1", "0a:1b"}}),
            "Action=DescribeInstances&Filter.1.Value.1=0a%3A1b");
  EXPECT_EQ(AmzDate(At("2015-08-30T12:36:00Z")), "20150830T123600Z");

  EXPECT_EQ(ParseISO8601("2009-10-12T17:50:30.250Z"),
            At("2009-10-12T17:50:30Z") + std::chrono::milliseconds(250));
  EXPECT_EQ(ParseHTTPDate("Mon, 12 Oct 2009 17:50:30 GMT"), At("2009-10-12T17:50:30Z"));
  for (const char* bad : {"", "2009-10-12T17:50:30", "2009-13-12T17:50:30Z", "2009-10-12 17:50:30Z",
                          "2009-10-12T17:50:30.Z"}) {
    EXPECT_FALSE(ParseISO8601(bad)) << bad;
  }
}

TEST(Endpoints, RegionalAndLoopback) {
  EXPECT_EQ(RegionalEndpoint("ec2", "eu-west-1"), "https://ec2.eu-west-1.amazonaws.com");
  EXPECT_EQ(RegionalEndpoint("api.ecr", "cn-north-1"),
            "https://api.ecr.cn-north-1.amazonaws.com.cn");
  auto e = ParseEndpoint("http://127.0.0.1:8080/base/");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Scheme, "http");
  EXPECT_EQ(e->Host, "127.0.0.1:8080");
  EXPECT_EQ(e->BasePath, "/base");
  EXPECT_FALSE(ParseEndpoint("127.0.0.1:8080"));
  EXPECT_FALSE(ParseEndpoint("ftp://host"));
  EXPECT_FALSE(ParseEndpoint("http://user@host"));
}

}  // namespace
}  // namespace nuvra::awsapi
