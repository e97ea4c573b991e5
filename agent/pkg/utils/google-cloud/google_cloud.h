#pragma once

#include <string>

#include "base/format.h"

// What the agent knows of the Compute Engine instance it runs on.
namespace nuvra::google_cloud {

// The metadata server's root, by its internal host name (plain HTTP).
inline constexpr const char* kMetadataRootURL = "http://metadata.google.internal/";

// The limits of the detection request: it runs on hosts of every kind, and
// off Google Cloud the name may lead nowhere.
inline constexpr Duration kDetectConnectTimeout{2 * Duration::kSecond};
inline constexpr Duration kDetectRequestTimeout{5 * Duration::kSecond};

// Whether the host runs on Compute Engine: one GET of rootURL, never
// through a proxy (a proxy's answer would say nothing of the host). Any
// answer, whatever its status, means true; a transport failure (name not
// resolvable, no connection, no answer within the limits) means false.
bool IsGoogleCloud(const std::string& rootURL = kMetadataRootURL);

}  // namespace nuvra::google_cloud
