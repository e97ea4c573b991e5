// Go-style formatting and duration parsing: any format with any arguments
// gives text, never a crash. The input is the format, a NUL byte, then
// bytes from which the arguments are drawn.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "fuzz/fuzz_util.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const size_t nul = text.find('\0');
  // Without a NUL byte, nul is npos: substr then takes the whole input as the format, rest stays
  // empty and the format runs with no arguments.
  const std::string_view format = text.substr(0, nul);
  const std::string_view rest =
      nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  FuzzedDataProvider in(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());

  // Arguments refer to their data; keep it alive and unmoved for the call.
  std::vector<std::string> strings;
  std::vector<Value> values;
  std::vector<Error> errors;
  std::vector<std::vector<std::string>> lists;
  // Each round adds at most one element to each of these vectors and the loop stops at 16
  // arguments, so none of them reallocates and earlier arguments keep pointing at live data.
  // Raising the loop's limit means raising these reserves too.
  strings.reserve(16);
  values.reserve(16);
  errors.reserve(16);
  lists.reserve(16);
  std::vector<FmtArg> args;
  // Picking the kind uses up a byte, so the loop ends even when the chosen kind draws nothing
  // more, as with the null argument.
  while (in.remaining_bytes() > 0 && args.size() < 16) {
    switch (in.ConsumeIntegralInRange<int>(0, 10)) {
      case 0: args.emplace_back(nullptr); break;
      case 1: args.emplace_back(in.ConsumeBool()); break;
      case 2: args.emplace_back(in.ConsumeIntegral<int64_t>()); break;
      case 3: args.emplace_back(in.ConsumeIntegral<uint64_t>()); break;
      case 4: args.emplace_back(in.ConsumeFloatingPoint<double>()); break;
      case 5: args.emplace_back(in.ConsumeFloatingPoint<float>()); break;
      case 6: args.emplace_back(strings.emplace_back(in.ConsumeRandomLengthString(64))); break;
      case 7: {
        Value::Map m;
        m[in.ConsumeRandomLengthString(8)] = Value(in.ConsumeRandomLengthString(16));
        // A drawn key that is also "n" is overwritten here, so the map holds one or two entries.
        m["n"] = Value(in.ConsumeIntegral<int64_t>());
        Value::List l{Value(in.ConsumeFloatingPoint<double>()), Value(), Value(true),
                      Value(std::move(m))};
        args.emplace_back(values.emplace_back(std::move(l)));
        break;
      }
      case 8: args.emplace_back(errors.emplace_back(in.ConsumeRandomLengthString(32))); break;
      case 9: args.emplace_back(Duration{in.ConsumeIntegral<int64_t>()}); break;
      default:
        // Braced initialisers are evaluated left to right, so the same input gives the same two
        // strings on every compiler.
        args.emplace_back(lists.emplace_back(
            std::vector<std::string>{in.ConsumeRandomLengthString(8), in.ConsumeRandomLengthString(8)}));
    }
  }
  (void)SprintfV(format, args);
  // The format text doubles as a duration. If 90m parses and prints as 1h30m0s, that text must
  // parse to the same 90 minutes.
  if (auto d = ParseDuration(format)) {
    auto back = ParseDuration(d->String());
    fuzz::Check(back && *back == *d, "a duration's text does not parse back to it", d->String());
  }
  return 0;
}
