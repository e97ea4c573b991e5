/*
 * Exercises creation, checking and repair of the credential files with one made-up cluster, whose
 * parameters are bundled in Args. Creation is checked down to single lines and decoded kubeconfig
 * fields. The repair tests start from a valid plain-text set, damage one file or change one
 * parameter, and compare field by field which files were rewritten. Each repaired set must then
 * pass a second check unchanged. A last test lets kubectl read the kubeconfig, so that its form is
 * judged by a reader other than the project's own.
 */
#include "common/pkg/gencert/auth_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/base64.h"
#include "base/value.h"
#include "platform/json/json.h"
#include "platform/yaml/yaml.h"
#include "testing/fake-apiserver/pki.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::gencert {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The files only carry the PEM texts, so any PEM-shaped text serves.
std::string Pem(std::string_view type, std::string_view body) {
  // The result ends in one line feed. The joinCAs expectations count on this when they cut off
  // exactly one character.
  return "-----BEGIN " + std::string(type) + "-----\n" + std::string(body) + "\n-----END " +
         std::string(type) + "-----\n";
}

// The four PEM texts must differ from one another: joinCAs drops repeated certificates, and a
// mix-up of certificate and key would otherwise go unnoticed.
const std::string kCA = Pem("CERTIFICATE", "Y2EtY2VydGlmaWNhdGU=");
const std::string kExtraCA = Pem("CERTIFICATE", "ZXh0cmEtY2E=");
const std::string kKubecfgCrt = Pem("CERTIFICATE", "a3ViZWNmZy1jZXJ0");
const std::string kKubecfgKey = Pem("RSA PRIVATE KEY", "a3ViZWNmZy1rZXk=");
// Two addresses, so that the first, which becomes the server, can be told from the rest, which
// appear only in comment lines.
const std::vector<std::string> kMasters = {"10.0.0.1:6443", "10.0.0.2:6443"};

// The arguments of one cluster, with a way to change one of them.
struct Args {
  // The defaults describe a valid cluster. A test overrides single members and leaves the others,
  // so that a failed check has one cause.
  std::string clusterName = "prod-eu";
  std::string k8sVersion = "1.17.17";
  std::string caCrt = kCA;
  std::string kubecfgCrt = kKubecfgCrt;
  std::string kubecfgKey = kKubecfgKey;
  std::vector<std::string> masters = kMasters;
  std::vector<std::string> extraCAs = {kExtraCA};

  Result<AuthFiles> Create() const {
    return CreateAuthFiles(clusterName, k8sVersion, caCrt, kubecfgCrt, kubecfgKey, masters,
                           extraCAs);
  }
  // Changes the passed set in place, as ValidateAndUpdate does. Tests that need the earlier state
  // must copy it first.
  Updated Validate(AuthFiles& files) const {
    return files.ValidateAndUpdate(clusterName, k8sVersion, caCrt, kubecfgCrt, kubecfgKey, masters,
                                   extraCAs);
  }
};

// The set as a package holds it: plain text.
AuthFiles Plain(const AuthFiles& f) {
  // Filled by position, in the order in which AuthFiles declares its fields.
  return {f.GetBasicAuth(), f.GetKnownTokens(), f.GetAbacAuthzPolicy(), f.GetAdminClientSecret()};
}

// Gives no empty piece for a final line feed: "a\nb\n" becomes "a" and "b". The tests can
// therefore count lines directly, nine for the token file and seven for the policy.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Takes the text up to the first comma. A password is Base64 and has no comma of its own.
std::string PasswordOf(const AuthFiles& f) {
  const std::string text = f.GetBasicAuth();
  return text.substr(0, text.find(','));
}

// The admin is the sixth line of the token file, hence index 5, and a token is 32 characters long.
std::string AdminTokenOf(const AuthFiles& f) { return Lines(f.GetKnownTokens())[5].substr(0, 32); }

