// The secret store's request signing: the "Authorization" value parser (what
// it reads writes back and reads again the same), the Date form and the
// query parser, and verification of any request against a key.
#include <fuzzer/FuzzedDataProvider.h>

#include "common/pkg/object-store/signing/date.h"
#include "common/pkg/object-store/signing/signing.h"
#include "fuzz/fuzz_util.h"

using namespace nuvra;

// The same bytes are used twice: first whole, as the text given to the three parsers, then again
// from the start, cut into the fields of a made-up request.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  if (auto auth = signing::Parse(text)) {
    const std::string again = auth->String();
    auto back = signing::Parse(again);
    if (!back) fuzz::Fail("a parsed Authorization value does not parse back", again);
    // The two parses are compared through their written form and through Match, not with the
    // input, which need not be spelled the way String writes it.
    fuzz::Check(back->String() == again && back->Match(*auth),
                "an Authorization value reads back as another", again);
  }
  if (auto date = signing::ParseDate(text)) {
    const std::string formatted = signing::FormatDate(*date);
    auto back = signing::ParseDate(formatted);
    if (!back) fuzz::Fail("a formatted date does not parse", formatted);
    fuzz::Check(signing::FormatDate(*back) == formatted, "a formatted date reads back as another",
                formatted);
  }
  (void)signing::ParseQuery(text);

  FuzzedDataProvider in(data, size);
  signing::Request r;
  r.Method = in.ConsumeRandomLengthString(8);
  r.Path = in.ConsumeRandomLengthString(64);
  r.RawQuery = in.ConsumeRandomLengthString(64);
  // Zero to six headers with freely drawn names, so empty and repeated names occur too.
  for (int i = in.ConsumeIntegralInRange(0, 6); i > 0; --i) {
    std::string name = in.ConsumeRandomLengthString(16);
    r.Header.push_back({std::move(name), in.ConsumeRandomLengthString(96)});
  }
  const std::string payload = in.ConsumeRandomLengthString(64);
  // Takes all the bytes that are left, so it has to be the last field drawn.
  const std::string authorization = in.ConsumeRemainingBytesAsString();
  (void)signing::VerifyRequest(r, "AKID", "secret", payload, authorization);
  // Signing may refuse the request; a signature it does give has to verify against the same
  // request, key and payload.
  if (auto signature = signing::SignRequest(r, "AKID", "secret", payload)) {
    auto st = signing::VerifyRequest(r, "AKID", "secret", payload, *signature);
    fuzz::Check(st.has_value(), "a request does not verify with its own signature", *signature);
  }
  return 0;
}
