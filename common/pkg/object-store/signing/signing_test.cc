/*
 * Checks the request signature from its parts up to the whole: canonical query and headers, the
 * string to sign, the header text and its parsing, then signing and verifying. Most tests start
 * from one fixed GET request and alter a copy, so a difference in the outcome comes from that one
 * alteration. The worked example pins literal digests and thereby the exact bytes of the format;
 * the later tests compare signatures with each other or look for a refusal.
 */
#include "common/pkg/object-store/signing/signing.h"

#include <gtest/gtest.h>

#include <functional>

namespace nuvra::signing {
namespace {

// The signing code treats the payload hash as plain text and never computes it from a body, so
// tests may pass other strings in its place.
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kDate[] = "Tue, 15 Dec 2026 08:05:09 UTC";

// The GET of data/node/node.tgz with the two headers every request carries.
Request nodePackageGet() {
  Request r;
  r.Method = "GET";
  r.Path = "/secret-store/data/node/node.tgz";
  // The order matters to later tests, which reach Date as Header[0] and the content hash as
  // Header[1].
  r.Header = {{"Date", kDate}, {"x-nuvra-content-sha256", kEmptyHash}};
  return r;
}

TEST(CanonicalRequest, WorkedExample) {
  const auto [canonical, names] = generateCanonicalRequest(nodePackageGet(), kEmptyHash);
  // The empty third line is the absent query. The empty line after the headers comes from the
  // block's own final newline followed by the separator.
  EXPECT_EQ(canonical,
            "GET\n"
            "/secret-store/data/node/node.tgz\n"
            "\n"
            "date:Tue, 15 Dec 2026 08:05:09 UTC\n"
            "x-nuvra-content-sha256:" +
                std::string(kEmptyHash) +
                "\n"
                "\n"
                "date;x-nuvra-content-sha256\n" +
                kEmptyHash);
  EXPECT_EQ(names, "date;x-nuvra-content-sha256");

  auto toSign = generateStringToSign(nodePackageGet(), kEmptyHash);
  ASSERT_TRUE(toSign) << toSign.error().text();
  // The last line is the SHA-256 of the canonical text above, so a change of a single byte there
  // shows up here too.
  EXPECT_EQ(toSign->text,
            "NUVRA-HMAC-SHA256\n"
            "20261215T080509Z\n"
            "20261215/cluster/secret_store/nuvra_request\n"
            "8dc691e28cf3e248cbb80193f20c88b1c2621fc7157a8f29d29c8c9d8aa5d9f6");
  EXPECT_EQ(toSign->scope, "20261215/cluster/secret_store/nuvra_request");

  // The HMAC is keyed with the secret's bytes as configured (checked against
  // an independent HMAC-SHA256 of the string above).
  auto header = SignRequest(nodePackageGet(), "node-key", "node-secret", kEmptyHash);
  ASSERT_TRUE(header) << header.error().text();
  EXPECT_EQ(*header,
            "NUVRA-HMAC-SHA256 Credential=node-key/20261215/cluster/secret_store/nuvra_request,"
            "SignedHeaders=date;x-nuvra-content-sha256,"
            "Signature=caea1b5bad4b6c085b56ca56b40041e40a2f7be8dea3de984c811b2b71da044e");
}

TEST(CanonicalQuery, Cases) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // Values are decoded and escaped anew, so "data/node" and "data%2Fnode" give the same text, as
  // do "a+b" and "a%20b". Names are sorted while the values of b keep their order, 2 before 1. The
  // pair with the broken escape %zz is dropped and the rest of the query still counts.
  const Case cases[] = {
      {"", ""},
      {"pref=data/node", "pref=data%2Fnode"},
      {"pref=data%2Fnode", "pref=data%2Fnode"},
      {"pref=a+b", "pref=a+b"},
      {"pref=a%20b", "pref=a+b"},
      {"b=2&a=1&b=1", "a=1&b=2&b=1"},
      {"b=2;a=1", "a=1&b=2"},
      {"flag", "flag="},
      {"x=%zz&y=~._-", "y=~._-"},
      {"k=%C3%A9*", "k=%C3%A9%2A"},
  };
  for (const auto& c : cases) {
    Request r;
    r.RawQuery = c.raw;
    EXPECT_EQ(generateCanonicalQuery(r), c.want) << c.raw;
  }
}

TEST(CanonicalHeaders, FilterOrderValuesAndTrimming) {
  Request r;
  // X-Nuvra-B and x-nuvra-b fall under one lower-cased name: two lines in stored order, but a
  // single entry among the names. Authorization, Content-MD5, If-None-Match, Host and X-Other do
  // not pass the filter.
  r.Header = {
      {"X-Nuvra-B", "  second  "},
      {"Authorization", "x"},
      {"Content-MD5", "y"},
      {"If-None-Match", "z"},
      {"Host", "h"},
      {"x-nuvra-b", "third"},
      {"Content-Type", "a/b"},
      {"Date", kDate},
      {"Last-Modified", "lm"},
      {"X-Other", "o"},
  };
  const auto [block, names] = generateCanonicalHeaders(r);
  EXPECT_EQ(block,
            "content-type:a/b\n"
            "date:Tue, 15 Dec 2026 08:05:09 UTC\n"
            "last-modified:lm\n"
            "x-nuvra-b:second\n"
            "x-nuvra-b:third\n");
  EXPECT_EQ(names,
            (std::vector<std::string>{"content-type", "date", "last-modified", "x-nuvra-b"}));

  // With nothing to sign the block is empty, without even a newline.
  const auto [none, noNames] = generateCanonicalHeaders(Request{});
  EXPECT_EQ(none, "");
  EXPECT_TRUE(noNames.empty());
}

TEST(Parse, Cases) {
  constexpr char kStructure[] =
      "Authorization error: invalid structure of the Authorization header";
  // Parse has two checks with texts of their own, so each refused row also pins which one caught
  // it: this text belongs to the pattern, the other to the loop over the pairs.
  constexpr char kMisspelt[] = "Authorization error: invalid structure of the Authorizaiton header";
  struct Case {
    std::string text;
    std::string err;  // empty: parses
    std::string credential = "";
    std::vector<std::string> signedHeaders = {};
    std::string signature = "";
  };
  // Pairs may be missing, a repeated one takes its last value, and a value runs on past a second
  // "=". The trailing comma is the one row that gets through the pattern and fails later; wrong
  // letter case or an extra blank fails at the pattern.
  const std::vector<Case> cases = {
      {"NUVRA-HMAC-SHA256 Credential=k/s,SignedHeaders=date;x-nuvra-a,Signature=abc",
       "",
       "k/s",
       {"date", "x-nuvra-a"},
       "abc"},
      {"NUVRA-HMAC-SHA256 Signature=abc", "", "", {}, "abc"},
      {"NUVRA-HMAC-SHA256 Signature=a,Signature=b", "", "", {}, "b"},
      {"NUVRA-HMAC-SHA256 Signature=a=b", "", "", {}, "a=b"},
      {"NUVRA-HMAC-SHA256 Credential=k/s,Signature=abc,", kStructure},
      {"nuvra-hmac-sha256 Credential=k/s,Signature=abc", kMisspelt},
      {"NUVRA-HMAC-SHA256 credential=k/s,Signature=abc", kMisspelt},
      {"NUVRA-HMAC-SHA256  Credential=k/s", kMisspelt},
      {"NUVRA-HMAC-SHA256 Credential=k/s, Signature=abc", kMisspelt},
      {"AWS4-HMAC-SHA256 Credential=k/s", kMisspelt},
      {"", kMisspelt},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.err) << c.text;
      // A refused result holds no AuthString, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->Algorithm, "NUVRA-HMAC-SHA256");
    EXPECT_EQ(got->Credential, c.credential) << c.text;
    EXPECT_EQ(got->SignedHeaders, c.signedHeaders) << c.text;
    EXPECT_EQ(got->Signature, c.signature) << c.text;
  }
}