Value ConfigDoc(const AuthFiles& f) {
  auto doc = yaml::ReadAny(f.GetAdminClientSecret());
  // A failed parse is recorded but does not stop the test; the caller then gets a null value, on
  // which the lookups by path fail in turn.
  EXPECT_TRUE(doc.has_value()) << f.GetAdminClientSecret();
  return doc ? *doc : Value();
}

// Walks down one step per path element; on a list the element is a decimal index, so {"users",
// "1", "name"} is the name of the second user. A missing key or an index past the end gives a
// shared null value, so a comparison fails instead of crashing. The reference points into v, which
// must outlive its use.
const Value& At(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* cur = &v;
  static const Value null;
  for (std::string_view key : path) {
    if (cur->IsList()) {
      size_t i = std::stoul(std::string(key));
      if (i >= cur->AsList().size()) return null;
      cur = &cur->AsList()[i];
    } else {
      cur = cur->Find(key);
      if (cur == nullptr) return null;
    }
  }
  return *cur;
}

std::string Decoded(const Value& v) {
  auto bytes = Base64Decode(v.IsString() ? v.AsString() : "");
  // The marker contains characters that Base64 and PEM texts lack, so a failed decoding shows
  // plainly in the comparison.
  return bytes ? *bytes : "<not base64>";
}

