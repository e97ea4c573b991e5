#include "common/pkg/gencert/san.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <set>

#include "common/pkg/util/netaddr.h"
#include "common/pkg/util/openssl.h"

namespace nuvra::gencert {

namespace {

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

util::SslPtr<GENERAL_NAME> MakeName(int type, std::string_view bytes) {
  util::SslPtr<GENERAL_NAME> gn(GENERAL_NAME_new());
  util::SslPtr<ASN1_STRING> value(type == GEN_IPADD ? ASN1_OCTET_STRING_new()
                                                    : ASN1_IA5STRING_new());
  if (!gn || !value ||
      ASN1_STRING_set(value.get(), bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return nullptr;
  }
  GENERAL_NAME_set0_value(gn.get(), type, value.release());
  return gn;
}

std::string Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

}  // namespace

std::vector<std::string> removePorts(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    auto hp = util::SplitHostPort(n);
    out.push_back(hp ? hp->first : n);
  }
  return out;
}

std::vector<std::string> removeDuplicates(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const auto& n : names) {
    if (n.empty() || !seen.insert(n).second) continue;
    out.push_back(n);
  }
  return out;
}

std::vector<std::string> canonicalIPs(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    auto ip = util::ParseIP(n);
    out.push_back(ip ? util::IPString(*ip) : n);
  }
  return out;
}

std::vector<std::string> normaliseSubjectAltNames(const std::vector<std::string>& names) {
  return removeDuplicates(canonicalIPs(removePorts(names)));
}

Status setSubjectAltNames(X509* cert, const std::vector<std::string>& names) {
  const auto list = normaliseSubjectAltNames(names);
  if (list.empty()) return {};
  util::SslPtr<GENERAL_NAMES> gens(sk_GENERAL_NAME_new_null());
  if (!gens) return std::unexpected(Error("x509: " + util::OpenSSLErrorText()));
  for (const auto& n : list) {
    util::SslPtr<GENERAL_NAME> gn;
    if (auto ip = util::ParseIP(n)) {
      const auto* b = reinterpret_cast<const char*>(ip->data());
      gn = util::IsIPv4(*ip) ? MakeName(GEN_IPADD, std::string_view(b + 12, 4))
                             : MakeName(GEN_IPADD, std::string_view(b, 16));
    } else {
      if (!IsASCII(n)) {
        return std::unexpected(Error("x509: \"" + n + "\" cannot be encoded as an IA5String"));
      }
      gn = MakeName(n.find('@') != std::string::npos ? GEN_EMAIL : GEN_DNS, n);
    }
    if (!gn || sk_GENERAL_NAME_push(gens.get(), gn.get()) <= 0) {
      return std::unexpected(Error("x509: " + util::OpenSSLErrorText()));
    }
    gn.release();  // the stack owns it now
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_REPLACE) != 1) {
    return std::unexpected(Error("x509: " + util::OpenSSLErrorText()));
  }
  return {};
}

std::vector<std::string> getSubjectAltNamesFromCert(X509* cert) {
  std::vector<std::string> ips, emails, dns;
  util::SslPtr<GENERAL_NAMES> gens(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(gens.get(), i);
    int type = 0;
    const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    switch (type) {
      case GEN_IPADD: {
        const std::string raw = Text(value);
        auto ip = util::IPFromBytes(raw);
        // An address of another length cannot equal any expected entry.
        ips.push_back(ip ? util::IPString(*ip) : "<invalid IP " + std::to_string(raw.size()) + ">");
        break;
      }
      case GEN_EMAIL:
        emails.push_back(Text(value));
        break;
      case GEN_DNS:
        dns.push_back(Text(value));
        break;
      default:
        break;
    }
  }
  std::vector<std::string> out = std::move(ips);
  out.insert(out.end(), emails.begin(), emails.end());
  out.insert(out.end(), dns.begin(), dns.end());
  return out;
}

bool validateSubjectAltNames(X509* cert, const std::vector<std::string>& expected) {
  auto have = getSubjectAltNamesFromCert(cert);
  auto want = normaliseSubjectAltNames(expected);
  if (have.size() != want.size()) return false;
  std::sort(have.begin(), have.end());
  std::sort(want.begin(), want.end());
  return have == want;
}

}  // namespace nuvra::gencert