TEST(AuthString, TextFormAndMatch) {
  AuthString a{"NUVRA-HMAC-SHA256", "k/scope", {"date", "x-nuvra-content-sha256"}, "ab"};
  EXPECT_EQ(a.String(),
            "NUVRA-HMAC-SHA256 Credential=k/scope,SignedHeaders=date;x-nuvra-content-sha256,"
            "Signature=ab");
  AuthString b = a;
  // Match ignores the list of signed headers, so this change alone still matches.
  b.SignedHeaders = {"date"};
  EXPECT_TRUE(a.Match(b));
  b.Signature = "ac";
  EXPECT_FALSE(a.Match(b));
  // A longer signature with the same beginning is refused on its length, before any bytes are
  // compared.
  b.Signature = "ab0";
  EXPECT_FALSE(a.Match(b));
  b = a;
  b.Credential = "j/scope";
  EXPECT_FALSE(a.Match(b));
}

TEST(SignRequest, DateFailures) {
  Request r = nodePackageGet();
  r.Header = {{"x-nuvra-content-sha256", kEmptyHash}};
  auto missing = SignRequest(r, "k", "s", kEmptyHash);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Authorization error: There is no Date header in the request");

  // The empty first value decides; the good date behind it is not tried.
  r.Header = {{"Date", ""}, {"Date", kDate}};
  EXPECT_FALSE(SignRequest(r, "k", "s", kEmptyHash));

  // The text ends where the zone should stand, so the parser reports the empty rest as failing
  // against "MST".
  r.Header = {{"Date", "Tue, 15 Dec 2026 08:05:09"}};
  auto noZone = SignRequest(r, "k", "s", kEmptyHash);
  ASSERT_FALSE(noZone);
  EXPECT_EQ(noZone.error().text(),
            "Authorization error: Error parsing Date header in the request: parsing time "
            "\"Tue, 15 Dec 2026 08:05:09\" as \"Mon, 02 Jan 2006 15:04:05 MST\": cannot parse "
            "\"\" as \"MST\"");
}