TEST(AuthFiles, CreatedFiles) {
  const Args args;
  auto files = args.Create();
  ASSERT_TRUE(files.has_value()) << files.error().text();

  // Creation stores Base64 of every file.
  for (const std::string* field : {&files->BasicAuth, &files->KnownTokens, &files->AbacAuthzPolicy,
                                   &files->AdminClientSecret}) {
    // Plain text would fail here, since each of the four files holds characters outside the Base64
    // alphabet.
    EXPECT_TRUE(Base64Decode(*field).has_value());
  }

  // MatchesRegex requires the whole text to match, so this also rules out a second line.
  EXPECT_THAT(files->GetBasicAuth(),
              MatchesRegex("[A-Za-z0-9+/]{32},admin,admin,system:masters\n"));

  const std::string tokens = files->GetKnownTokens();
  EXPECT_TRUE(tokens.ends_with("\n"));
  const auto lines = Lines(tokens);
  ASSERT_EQ(lines.size(), 9u);
  const char* users[] = {
      ",kube,kube",
      ",kubelet,kubelet",
      ",system:controller_manager,system:controller_manager",
      ",system:dns,system:dns",
      ",system:scheduler,system:scheduler",
      ",admin,admin,system:masters",
      ",system:logging,system:logging",
      ",system:monitoring,system:monitoring",
      ",kube-proxy,kube-proxy",
  };
  // Starts with the password, so the count at the end covers it too: one password and nine tokens
  // give ten different values.
  std::set<std::string> seen = {PasswordOf(*files)};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_THAT(lines[i], MatchesRegex("[A-Za-z0-9+/]{32}.*")) << i;
    // Everything from character 32 on is compared, which fixes the token length as well as the
    // user and group columns.
    EXPECT_EQ(lines[i].substr(32), users[i]) << i;
    seen.insert(lines[i].substr(0, 32));
  }
  EXPECT_EQ(seen.size(), 10u) << "every password and token is drawn afresh";

  // The first line is compared literally, to pin the spacing. The others are compared by parsed
  // content, subject by subject.
  const auto policy = Lines(files->GetAbacAuthzPolicy());
  ASSERT_EQ(policy.size(), 7u);
  EXPECT_EQ(policy[0],
            R"({"apiVersion": "abac.authorization.kubernetes.io/v1beta1", "kind": "Policy", )"
            R"("spec": {"user":"kubelet", "namespace": "*", "resource": "*", "apiGroup": "*", )"
            R"("nonResourcePath": "*"}})");
  const char* subjects[][2] = {{"user", "kubelet"},
                               {"user", "kubecfg"},
                               {"user", "system:kube-controller-manager"},
                               {"user", "system:kube-proxy"},
                               {"user", "system:kube-scheduler"},
                               {"group", "system:serviceaccounts"},
                               {"group", "system:masters"}};
  for (size_t i = 0; i < 7; ++i) {
    // Each line must be a JSON document of its own, as the policy file is read line by line.
    auto doc = json::Read(policy[i]);
    ASSERT_TRUE(doc.has_value()) << policy[i];
    EXPECT_EQ(At(*doc, {"spec", subjects[i][0]}), Value(subjects[i][1])) << i;
    EXPECT_EQ(At(*doc, {"spec", "nonResourcePath"}), Value("*"));
  }

  const Value doc = ConfigDoc(*files);
  EXPECT_EQ(At(doc, {"clusters", "0", "name"}), Value("prod-eu"));
  EXPECT_EQ(At(doc, {"clusters", "0", "cluster", "server"}), Value("https://10.0.0.1:6443"));
  // Compared after decoding with the joined bundle, so both the CA and the extra certificate must
  // be in the one field.
  EXPECT_EQ(Decoded(At(doc, {"clusters", "0", "cluster", "certificate-authority-data"})),
            joinCAs(kCA, {kExtraCA}));
  EXPECT_EQ(At(doc, {"users", "0", "name"}), Value("prod-eu-admin-basic-auth"));
  EXPECT_EQ(At(doc, {"users", "0", "user", "username"}), Value("admin"));
  EXPECT_EQ(At(doc, {"users", "0", "user", "password"}), Value(PasswordOf(*files)));
  EXPECT_EQ(At(doc, {"users", "1", "name"}), Value("prod-eu-admin-token"));
  EXPECT_EQ(At(doc, {"users", "1", "user", "token"}), Value(AdminTokenOf(*files)));
  EXPECT_EQ(At(doc, {"users", "2", "name"}), Value("prod-eu-admin"));
  EXPECT_EQ(Decoded(At(doc, {"users", "2", "user", "client-certificate-data"})), kKubecfgCrt);
  EXPECT_EQ(Decoded(At(doc, {"users", "2", "user", "client-key-data"})), kKubecfgKey);
  EXPECT_EQ(At(doc, {"contexts", "0", "context", "user"}), Value("prod-eu-admin-token"));
  EXPECT_EQ(At(doc, {"current-context"}), Value("prod-eu"));

  // The comment lines: every master after the server line, then the
  // client download addresses.
  const auto config = Lines(files->GetAdminClientSecret());
  // Comments vanish when the YAML is parsed, so this part looks at the raw lines, relative to the
  // server line.
  auto server = std::find(config.begin(), config.end(), "    server: https://10.0.0.1:6443");
  ASSERT_NE(server, config.end());
  EXPECT_EQ(server[1], "# 10.0.0.1:6443");
  EXPECT_EQ(server[2], "# 10.0.0.2:6443");
  EXPECT_EQ(server[3], "users:");
  // Guards the subtractions below, which would wrap around on a shorter list because sizes are
  // unsigned.
  ASSERT_GE(config.size(), 4u);
  EXPECT_EQ(config[config.size() - 4], "# Client URLs:");
  // The dots of the version are escaped so that they match only dots. The host is left open in the
  // pattern.
  EXPECT_THAT(config[config.size() - 3],
              MatchesRegex("# https://[a-z.]+/kubernetes-release/release/v1\\.17\\.17/bin/linux/"
                           "amd64/kubectl"));
  EXPECT_THAT(config[config.size() - 2], HasSubstr("/release/v1.17.17/bin/darwin/amd64/kubectl"));
  EXPECT_THAT(config[config.size() - 1],
              HasSubstr("/release/v1.17.17/bin/windows/amd64/kubectl.exe"));
}

TEST(AuthFiles, GettersTakeBase64OrPlainText) {
  // One Base64 field and three plain ones in the same set: each field is told apart by itself, not
  // by the form of the others.
  AuthFiles f{Base64Encode("pw,admin,admin,system:masters\n"), "t,kube,kube\n", "", "a: b\n"};
  EXPECT_EQ(f.GetBasicAuth(), "pw,admin,admin,system:masters\n");
  EXPECT_EQ(f.GetKnownTokens(), "t,kube,kube\n");
  EXPECT_EQ(f.GetAbacAuthzPolicy(), "");
  EXPECT_EQ(f.GetAdminClientSecret(), "a: b\n");
}

