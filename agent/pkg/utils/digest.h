#pragma once

#include "platform/digest/digest.h"

// The digest operations of the utilities package. They live in
// platform/digest so that the template functions below the agent can take
// the same digests.
namespace nuvra::utils {

using digest::DoubleSha256SumFileMap;
using digest::DoubleSha256SumFileSlice;
using digest::DoubleSha256SumMapStr;
using digest::DoubleSha256SumSlice;
using digest::DoubleSha256SumSliceStr;
using digest::FileDigest;
using digest::FileMapDigest;
using digest::FileSliceDigest;
using digest::kEmptySha256;
using digest::Sha256Sum;
using digest::Sha256SumFile;

}  // namespace nuvra::utils