TEST(SignRequest, WhatTheSignatureCovers) {
  const std::string base = *SignRequest(nodePackageGet(), "k", "s", kEmptyHash);
  // Signing takes its time from the Date header and uses no random input, so equal requests give
  // equal text. The comparisons below rest on this.
  EXPECT_EQ(*SignRequest(nodePackageGet(), "k", "s", kEmptyHash), base);

  // The defaults describe the common row: the usual payload hash, and a change that must alter the
  // signature.
  struct Change {
    const char* what;
    std::function<void(Request&)> apply;
    std::string payloadHash = kEmptyHash;
    bool changes = true;
  };
  // The date row moves the time by one second, which changes both the canonical date line and the
  // timestamp. Content-MD5 and If-None-Match are outside the header filter, and blanks around a
  // value are trimmed, so those rows must leave the result as it was.
  const std::vector<Change> changes = {
      {"method", [](Request& r) { r.Method = "HEAD"; }},
      {"path", [](Request& r) { r.Path += "x"; }},
      {"query value", [](Request& r) { r.RawQuery = "pref=data"; }},
      {"date", [](Request& r) { r.Header[0].value = "Tue, 15 Dec 2026 08:05:10 UTC"; }},
      {"x-nuvra header",
       [](Request& r) {
         r.Header.push_back({"X-Nuvra-Content-Length", "1"});
       }},
      {"payload hash", [](Request&) {}, std::string(64, '0')},
      {"Content-MD5",
       [](Request& r) {
         r.Header.push_back({"Content-MD5", "00"});
       },
       kEmptyHash, false},
      {"If-None-Match",
       [](Request& r) {
         r.Header.push_back({"If-None-Match", "*"});
       },
       kEmptyHash, false},
      {"blanks around a value",
       [](Request& r) { r.Header[1].value = "  " + r.Header[1].value + " "; }, kEmptyHash, false},
  };
  for (const auto& c : changes) {
    Request r = nodePackageGet();
    c.apply(r);
    auto got = SignRequest(r, "k", "s", c.payloadHash);
    ASSERT_TRUE(got) << c.what;
    if (c.changes) {
      EXPECT_NE(*got, base) << c.what;
    } else {
      EXPECT_EQ(*got, base) << c.what;
    }
  }
}