TEST(AuthFiles, JoinCAs) {
  // Line feeds around the CA are trimmed, and one is not put back at the end, so the result is one
  // character shorter than kCA.
  EXPECT_EQ(joinCAs("\n" + kCA + "\n\n", {}), kCA.substr(0, kCA.size() - 1));
  // The CA stays first; an extra certificate already held, or blank, is
  // not added again.
  EXPECT_EQ(joinCAs(kCA, {kExtraCA, " " + kCA, kExtraCA + "\n", "  "}),
            kCA + kExtraCA.substr(0, kExtraCA.size() - 1));
}

TEST(AuthFiles, ACreatedSetPassesItsCheck) {
  const Args args;
  auto files = args.Create();
  ASSERT_TRUE(files.has_value());
  // Runs once with Base64 and once with plain text, since a set may arrive in either form. The
  // loop variable is a copy, so the created set stays untouched.
  for (AuthFiles set : {*files, Plain(*files)}) {
    const AuthFiles before = set;
    ::testing::internal::CaptureStdout();
    Updated u = args.Validate(set);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(u.Err.has_value());
    EXPECT_FALSE(u.Changed);
    // A passing check must not even convert plain text to Base64; the stored form stays as it was.
    EXPECT_EQ(set, before);
  }
}

// One damaged set: how it is damaged, what is printed, and which secrets
// must come out new.
struct RepairCase {
  std::string name;
  // May change the files, the cluster's arguments or both. The second stands for a cluster that
  // changed after its files were made.
  std::function<void(AuthFiles&, Args&)> damage;
  std::string printed;  // the start of the printed output; "" = nothing printed
  // The four flags say which files are to be rewritten. A case that renews the password or the
  // tokens also expects a new kubeconfig, because it repeats them.
  bool newPassword = false;
  bool newTokens = false;
  bool newPolicy = false;
  bool newConfig = false;
};

// Replaces the first occurrence only, and returns the text unchanged when there is none.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Changes the first character to another letter of the Base64 alphabet, so the token differs but
// keeps its length and still decodes.
std::string OtherToken(const std::string& token) {
  std::string t = token;
  t[0] = t[0] == 'A' ? 'B' : 'A';
  return t;
}

