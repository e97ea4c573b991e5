#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/tmplfuncs/test_support.h"
#include "platform/tmplfuncs/tmplfuncs.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::tmplfuncs {
namespace {

// Every function of the generic library's documented catalogue, so that
// none goes missing again.
const char* const kCatalogue[] = {
    "hello",
    // dates
    "ago", "date", "date_in_zone", "date_modify", "dateInZone", "dateModify", "duration",
    "durationRound", "htmlDate", "htmlDateInZone", "must_date_modify", "mustDateModify",
    "mustToDate", "now", "toDate", "unixEpoch",
    // strings
    "abbrev", "abbrevboth", "trunc", "trim", "upper", "lower", "title", "untitle", "substr",
    "repeat", "trimall", "trimAll", "trimSuffix", "trimPrefix", "nospace", "initials",
    "randAlphaNum", "randAlpha", "randAscii", "randNumeric", "swapcase", "shuffle", "snakecase",
    "camelcase", "kebabcase", "wrap", "wrapWith", "contains", "hasPrefix", "hasSuffix", "quote",
    "squote", "cat", "indent", "nindent", "replace", "plural", "sha1sum", "sha256sum", "sha512sum",
    "adler32sum", "toString",
    // conversions and numbers
    "atoi", "int64", "int", "float64", "seq", "toDecimal", "split", "splitList", "splitn",
    "toStrings", "until", "untilStep", "add1", "add", "sub", "div", "mod", "mul", "randInt",
    "add1f", "addf", "subf", "divf", "mulf", "biggest", "max", "min", "maxf", "minf", "ceil",
    "floor", "round", "join", "sortAlpha",
    // defaults, encodings, reflection
    "default", "empty", "coalesce", "all", "any", "compact", "mustCompact", "fromJson", "toJson",
    "toPrettyJson", "toRawJson", "mustFromJson", "mustToJson", "mustToPrettyJson", "mustToRawJson",
    "ternary", "deepCopy", "mustDeepCopy", "typeOf", "typeIs", "typeIsLike", "kindOf", "kindIs",
    "deepEqual",
    // the system, paths, encodings
    "env", "expandenv", "getHostByName", "base", "dir", "clean", "ext", "isAbs", "osBase",
    "osClean", "osDir", "osExt", "osIsAbs", "b64enc", "b64dec", "b32enc", "b32dec",
    // dictionaries and lists
    "tuple", "list", "dict", "get", "set", "unset", "hasKey", "pluck", "keys", "pick", "omit",
    "merge", "mergeOverwrite", "mustMerge", "mustMergeOverwrite", "values", "append", "push",
    "mustAppend", "mustPush", "prepend", "mustPrepend", "first", "mustFirst", "rest", "mustRest",
    "last", "mustLast", "initial", "mustInitial", "reverse", "mustReverse", "uniq", "mustUniq",
    "without", "mustWithout", "has", "mustHas", "slice", "mustSlice", "concat", "dig", "chunk",
    "mustChunk",
    // cryptography
    "bcrypt", "htpasswd", "genPrivateKey", "derivePassword", "buildCustomCert", "genCA",
    "genCAWithKey", "genSelfSignedCert", "genSelfSignedCertWithKey", "genSignedCert",
    "genSignedCertWithKey", "encryptAES", "decryptAES", "randBytes", "uuidv4",
    // versions, flow, regular expressions, URLs
    "semver", "semverCompare", "fail", "regexMatch", "mustRegexMatch", "regexFindAll",
    "mustRegexFindAll", "regexFind", "mustRegexFind", "regexReplaceAll", "mustRegexReplaceAll",
    "regexReplaceAllLiteral", "mustRegexReplaceAllLiteral", "regexSplit", "mustRegexSplit",
    "regexQuoteMeta", "urlParse", "urlJoin"};

TEST(GenericCatalogueTest, MapHoldsExactlyTheCatalogue) {
  const std::set<std::string> want(std::begin(kCatalogue), std::end(kCatalogue));
  ASSERT_EQ(want.size(), std::size(kCatalogue)) << "a name is listed twice";
  std::set<std::string> got;
  for (const auto& [name, fn] : GenericFuncMap()) got.insert(name);
  for (const auto& name : want) EXPECT_TRUE(got.contains(name)) << "missing: " << name;
  for (const auto& name : got) EXPECT_TRUE(want.contains(name)) << "not in the catalogue: " << name;
}

Result<std::string> Render(std::string_view text, const Value& data = Value()) {
  static const texttemplate::FuncMap funcs = GenericFuncMap(fixture::TestOptions());
  return fixture::Render(funcs, text, data);
}

std::string MustRender(std::string_view text, const Value& data = Value()) {
  auto r = Render(text, data);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
  return r ? *r : "";
}

struct Case {
  const char* tmpl;
  const char* want;
};

void Check(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(MustRender(c.tmpl), c.want) << c.tmpl;
}

void CheckFails(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto got = Render(c.tmpl);
    ASSERT_FALSE(got) << c.tmpl << " gave " << *got;
    EXPECT_NE(got.error().text().find(c.want), std::string::npos)
        << c.tmpl << ": " << got.error().text();
  }
}

