#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "base/error.h"

// Subject alternative names of issued certificates. Every list is
// normalised the same way before it is issued or compared, so that a list
// validates against the certificate that was made from it.
namespace nuvra::gencert {

// "host:port" and "[host]:port" entries become their host; every other entry
// stays as it is.
std::vector<std::string> removePorts(const std::vector<std::string>& names);
// Later duplicates and empty entries go; the first occurrence keeps its place.
std::vector<std::string> removeDuplicates(const std::vector<std::string>& names);
// Entries that are IP addresses in their canonical text (dotted decimal for
// IPv4, also when written IPv4-mapped; RFC 5952 for IPv6).
std::vector<std::string> canonicalIPs(const std::vector<std::string>& names);
// The three steps together: ports removed, addresses canonical, duplicates
// and empty entries dropped.
std::vector<std::string> normaliseSubjectAltNames(const std::vector<std::string>& names);

// Adds the normalised list to the certificate as one extension: an IP
// address SAN for an address, an e-mail SAN for an entry with "@", a DNS SAN
// for the rest. Nothing is added for an empty list. A name that is not
// ASCII cannot be written and is an error.
[[nodiscard]] Status setSubjectAltNames(X509* cert, const std::vector<std::string>& names);

// The certificate's SANs as text: the IP addresses in canonical form, then
// the e-mail addresses, then the DNS names.
std::vector<std::string> getSubjectAltNamesFromCert(X509* cert);

// Whether the certificate's SANs are exactly the normalised expected list, in
// any order.
bool validateSubjectAltNames(X509* cert, const std::vector<std::string>& expected);

}  // namespace nuvra::gencert