// The damage is done on a plain-text set, so the functions can edit lines directly. In each entry
// the flags follow in the order password, tokens, policy, kubeconfig. Cases with an empty printed
// text are differences that the check accepts.
std::vector<RepairCase> RepairCases() {
  return {
      {"PasswordNotBase64",
       [](AuthFiles& f, Args&) { f.BasicAuth = "abc,admin,admin,system:masters\n"; },
       "wrong basic auth: 'incorrect adminPassword: 'illegal base64 data", true, false, false,
       true},
      {"PasswordWithLineBreak", [](AuthFiles& f, Args&) { f.BasicAuth = "AAAA\n" + f.BasicAuth; },
       "wrong basic auth: 'incorrect adminPassword: 'illegal base64 data at input byte 4'", true,
       false, false, true},
      {"EmptyPassword", [](AuthFiles& f, Args&) { f.BasicAuth = ",admin,admin,system:masters\n"; },
       "wrong basic auth: 'incorrect adminPassword: 'empty'", true, false, false, true},
      {"PasswordFileWithoutAdmin",
       [](AuthFiles& f, Args&) { f.BasicAuth = Replace(f.BasicAuth, "admin,admin", "root,root"); },
       "wrong basic auth: 'wrong basic_auth.csv\n", true, false, false, true},
      {"PasswordFileWithASecondLine",
       [](AuthFiles& f, Args&) { f.BasicAuth += "other,other,other\n"; }, "", false, false, false,
       false},
      {"TokenFileWithoutFinalLineFeed", [](AuthFiles& f, Args&) { f.KnownTokens.pop_back(); },
       "wrong known tokens: ''\n", false, true, false, true},
      {"TokenFileWithATenthLine", [](AuthFiles& f, Args&) { f.KnownTokens += "AAAA,x,x\n"; },
       "wrong known tokens: ''\n", false, true, false, true},
      {"TokenFileWithATenthLineWithoutLineFeed",
       [](AuthFiles& f, Args&) { f.KnownTokens += "AAAA,x,x"; }, "wrong known tokens: ''\n", false,
       true, false, true},
      {"TokenFileWithAnotherUser",
       [](AuthFiles& f, Args&) {
         // The token stays valid and only the user columns differ from the template, which is
         // enough to renew the whole file.
         f.KnownTokens = Replace(f.KnownTokens, ",kube-proxy,kube-proxy", ",kube-proxy,root");
       },
       "wrong known tokens: ''\n", false, true, false, true},
      {"TokenNotBase64",
       [](AuthFiles& f, Args&) { f.KnownTokens.replace(0, 32, "not*base64*at*all"); },
       "wrong known tokens: 'incorrect token: 'illegal base64 data", false, true, false, true},
      {"OtherValidTokenForKubelet",
       [](AuthFiles& f, Args&) {
         // Only the admin's token is repeated in the kubeconfig, so another valid token for the
         // kubelet is accepted without a repair.
         const std::string line = Lines(f.KnownTokens)[1];
         f.KnownTokens = Replace(f.KnownTokens, line.substr(0, 32), OtherToken(line.substr(0, 32)));
       },
       "", false, false, false, false},
      {"OtherValidAdminToken",
       [](AuthFiles& f, Args&) {
         // Here the token file passes and the kubeconfig is the one that no longer agrees. The
         // file's token wins and the kubeconfig is rendered again with it.
         const std::string token = AdminTokenOf(f);
         f.KnownTokens = Replace(f.KnownTokens, token, OtherToken(token));
       },
       "wrong admin client secret: 'wrong token'\n", false, false, false, true},
      {"PolicyWithOneBlankLess",
       [](AuthFiles& f, Args&) {
         // The line is still the same JSON, but the policy is compared as text, so it is
         // rewritten.
         f.AbacAuthzPolicy = Replace(f.AbacAuthzPolicy, "\"kind\": ", "\"kind\":");
       },
       "wrong abac authz policy: 'wrong abac-authz-policy.jsonl'\n", false, false, true, false},
      {"EmptyConfig", [](AuthFiles& f, Args&) { f.AdminClientSecret = ""; },
       "wrong admin client secret: 'admin client secret is empty'\n", false, false, false, true},
      {"ConfigNotYaml", [](AuthFiles& f, Args&) { f.AdminClientSecret = "a: [b\n"; },
       "wrong admin client secret: 'failed to convert admin-client-secret from yaml to json: '",
       false, false, false, true},
      {"ConfigNotAKubeconfig", [](AuthFiles& f, Args&) { f.AdminClientSecret = "clusters: 42\n"; },
       "wrong admin client secret: 'failed to decode v1.Config: 'json: cannot unmarshal number",
       false, false, false, true},
      {"ConfigWithCADataNotBase64",
       [](AuthFiles& f, Args&) {
         // Puts '*', which is not Base64, in the field and moves the old value to an unknown key
         // on the next line. The document stays valid YAML, so the failure comes from decoding and
         // not from parsing.
         f.AdminClientSecret = Replace(f.AdminClientSecret, "certificate-authority-data: ",
                                       "certificate-authority-data: '*'\n    other: ");
       },
       "wrong admin client secret: 'failed to decode v1.Config: 'illegal base64 data", false, false,
       false, true},
      {"ConfigWithoutClusters",
       [](AuthFiles& f, Args&) { f.AdminClientSecret = "apiVersion: v1\nkind: Config\n"; },
       "wrong admin client secret: 'admin client secret lists no cluster'\n", false, false, false,
       true},
      {"OtherClusterName", [](AuthFiles&, Args& a) { a.clusterName = "prod-us"; },
       "wrong admin client secret: 'wrong cluster name 'prod-eu'; must be 'prod-us''\n", false,
       false, false, true},
      {"ExtraCertificateInTheDocument", [](AuthFiles&, Args& a) { a.extraCAs.clear(); },
       "wrong admin client secret: 'wrong CAs'\n", false, false, false, true},
      {"NewKubecfgCertificate",
       [](AuthFiles&, Args& a) { a.kubecfgCrt = Pem("CERTIFICATE", "bmV3"); },
       "wrong admin client secret: 'wrong certificate'\n", false, false, false, true},
      {"NewKubecfgKey", [](AuthFiles&, Args& a) { a.kubecfgKey = Pem("RSA PRIVATE KEY", "bmV3"); },
       "wrong admin client secret: 'wrong private key'\n", false, false, false, true},
      {"WrongAdminUserName",
       [](AuthFiles& f, Args&) {
         f.AdminClientSecret = Replace(f.AdminClientSecret, "username: admin", "username: root");
       },
       "wrong admin client secret: 'wrong admin ot password'\n", false, false, false, true},
      {"UnexpectedUser",
       [](AuthFiles& f, Args&) {
         f.AdminClientSecret =
             Replace(f.AdminClientSecret, "\"prod-eu-admin\"", "\"prod-eu-intruder\"");
       },
       "wrong admin client secret: 'unexpected auth info: 'prod-eu-intruder''\n", false, false,
       false, true},
      {"MissingUserEntry",
       [](AuthFiles& f, Args&) {
         std::string& c = f.AdminClientSecret;
         // Cuts from the start of the token entry to the start of the next one, so the list stays
         // well formed with two users. The check looks only at entries that are present and so
         // passes.
         size_t from = c.find("- name: \"prod-eu-admin-token\"");
         size_t to = c.find("- name: \"prod-eu-admin\"");
         c.erase(from, to - from);
       },
       "", false, false, false, false},
      {"NewFirstMaster",
       [](AuthFiles&, Args& a) {
         // The old first address moves to second place. The server must follow the first one, so
         // this alone requires a new kubeconfig.
         a.masters = {"10.0.0.9:6443", "10.0.0.1:6443"};
       },
       "wrong admin client secret: 'wrong master address 'https://10.0.0.1:6443'; must be "
       "'10.0.0.9:6443''\n",
       false, false, false, true},
      {"OtherCommentLines",
       [](AuthFiles&, Args& a) {
         // The second address appears only in comment lines, which the YAML reader drops, so the
         // outdated comment is not a reason to rewrite.
         a.masters = {"10.0.0.1:6443", "10.0.0.7:6443"};
       },
       "", false, false, false, false},
  };
}

