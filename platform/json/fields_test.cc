/*
 * Checks the Fields reader through a sample record, comparing the values read and the exact
 * wording of errors. ReadRecord is the shared path: it sets one Fields over a document, fills a
 * Record member by member and lets Finish choose between the record and the first error. A table
 * of good and faulty documents drives it, while a second test uses Fields directly to check letter
 * case in keys and in messages.
 */
#include "platform/json/fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nuvra::json {
namespace {

// Member order matters: ReadRecord fills this by position, as name, boot, lun.
struct Disk {
  std::string Name;
  bool Boot = false;
  int32_t Lun = 0;
};

struct Record {
  std::string Name;
  int64_t Size = 0;
  // Kept as text, since IntText takes both 7 and "7" and gives the digits as a string.
  std::string ID;
  double Ratio = 0;
  std::vector<Disk> Disks;
  std::vector<std::string> Users;
  std::map<std::string, std::string> Labels;
  std::string Zone;
};

// The order of the calls decides which error is reported when several members are wrong, because
// the first one recorded is kept. Readers made by Objects and Object share that error, so the one
// Finish at the end covers them too.
Result<Record> ReadRecord(const nlohmann::json& j) {
  Fields f(j, "Record");
  Record r;
  r.Name = f.Text("name");
  r.Size = f.Int64Text("size");
  r.ID = f.IntText("id");
  r.Ratio = f.Number("ratio");
  for (const Fields& d : f.Objects("disks")) {
    // A braced list is evaluated from left to right, so name is checked before boot and boot
    // before lun.
    r.Disks.push_back({d.Text("name"), d.Bool("boot"), d.Int32("lun")});
  }
  r.Users = f.Texts("users");
  r.Labels = f.TextMap("labels");
  r.Zone = f.Object("placement").Text("zone");
  return f.Finish(std::move(r));
}

TEST(Fields, ReadsEveryKindAndNamesTheFirstWrongField) {
  struct Case {
    std::string name;
    std::string doc;
    std::string wantError;  // empty: read
  };
  // The first case must stay first, as its document is read again below. A wrong type is reported
  // by its kind, while a number of the right kind that does not fit is quoted: 4294967296 is 2^32,
  // above the int32 maximum of 2147483647.
  const std::vector<Case> cases = {
      {"all right",
       R"({"name":"a","size":"12","id":7,"ratio":0.5,"disks":[{"name":"d","boot":true,"lun":3},null],
           "users":["u",null],"labels":{"k":"v","n":null},"placement":{"zone":"z"},"other":[1]})",
       ""},
      {"absent and null are zero", R"({"name":null,"disks":null,"placement":null})", ""},
      {"null document", "null", ""},
      {"document of another kind", "[1]",
       "json: cannot unmarshal array into a value of type Record"},
      {"text as number", R"({"name":1})",
       "json: cannot unmarshal number into field name of type string"},
      {"bool as text", R"({"disks":[{"boot":"yes"}]})",
       "json: cannot unmarshal string into field disks.boot of type bool"},
      {"int32 out of range", R"({"disks":[{"lun":4294967296}]})",
       "json: cannot unmarshal number 4294967296 into field disks.lun of type int32"},
      {"fraction for an integer", R"({"disks":[{"lun":1.5}]})",
       "json: cannot unmarshal number 1.5 into field disks.lun of type int32"},
      {"unsigned past int64", R"({"size":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field size of type int64"},
      {"decimal text past int64", R"({"size":"99999999999999999999"})",
       R"(json: cannot unmarshal string "99999999999999999999" into field size of type int64)"},
      {"id not decimal", R"({"id":"12a"})",
       R"(json: cannot unmarshal string "12a" into field id of type int64)"},
      {"list item of another kind", R"({"disks":["d"]})",
       "json: cannot unmarshal string into field disks of type object"},
      {"list as object", R"({"disks":{"name":"d"}})",
       "json: cannot unmarshal object into field disks of type list"},
      {"text list item", R"({"users":[1]})",
       "json: cannot unmarshal number into field users of type string"},
      {"map value", R"({"labels":{"k":false}})",
       "json: cannot unmarshal bool into field labels.k of type string"},
      {"nested object of another kind", R"({"placement":"z"})",
       "json: cannot unmarshal string into field placement of type object"},
      {"number as text", R"({"ratio":"0.5"})",
       "json: cannot unmarshal string into field ratio of type float64"},
      {"first of two wrong fields", R"({"name":true,"ratio":"x"})",
       "json: cannot unmarshal bool into field name of type string"},
  };
  for (const auto& c : cases) {
    auto r = ReadRecord(nlohmann::json::parse(c.doc));
    if (c.wantError.empty()) {
      // GoogleTest evaluates the streamed text only on failure, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    // Ends the test if a value came back, since error() below needs a failed result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.wantError) << c.name;
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalid)) << c.name;
  }

  auto all = ReadRecord(nlohmann::json::parse(cases[0].doc));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Size, 12);
  EXPECT_EQ(all->ID, "7");
  ASSERT_EQ(all->Disks.size(), 2u);
  EXPECT_TRUE(all->Disks[0].Boot);
  EXPECT_EQ(all->Disks[0].Lun, 3);
  // A null in a list of texts keeps its place as "", while a null label, checked next, is left
  // out.
  EXPECT_EQ(all->Users, (std::vector<std::string>{"u", ""}));
  EXPECT_EQ(all->Labels, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(all->Zone, "z");
}

TEST(Fields, AnyCaseMatchesPreferringTheExactKey) {
  const auto j = nlohmann::json::parse(R"({"VMID":"a","vmId":"b","Name":"n"})");
  Fields f(j, "Compute", {.AnyCase = true});
  // VMID matches too when case is ignored and sorts first, so "b" shows that the exact spelling
  // wins.
  EXPECT_EQ(f.Text("vmId"), "b");
  EXPECT_EQ(f.Text("name"), "n");
  Fields exact(j);
  EXPECT_EQ(exact.Text("name"), "");

  // A wrong field is named as the document spells it.
  const auto d = nlohmann::json::parse(R"({"Disks":[{"Boot":"x"}]})");
  Fields g(d, "Record", {.AnyCase = true});
  for (const Fields& disk : g.Objects("disks")) (void)disk.Bool("boot");
  EXPECT_EQ(g.status().error().text(),
            "json: cannot unmarshal string into field Disks.Boot of type bool");
}

}  // namespace
}  // namespace nuvra::json