TEST(GenericCatalogueTest, Text) {
  Check({
      {"{{ hello }}", "Hello!"},
      {"{{ abbrev 5 \"hello world\" }}|{{ abbrev 3 \"hello\" }}|{{ abbrev 20 \"hi\" }}",
       "he...|hello|hi"},
      {"{{ abbrevboth 5 10 \"1234 5678 9123\" }}|{{ abbrevboth 0 6 \"abcdefghij\" }}|{{ abbrevboth "
       "1 5 "
       "\"abcdefghij\" }}",
       "...5678...|abc...|abcdefghij"},
      {"{{ untitle \"Hello World\" }}|{{ initials \"First Try\" }}|{{ initials \" élan  vital\" }}",
       "hello world|FT|év"},
      {"{{ swapcase \"This Is A.Test\" }}|{{ swapcase \"Ünïcode\" }}", "tHIS iS a.tEST|üNÏCODE"},
      {"{{ trimall \"$\" \"$5.00$\" }}", "5.00"},
      {"{{ wrap 5 \"Hello World\" }}|{{ wrap 3 \"abcdefgh x\" }}|{{ wrap 1 \"a b\" }}",
       "Hello\nWorld|abcdefgh\nx|a\nb"},
      {"{{ wrapWith 5 \"\\t\" \"Hello World\" }}|{{ wrapWith 3 \"|\" \"abcdefgh\" }}|{{ wrapWith 2 "
       "\"-\" \"ééé\" }}",
       "Hello\tWorld|abc|def|gh|éé-é"},
      {"{{ $p := splitn \"$\" 2 \"foo$bar$baz\" }}{{ $p._0 }}|{{ $p._1 }}|{{ len (splitn \",\" 0 "
       "\"a,b\") }}|{{ (splitn \"\" 2 \"héllo\")._1 }}",
       "foo|bar$baz|0|éllo"},
      {"{{ adler32sum \"Hello world!\" }}", "487130206"},
      {"{{ sha512sum \"abc\" }}",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c2"
       "3a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"{{ b32enc \"foobar\" }}|{{ b32dec \"MZXW6YTBOI======\" }}|{{ b32dec \"MZXW6===\" }}|{{ "
       "b32dec "
       "\"MZXW\\n6YQ=\" }}",
       "MZXW6YTBOI======|foobar|foo|foob"},
      {"{{ b32dec \"!!\" }}|{{ b32dec \"MZXW6\" }}|{{ b32dec \"MZXW6Y==\" }}",
       "illegal base32 data at input byte 0|illegal base32 data at input byte 0|illegal base32 "
       "data at input byte 6"},
  });
  // Case conversions split words at case changes, digits and connectors.
  const std::pair<const char*, const char*> snake[] = {
      {"FirstName", "first_name"},
      {"HTTPServer", "http_server"},
      {"NoHTTPS", "no_https"},
      {"GO_PATH", "go_path"},
      {"GO PATH", "go_path"},
      {"GO-PATH", "go_path"},
      {"http2xx", "http_2xx"},
      {"HTTP20xOK", "http_20x_ok"},
      {"Duration2m3s", "duration_2m3s"},
      {"Bld4Floor3rd", "bld4_floor_3rd"},
      {"", ""},
      {"a", "a"},
  };
  for (const auto& [in, want] : snake) {
    EXPECT_EQ(MustRender(std::string("{{ snakecase \"") + in + "\" }}"), want) << in;
    std::string kebab = want;
    for (char& c : kebab) c = c == '_' ? '-' : c;
    EXPECT_EQ(MustRender(std::string("{{ kebabcase \"") + in + "\" }}"), kebab) << in;
  }
  const std::pair<const char*, const char*> camel[] = {
      {"http_server", "HttpServer"},
      {"some words", "SomeWords"},
      {"GOLANG_IS_GREAT", "GolangIsGreat"},
      {"_complex__case_", "_Complex_Case_"},
      {"no_https", "NoHttps"},
      {"_", "_"},
      {"x", "X"},
  };
  for (const auto& [in, want] : camel) {
    EXPECT_EQ(MustRender(std::string("{{ camelcase \"") + in + "\" }}"), want) << in;
  }
  const std::string shuffled = MustRender("{{ shuffle \"aébc\" }}");
  std::multiset<std::string> runes;
  for (size_t i = 0; i < shuffled.size(); ++i) {
    const size_t len = static_cast<unsigned char>(shuffled[i]) >= 0xC0 ? 2 : 1;
    runes.insert(shuffled.substr(i, len));
    i += len - 1;
  }
  EXPECT_EQ(runes, (std::multiset<std::string>{"a", "é", "b", "c"}));
}

TEST(GenericCatalogueTest, Numbers) {
  Check({
      {"{{ seq 5 }}|{{ seq -3 }}|{{ seq 0 }}|{{ seq 2 5 }}|{{ seq 5 2 }}",
       "1 2 3 4 5|1 0 -1 -2 -3|1 0|2 3 4 5|5 4 3 2"},
      {"{{ seq 0 2 10 }}|{{ seq 0 -2 -5 }}|[{{ seq 10 2 1 }}]|[{{ seq }}]|[{{ seq 1 2 3 4 }}]",
       "0 2 4 6 8 10|0 -2 -4|[]|[]|[]"},
      {"{{ untilStep 3 6 2 }}|{{ untilStep 10 0 -3 }}|{{ untilStep 0 5 -1 }}",
       "[3 5]|[10 7 4 1]|[]"},
      {"{{ toDecimal \"0777\" }}|{{ toDecimal 777 }}|{{ toDecimal \"8\" }}|{{ toDecimal \"-17\" }}",
       "511|511|0|-15"},
      {"{{ addf 1.5 2 2 }}|{{ addf 0.1 0.2 }}|{{ subf 0.3 0.1 }}|{{ mulf 1.1 3 }}|{{ divf 10 4 "
       "}}|{{ "
       "add1f 1.4 }}|{{ addf }}",
       "5.5|0.3|0.2|3.3|2.5|2.4|0"},
      {"{{ divf 1 3 }}|{{ divf 2 3 }}|{{ mulf 0.1 0.1 }}",
       "0.3333333333333333|0.6666666666666667|0.01"},
      {"{{ maxf 1 2.5 3 }}|{{ minf 1 2.5 \"0.5\" }}|{{ biggest 1 5 3 }}", "3|0.5|5"},
      {"{{ randInt 5 6 }}|{{ randInt -2 -1 }}", "5|-2"},
  });
  for (int i = 0; i < 20; ++i) {
    const std::string r = MustRender("{{ randInt 1 4 }}");
    EXPECT_TRUE(r == "1" || r == "2" || r == "3") << r;
  }
  CheckFails({
      {"{{ randInt 3 3 }}", "error calling randInt: invalid argument to Intn"},
      {"{{ divf 1 0 }}", "error calling divf: decimal division by zero"},
      {"{{ untilStep 0 9223372036854775807 1 }}", "untilStep: count too large"},
      {"{{ seq -9223372036854775808 9223372036854775807 }}", "seq: count too large"},
  });
}

TEST(GenericCatalogueTest, ListsAndValues) {
  Check({
      {"{{ chunk 2 (list 1 2 3 4 5) }}|{{ chunk 3 list }}|{{ chunk 5 (list 1 2) }}",
       "[[1 2] [3 4] [5]]|[]|[[1 2]]"},
      {"{{ push (list 1) 2 }}|{{ mustPush (list) \"a\" }}|{{ list 1 2 3 | mustFirst }}|{{ mustLast "
       "(list 1 2) }}",
       "[1 2]|[a]|1|2"},
      {"{{ mustRest (list 1 2 3) }}|{{ mustInitial (list 1 2 3) }}|{{ mustReverse (list 1 2) }}|{{ "
       "mustUniq (list 1 1 2) }}",
       "[2 3]|[1 2]|[2 1]|[1 2]"},
      {"{{ mustWithout (list 1 2 3) 2 }}|{{ mustHas 2 (list 1 2) }}|{{ mustSlice (list 1 2 3) 1 "
       "}}|{{ "
       "mustPrepend (list 2) 1 }}|{{ mustCompact (list 0 1 \"\") }}",
       "[1 3]|true|[2 3]|[1 2]|[1]"},
      {"{{ deepCopy (dict \"a\" (list 1)) }}|{{ mustDeepCopy 5 }}|{{ typeIsLike \"int\" 1 }}|{{ "
       "typeIsLike "
       "\"string\" 1 }}|{{ typeIsLike \"map[string]interface {}\" dict }}",
       "map[a:[1]]|5|true|false|true"},
      {"{{ mustMerge (dict \"a\" 1) (dict \"b\" 2) }}|{{ mustMergeOverwrite (dict \"a\" 1) (dict "
       "\"a\" 2) }}",
       "map[a:1 b:2]|map[a:2]"},
      {"{{ mustRegexFind \"[0-9]+\" \"a12\" }}|{{ mustRegexFindAll \"[0-9]\" \"1a2\" -1 }}|{{ "
       "mustRegexReplaceAll \"a(x*)b\" \"-axxb-\" \"${1}W\" }}|{{ mustRegexReplaceAllLiteral \"a\" "
       "\"aa\" "
       "\"$1\" }}|{{ mustRegexSplit \",\" \"a,b\" -1 }}",
       "12|[1 2]|-xxW-|$1$1|[a b]"},
      {"{{ osBase \"/a/b.txt\" }}|{{ osDir \"/a/b\" }}|{{ osClean \"a//b/../c\" }}|{{ osExt "
       "\"x.tar.gz\" "
       "}}|{{ osIsAbs \"/x\" }}",
       "b.txt|/a|a/c|.gz|true"},
  });
  CheckFails({
      {"{{ chunk 2 5 }}", "error calling chunk: Cannot chunk type int"},
      {"{{ chunk 0 (list 1) }}", "error calling chunk: chunk size must be positive"},
      {"{{ mustFirst 5 }}", "error calling mustFirst: Cannot find first on type int"},
      {"{{ mustRegexFind \"(\" \"a\" }}", "error calling mustRegexFind: error parsing regexp"},
      {"{{ concat (list 1) dict }}", "error calling concat: Cannot concat type map as list"},
  });
}

TEST(GenericCatalogueTest, Dates) {
  Check({
      // toDate reads in the local zone (Europe/Berlin here).
      {"{{ toDate \"2006-01-02\" \"2017-12-31\" }}", "2017-12-31 00:00:00 +0100 CET"},
      {"{{ toDate \"2006-01-02 15:04 MST\" \"2020-07-01 12:00 CEST\" }}",
       "2020-07-01 12:00:00 +0200 CEST"},
      {"{{ toDate \"2006-01-02T15:04:05Z07:00\" \"2020-01-01T10:00:00+05:00\" }}",
       "2020-01-01 10:00:00 +0500 +0500"},
      {"{{ toDate \"2006-01-02T15:04:05Z07:00\" \"2020-01-01T10:00:00Z\" }}",
       "2020-01-01 10:00:00 +0000 UTC"},
      {"{{ toDate \"Jan _2 3:04:05.000PM 2006\" \"Feb  3 4:05:06.789PM 2021\" }}",
       "2021-02-03 16:05:06.789 +0100 CET"},
      {"{{ toDate \"2006-01-02\" \"bad\" }}", "0001-01-01 00:00:00 +0000 UTC"},
      {"{{ toDate \"2006-002\" \"2020-060\" | date \"Jan 2\" }}", "Feb 29"},
      // dateModify keeps the zone a time was read in, summer time included.
      {"{{ now | dateModify \"-1.5h\" }}", "2009-11-10 22:30:00.5 +0100 CET"},
      {"{{ now | date_modify \"bad\" }}", "2009-11-11 00:00:00.5 +0100 CET"},
      {"{{ toDate \"2006-01-02 15:04\" \"2020-03-28 12:00\" | dateModify \"24h\" }}",
       "2020-03-29 13:00:00 +0200 CEST"},
      {"{{ toDate \"2006-01-02T15:04:05Z07:00\" \"2020-01-01T10:00:00+05:00\" | mustDateModify "
       "\"24h\" }}",
       "2020-01-02 10:00:00 +0500 +0500"},
      {"{{ ago now }}|{{ now | dateModify \"-90s\" | ago }}|{{ ago 1257894000 }}", "0s|1m30s|1s"},
      {"{{ duration \"95\" }}|{{ duration 95 }}|{{ duration \"x\" }}|{{ duration 0 }}",
       "1m35s|1m35s|0s|0s"},
      {"{{ durationRound \"2h10m5s\" }}|{{ durationRound \"400h\" }}|{{ durationRound \"2000h\" "
       "}}|{{ "
       "durationRound \"9000h\" }}",
       "2h|16d|2mo|1y"},
      {"{{ durationRound \"1s\" }}|{{ durationRound \"-3m1s\" }}|{{ durationRound 3600000000001 "
       "}}|{{ "
       "durationRound \"x\" }}",
       "0s|3m|1h|0s"},
      {"{{ now | dateModify \"-48h\" | durationRound }}", "2d"},
  });
  CheckFails({
      {"{{ mustToDate \"2006-01-02\" \"bad\" }}",
       "error calling mustToDate: parsing time \"bad\" as \"2006-01-02\": cannot parse \"bad\" as "
       "\"2006\""},
      {"{{ mustToDate \"2006-01-02\" \"2021-02-30\" }}",
       "parsing time \"2021-02-30\": day out of range"},
      {"{{ mustToDate \"15:04\" \"25:00\" }}", "parsing time \"25:00\": hour out of range"},
      {"{{ mustToDate \"2006\" \"2021x\" }}", "parsing time \"2021x\": extra text: \"x\""},
      {"{{ mustDateModify \"bad\" now }}", "error calling mustDateModify: time: invalid duration"},
  });
}

TEST(GenericCatalogueTest, EnvironmentAndResolver) {
  ASSERT_EQ(::setenv("NUVRA_CATALOGUE_TEST", "v1", 1), 0);
  Check({
      {"{{ env \"NUVRA_CATALOGUE_TEST\" }}|{{ env \"NUVRA_CATALOGUE_TEST_UNSET\" }}", "v1|"},
      {"{{ expandenv \"a $NUVRA_CATALOGUE_TEST ${NUVRA_CATALOGUE_TEST}b $ ${} x$\" }}",
       "a v1 v1b $  x$"},
      {"{{ expandenv \"${NUVRA_CATALOGUE_TEST\" }}|{{ expandenv \"$$\" }}",
       "NUVRA_CATALOGUE_TEST|"},
  });
  ::unsetenv("NUVRA_CATALOGUE_TEST");
  const std::string host = MustRender("{{ getHostByName \"localhost\" }}");
  EXPECT_TRUE(host == "127.0.0.1" || host == "::1") << host;
  CheckFails({{"{{ getHostByName \"no-such-host.invalid\" }}",
               "error calling getHostByName: lookup no-such-host.invalid: "}});
}

TEST(GenericCatalogueTest, URLs) {
  Check({
      {"{{ $u := urlParse \"http://admin:secret@server.com:8080/api?list=false#anchor\" }}{{ "
       "$u.scheme }}|{{ "
       "$u.host }}|{{ $u.hostname }}|{{ $u.port }}|{{ $u.path }}|{{ $u.query }}|{{ $u.fragment "
       "}}|{{ "
       "$u.userinfo }}|{{ $u.opaque }}",
       "http|server.com:8080|server.com|8080|/api|list=false|anchor|admin:secret|"},
      {"{{ urlJoin (dict \"fragment\" \"fragment\" \"host\" \"host:80\" \"path\" \"/path\" "
       "\"query\" "
       "\"query\" \"scheme\" \"http\") }}",
       "http://host:80/path?query#fragment"},
      {"{{ urlJoin (dict \"hostname\" \"2001:db8::1\" \"port\" \"8080\" \"path\" \"/p a\" "
       "\"scheme\" "
       "\"http\" \"userinfo\" \"u:p%40\") }}",
       "http://u:p%40@[2001:db8::1]:8080/p%20a"},
      {"{{ urlParse \"http://x/p%20q\" | urlJoin }}", "http://x/p%20q"},
  });
  CheckFails({
      {"{{ urlParse \"http://x:y\" }}",
       "error calling urlParse: unable to parse url: parse \"http://x:y\": invalid port"},
      {"{{ urlJoin (dict \"port\" 80) }}",
       "error calling urlJoin: unable to parse port key, must be of type string, but int found"},
  });
}

// ---- cryptography ----

std::string Sh(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(f), 0) << command << "\n" << out;
  return out;
}

TEST(GenericCatalogueTest, PasswordHashes) {
  const std::string hash = MustRender("{{ bcrypt \"abc\" }}");
  ASSERT_EQ(hash.substr(0, 7), "$2a$10$") << hash;
  crypt_data data{};
  EXPECT_EQ(std::string(crypt_r("abc", hash.c_str(), &data)), hash);
  const std::string line = MustRender("{{ htpasswd \"user\" \"pw\" }}");
  ASSERT_EQ(line.substr(0, 5), "user:") << line;
  EXPECT_EQ(std::string(crypt_r("pw", line.c_str() + 5, &data)), line.substr(5));
  Check({
      {"{{ htpasswd \"a:b\" \"x\" }}", "invalid username: a:b"},
      {"{{ bcrypt (repeat 73 \"x\") }}",
       "failed to encrypt string with bcrypt: bcrypt: password length exceeds 72 bytes"},
      // Master Password, with the published results of the algorithm.
      {"{{ derivePassword 1 \"long\" \"password\" \"user\" \"example.com\" }}", "ZedaFaxcZaso9*"},
      {"{{ derivePassword 2 \"long\" \"password\" \"user\" \"example.com\" }}", "Fovi2@JifpTupx"},
      {"{{ derivePassword 1 \"maximum\" \"password\" \"user\" \"example.com\" }}",
       "pf4zS1LjCg&LjhsZ7T2~"},
      {"{{ derivePassword 1 \"pin\" \"password\" \"user\" \"example.com\" }}", "6685"},
      {"{{ derivePassword 1 \"bogus\" \"p\" \"u\" \"s\" }}", "cannot find password template bogus"},
  });
}

TEST(GenericCatalogueTest, AESAndRandomness) {
  Check({
      {"{{ \"plaintext\" | encryptAES \"secretkey\" | decryptAES \"secretkey\" }}", "plaintext"},
      // Written by openssl enc -aes-256-cbc with the key padded with zeros.
      {"{{ decryptAES \"secretkey\" \"AAECAwQFBgcICQoLDA0OD4aChIkqfhLglmmHSXlA6r0=\" }}",
       "plaintext"},
      {"[{{ encryptAES \"k\" \"\" }}][{{ decryptAES \"k\" \"\" }}]", "[][]"},
      {"{{ len (randBytes 24) }}|{{ randBytes 0 }}", "32|"},
  });
  CheckFails({
      {"{{ decryptAES \"k\" \"AAEC\" }}",
       "error calling decryptAES: crypto/cipher: input not full blocks"},
      {"{{ decryptAES \"k\" \"!\" }}",
       "error calling decryptAES: illegal base64 data at input byte 0"},
      {"{{ randBytes -1 }}", "error calling randBytes: random byte count out of range"},
  });
  const std::string a = MustRender("{{ encryptAES \"k\" \"x\" }}");
  EXPECT_NE(a, MustRender("{{ encryptAES \"k\" \"x\" }}"));
  const RE2 uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string u1 = MustRender("{{ uuidv4 }}");
  EXPECT_TRUE(RE2::FullMatch(u1, uuid)) << u1;
  EXPECT_NE(u1, MustRender("{{ uuidv4 }}"));
}

TEST(GenericCatalogueTest, KeysAndCertificates) {
  testutil::TempDir dir;
  // Keys: each type in its usual PEM form, readable by openssl.
  const std::pair<const char*, const char*> keys[] = {{"ecdsa", "-----BEGIN EC PRIVATE KEY-----"},
                                                      {"ed25519", "-----BEGIN PRIVATE KEY-----"}};
  for (const auto& [type, header] : keys) {
    const std::string pem = MustRender(std::string("{{ genPrivateKey \"") + type + "\" }}");
    EXPECT_EQ(pem.rfind(header, 0), 0u) << pem;
    Sh("openssl pkey -noout -in " + dir.Write(std::string(type) + ".pem", pem));
  }
  Check({{"{{ genPrivateKey \"bogus\" }}", "Unknown type bogus"}});
  // The slow kinds: RSA 4096 (PKCS #1) and DSA L2048N256, checked by openssl.
  const std::string rsa = MustRender("{{ genPrivateKey \"rsa\" }}");
  EXPECT_EQ(rsa.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u) << rsa;
  EXPECT_NE(Sh("openssl pkey -noout -text -in " + dir.Write("rsa.pem", rsa)).find("4096 bit"),
            std::string::npos);
  const std::string dsa = MustRender("{{ genPrivateKey \"dsa\" }}");
  EXPECT_EQ(dsa.rfind("-----BEGIN DSA PRIVATE KEY-----", 0), 0u) << dsa;
  EXPECT_NE(Sh("openssl pkey -noout -text -in " + dir.Write("dsa.pem", dsa)).find("2048 bit"),
            std::string::npos);
  // A DSA key cannot sign a certificate; an Ed25519 key can.
  Value::Map keys_data;
  keys_data["dsa"] = dsa;
  keys_data["ed"] = MustRender("{{ genPrivateKey \"ed25519\" }}");
  auto refused = Render("{{ genCAWithKey \"x\" 1 .dsa }}", Value(keys_data));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(
                "error creating certificate: x509: certificate private key does not implement "
                "crypto.Signer"),
            std::string::npos)
      << refused.error().text();
  const std::string ed_ca = MustRender("{{ (genCAWithKey \"ed\" 1 .ed).Cert }}", Value(keys_data));
  EXPECT_NE(Sh("openssl x509 -noout -text -in " + dir.Write("ed.pem", ed_ca)).find("ED25519"),
            std::string::npos);

  // A CA, a certificate it signs for names and addresses, one self-signed
  // with a given key: openssl accepts the chain and reads the names.
  Value::Map data;
  data["key"] = MustRender("{{ genPrivateKey \"ecdsa\" }}");
  const std::string ca = MustRender("{{ $ca := genCA \"test-ca\" 30 }}{{ $ca.Cert }}");
  const std::string out = MustRender(
      "{{ $ca := genCAWithKey \"test-ca\" 30 .key }}{{ $s := genSignedCert \"srv\" (list "
      "\"10.0.0.1\" "
      "\"::1\") (list \"a.example\") 30 $ca }}{{ $ca.Cert }}{{ $s.Cert }}{{ $s.Key }}",
      Value(data));
  const size_t second = out.find("-----BEGIN CERTIFICATE-----", 10);
  ASSERT_NE(second, std::string::npos);
  const size_t key = out.find("-----BEGIN RSA PRIVATE KEY-----");
  ASSERT_NE(key, std::string::npos);
  const std::string ca_file = dir.Write("ca.pem", out.substr(0, second));
  const std::string srv_file = dir.Write("srv.pem", out.substr(second, key - second));
  EXPECT_EQ(Sh("openssl verify -CAfile " + ca_file + " " + srv_file), srv_file + ": OK\n");
  const std::string text = Sh("openssl x509 -noout -text -in " + srv_file);
  EXPECT_NE(text.find("DNS:a.example, IP Address:10.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("TLS Web Server Authentication, TLS Web Client Authentication"),
            std::string::npos);
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(Sh("openssl x509 -noout -text -in " + ca_file).find("CA:TRUE"), std::string::npos);
  Sh("openssl x509 -noout -in " + dir.Write("ca2.pem", ca));

  const std::string self = MustRender(
      "{{ $c := genSelfSignedCertWithKey \"me\" nil (list \"me.example\") 1 .key }}{{ $c.Cert }}",
      Value(data));
  const std::string self_file = dir.Write("self.pem", self);
  EXPECT_NE(Sh("openssl x509 -noout -subject -in " + self_file).find("CN = me"), std::string::npos);
  EXPECT_EQ(Sh("openssl x509 -noout -pubkey -in " + self_file),
            Sh("openssl pkey -pubout -in " + dir.Write("key.pem", data["key"].AsString())));

  // buildCustomCert takes a certificate and key in Base64 as they are.
  data["cert64"] = MustRender("{{ b64enc (genSelfSignedCert \"x\" nil nil 1).Cert }}");
  data["key64"] = MustRender("{{ b64enc .key }}", Value(data));
  EXPECT_EQ(MustRender("{{ (buildCustomCert .cert64 .key64).Key }}", Value(data)),
            data["key"].AsString());
  CheckFails({
      {"{{ buildCustomCert \"!\" \"\" }}",
       "error calling buildCustomCert: unable to decode base64 certificate"},
      {"{{ buildCustomCert \"\" \"\" }}",
       "error calling buildCustomCert: unable to decode certificate"},
      {"{{ genSelfSignedCert \"x\" (list \"1.2.3\") nil 1 }}",
       "error calling genSelfSignedCert: error parsing ip: 1.2.3"},
      {"{{ genSelfSignedCert \"x\" (list 1) nil 1 }}", "error parsing ip: 1 is not a string"},
      {"{{ genCAWithKey \"x\" 1 \"junk\" }}",
       "error calling genCAWithKey: parsing private key: no PEM data in input"},
      {"{{ genSignedCert \"x\" nil nil 1 (dict \"Cert\" \"\" \"Key\" \"\") }}",
       "error calling genSignedCert: unable to decode certificate"},
  });
}

}  // namespace
}  // namespace nuvra::tmplfuncs
