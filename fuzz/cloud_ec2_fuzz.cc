// EC2 API answers (XML, and the error document): any answer to any call
// gives a result or an error.
#include "fuzz/fuzz_http.h"
#include "platform/awsapi/credentials.h"
#include "platform/awsapi/ec2.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  awsapi::ServiceOptions o;
  o.Endpoint = "https://ec2.example.invalid";
  o.Region = "eu-west-1";
  o.Credentials = std::make_shared<awsapi::StaticCredentialsProvider>(
      awsapi::Credentials{"AKID", "secret", "", std::nullopt});
  o.Client = std::make_shared<fuzz::CannedClient>(fuzz::Text(data, size));
  o.MaxAttempts = 1;
  o.Time.Sleep = [](Duration) {};
  awsapi::Ec2Client ec2(o);
  (void)ec2.DescribeInstances({"i-1"});
  (void)ec2.DescribeAddresses({"192.0.2.1"});
  (void)ec2.AssociateAddress("i-1", "eipalloc-1");
  (void)ec2.DescribeNetworkInterfaces({{"attachment.instance-id", {"i-1"}}});
  (void)ec2.DescribeVolumes({"vol-1"}, {});
  (void)ec2.AttachVolume("i-1", "vol-1", "/dev/xvdf");
  (void)ec2.DisassociateAddress("eipassoc-1");
  return 0;
}
