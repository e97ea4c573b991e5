#pragma once

#include <string>

// What the agent knows of the Compute Engine instance it runs on.
namespace nuvra::google_cloud {

// The metadata server's root, by its internal host name (plain HTTP).
inline constexpr const char* kMetadataRootURL = "http://metadata.google.internal/";

// Whether the host runs on Compute Engine: one GET of rootURL with the
// default HTTP client. Any answer, whatever its status, means true; a
// transport failure (name not resolvable, no connection) means false.
bool IsGoogleCloud(const std::string& rootURL = kMetadataRootURL);

}  // namespace nuvra::google_cloud