// GoogleTest finds this function by its argument type and uses it in messages in place of a dump
// of the object's bytes.
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

// All cases share one created set, made once for the suite. The tests only copy from it, so they
// stay independent of their order.
class Repair : public ::testing::TestWithParam<RepairCase> {
 protected:
  static void SetUpTestSuite() {
    auto files = Args().Create();
    ASSERT_TRUE(files.has_value());
    // Stored as plain text, because the damage functions search and edit readable lines.
    created_ = new AuthFiles(Plain(*files));
  }
  static void TearDownTestSuite() {
    delete created_;
    // Reset so that no dangling pointer remains after the suite.
    created_ = nullptr;
  }
  static AuthFiles* created_;
};
AuthFiles* Repair::created_ = nullptr;

TEST_P(Repair, RepairsOnlyWhatFailsItsCheck) {
  const RepairCase& c = GetParam();
  const AuthFiles original = *created_;
  AuthFiles files = original;
  Args args;
  c.damage(files, args);
  // Taken after the damage and before the check. Comparing with this state shows exactly what the
  // check itself wrote.
  const AuthFiles damaged = files;

  ::testing::internal::CaptureStdout();
  Updated u = args.Validate(files);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(u.Err.has_value()) << u.Err->text();

  // The set counts as changed when at least one file was rewritten, so the expected flag follows
  // from the other four.
  const bool anything = c.newPassword || c.newTokens || c.newPolicy || c.newConfig;
  EXPECT_EQ(u.Changed, anything);
  if (c.printed.empty()) {
    EXPECT_EQ(printed, "");
  } else {
    // Only the beginning is compared, since a renewed password or token file is followed by a
    // second line about the kubeconfig, and parser messages may go on after the given text.
    EXPECT_THAT(printed, StartsWith(c.printed));
  }
  // Equality is required in both directions: an expected repair must alter the field, and every
  // other field must keep its exact bytes.
  EXPECT_EQ(files.BasicAuth != damaged.BasicAuth, c.newPassword);
  EXPECT_EQ(files.KnownTokens != damaged.KnownTokens, c.newTokens);
  EXPECT_EQ(files.AbacAuthzPolicy != damaged.AbacAuthzPolicy, c.newPolicy);
  EXPECT_EQ(files.AdminClientSecret != damaged.AdminClientSecret, c.newConfig);
  if (c.newPassword) {
    // Compared with the original and not the damaged set, since a damaged file may not hold a
    // usable password.
    EXPECT_NE(PasswordOf(files), PasswordOf(original));
  }
  if (c.newTokens) {
    EXPECT_NE(AdminTokenOf(files), AdminTokenOf(original));
  }
  if (c.newPolicy) {
    // The policy holds no secrets, so its repair must restore the very same text. The getter is
    // used because the repaired field is Base64 while the original is plain.
    EXPECT_EQ(files.GetAbacAuthzPolicy(), original.GetAbacAuthzPolicy());
  }

  // Whatever was repaired, the result is sound: it passes again unchanged,
  // and the kubeconfig repeats the password and admin token in force.
  const AuthFiles repaired = files;
  ::testing::internal::CaptureStdout();
  // A repair whose result failed its own check would rewrite the files on every run.
  Updated again = args.Validate(files);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(again.Changed);
  EXPECT_EQ(files, repaired);
  if (c.newConfig) {
    const Value doc = ConfigDoc(files);
    EXPECT_EQ(At(doc, {"users", "0", "user", "password"}), Value(PasswordOf(files)));
    EXPECT_EQ(At(doc, {"users", "1", "user", "token"}), Value(AdminTokenOf(files)));
  }
}