TEST(VerifyRequest, AcceptsItsOwnSignatureAndRefusesChanges) {
  Request r = nodePackageGet();
  r.RawQuery = "pref=data%2Fnode";
  // Neither Host nor If-None-Match passes the header filter, so the signature does not list them
  // and verification leaves them out.
  r.Header.push_back({"Host", "127.0.0.1"});
  r.Header.push_back({"If-None-Match", "abc"});
  const std::string auth = *SignRequest(r, "k", "s", kEmptyHash);
  EXPECT_TRUE(VerifyRequest(r, "k", "s", kEmptyHash, auth));

  // Unsigned headers added on the way do not matter; signed names are found
  // whatever their letter case.
  Request onTheWire = r;
  // Content-Type would be signed if present at signing time. Here it comes later, is not in the
  // received list and so is not copied into the request that is signed again.
  onTheWire.Header.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  onTheWire.Header[0].name = "DATE";
  EXPECT_TRUE(VerifyRequest(onTheWire, "k", "s", kEmptyHash, auth));

  struct Refusal {
    const char* what;
    std::function<void(Request&)> apply;
    std::string key = "k";
    std::string secret = "s";
    std::string payloadHash = kEmptyHash;
  };
  // Dropping the content hash leaves only "date" among the recomputed names, and a second Date
  // adds a line to the block although its value is the same. Another key ID gives the same
  // signature and is refused by the Credential comparison alone.
  const std::vector<Refusal> refusals = {
      {"changed signed header", [](Request& r) { r.Header[1].value = std::string(64, 'f'); }},
      {"signed header dropped", [](Request& r) { r.Header.erase(r.Header.begin() + 1); }},
      {"signed header doubled",
       [](Request& r) {
         r.Header.push_back({"Date", kDate});
       }},
      {"changed query", [](Request& r) { r.RawQuery = "pref=data"; }},
      {"other secret", [](Request&) {}, "k", "t"},
      {"other key id", [](Request&) {}, "j"},
      {"other payload hash", [](Request&) {}, "k", "s", std::string(64, '1')},
  };
  for (const auto& c : refusals) {
    // Each row alters a fresh copy, so changes do not add up from row to row.
    Request changed = r;
    c.apply(changed);
    auto st = VerifyRequest(changed, c.key, c.secret, c.payloadHash, auth);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text(), "Authorization error: signature does not match") << c.what;
  }

  // The received value is parsed before anything is signed, so the structure error comes back
  // instead of a mismatch.
  auto malformed = VerifyRequest(r, "k", "s", kEmptyHash, "Bearer x");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text(),
            "Authorization error: invalid structure of the Authorizaiton header");

  // A header added on the way and then listed as signed changes what the
  // server recomputes.
  Request added = r;
  added.Header.push_back({"X-Nuvra-Content-Modtime", "2026-12-15T08:05:09Z"});
  std::string widened = auth;
  // Replacing zero characters inserts the name, giving
  // "date;x-nuvra-content-modtime;x-nuvra-content-sha256". The signature stays the old one, while
  // the recomputed text now has a third header line.
  widened.replace(widened.find("x-nuvra-content-sha256"), 0, "x-nuvra-content-modtime;");
  EXPECT_FALSE(VerifyRequest(added, "k", "s", kEmptyHash, widened));
}

TEST(Query, ValueAndEscape) {
  // The value comes back decoded, and the first of the two pref entries wins.
  EXPECT_EQ(QueryValue("a=1&pref=data%2Fnode&pref=x", "pref"), "data/node");
  EXPECT_EQ(QueryValue("a=1", "pref"), "");
}

}  // namespace
}  // namespace nuvra::signing