// The case name becomes part of the test's name, so it must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AuthFiles, Repair, ::testing::ValuesIn(RepairCases()),
                         [](const auto& info) { return info.param.name; });

TEST(AuthFiles, CertificateAuthoritiesInAnyOrder) {
  Args args;
  auto files = args.Create();
  ASSERT_TRUE(files.has_value());
  AuthFiles plain = Plain(*files);
  // The same certificate lines, shuffled: still the same bundle.
  std::vector<std::string> lines = Lines(joinCAs(kCA, {kExtraCA}));
  // Even the BEGIN and END lines change places. The check compares sorted lines and does not parse
  // certificates, so the order carries no weight.
  std::reverse(lines.begin(), lines.end());
  std::string shuffled;
  // Joined without a final line feed, as joinCAs does it. One more would add an empty line and
  // make the bundles differ.
  for (const auto& l : lines) shuffled += (shuffled.empty() ? "" : "\n") + l;
  const Value doc = ConfigDoc(plain);
  const std::string old =
      At(doc, {"clusters", "0", "cluster", "certificate-authority-data"}).AsString();
  plain.AdminClientSecret = Replace(plain.AdminClientSecret, old, Base64Encode(shuffled));
  // Makes sure that the replacement took place; otherwise the check would pass on an unaltered
  // document and prove nothing.
  ASSERT_NE(plain.GetAdminClientSecret(), files->GetAdminClientSecret());
  Updated u = args.Validate(plain);
  EXPECT_FALSE(u.Changed);
}

TEST(AuthFiles, ClusterNamesThatYamlWouldRetype) {
  // Names are quoted in the kubeconfig, so a name that reads as a number or
  // a boolean still passes its check instead of being rewritten forever.
  for (const char* name : {"1234", "true", "on", "a: b # c"}) {
    Args args;
    args.clusterName = name;
    auto files = args.Create();
    ASSERT_TRUE(files.has_value()) << name;
    // Compares with a string value, so a name read as the number 1234 or the boolean true would
    // fail here.
    EXPECT_EQ(At(ConfigDoc(*files), {"clusters", "0", "name"}), Value(name));
    AuthFiles plain = Plain(*files);
    ::testing::internal::CaptureStdout();
    Updated u = args.Validate(plain);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << name;
    // Unquoted, such a name would be a type error in the decoder or differ from the expected name,
    // and each check would report a change.
    EXPECT_FALSE(u.Changed) << name;
  }
}

// The template takes the first address by index, so an empty list fails while rendering, and
// creation returns that error instead of a kubeconfig without a server.
TEST(AuthFiles, NoMasterAddressIsATemplateFailure) {
  Args args;
  args.masters.clear();
  auto files = args.Create();
  ASSERT_FALSE(files.has_value());
  EXPECT_THAT(files.error().text(), HasSubstr("index"));
}

// kubectl reads the administrator kubeconfig and finds in it what it names.
TEST(AuthFiles, KubectlReadsTheKubeconfig) {
  testutil::TempDir dir;
  const Args args;
  auto files = args.Create();
  ASSERT_TRUE(files.has_value());
  const std::string path = dir.Write("config", files->GetAdminClientSecret());
  std::string out;
  // HOME points to the temporary directory, so no settings of the user running the test come in.
  // Without --raw kubectl would hide the certificates and secrets that are compared below.
  auto rc = fake_apiserver::RunProgram({"env", "HOME=" + dir.path(), "kubectl", "config", "view",
                                        "--raw", "-o", "json", "--kubeconfig", path},
                                       &out);
  ASSERT_TRUE(rc.has_value()) << rc.error().text();
  ASSERT_EQ(*rc, 0) << out;
  auto doc = json::Read(out);
  ASSERT_TRUE(doc.has_value()) << out;
  EXPECT_EQ(At(*doc, {"current-context"}), Value("prod-eu"));
  EXPECT_EQ(At(*doc, {"clusters", "0", "cluster", "server"}), Value("https://10.0.0.1:6443"));
  EXPECT_EQ(Decoded(At(*doc, {"clusters", "0", "cluster", "certificate-authority-data"})),
            joinCAs(kCA, {kExtraCA}));
  EXPECT_EQ(At(*doc, {"contexts", "0", "context", "user"}), Value("prod-eu-admin-token"));
  // Keyed by name, so the comparison does not depend on the order in which kubectl lists the
  // users. The pointers lead into doc, which lives to the end of the test.
  std::map<std::string, const Value*> users;
  for (const Value& u : At(*doc, {"users"}).AsList()) users[At(u, {"name"}).AsString()] = &u;
  // Checked before the lookups below, because operator[] on a missing name would insert a null
  // pointer that is then dereferenced.
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(At(*users["prod-eu-admin-basic-auth"], {"user", "password"}),
            Value(PasswordOf(*files)));
  EXPECT_EQ(At(*users["prod-eu-admin-token"], {"user", "token"}), Value(AdminTokenOf(*files)));
  EXPECT_EQ(Decoded(At(*users["prod-eu-admin"], {"user", "client-certificate-data"})), kKubecfgCrt);
  EXPECT_EQ(Decoded(At(*users["prod-eu-admin"], {"user", "client-key-data"})), kKubecfgKey);

  // The current context's user is the token user.
  rc = fake_apiserver::RunProgram(
      {"env", "HOME=" + dir.path(), "kubectl", "config", "view", "--raw", "--minify", "-o",
       "jsonpath={.users[0].user.token}", "--kubeconfig", path},
      &out);
  // With --minify kubectl keeps only what the current context refers to, so users[0] is that
  // context's user and not the first entry of the file.
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0) << out;
  EXPECT_EQ(out, AdminTokenOf(*files));
}

}  // namespace
}  // namespace nuvra::gencert
