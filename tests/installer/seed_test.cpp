/*
 * Runs SeedHubConfig against scratch folders and checks the config.json it leaves, both as raw
 * text and through storage::DecodeConfig, the reader the hub uses. The starting points are an
 * empty folder, an earlier config, broken JSON, members of the wrong type, and paths where writing
 * is blocked or a link is in the way. The tests take no result from the call, so what is on disk
 * afterwards is the evidence for success and for quiet failure alike.
 */
#include "installer/seed.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "storage/pin.h"
#include "storage/store.h"
#include "test_util.h"

namespace tolvane::installer {
namespace {

using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;

TEST(SeedHubConfig, FreshFolder) {
  ScratchDir d;
  SeedHubConfig(d.str(), 9000, "", "");
  EXPECT_EQ(ReadText(d.path() / "config.json"),
            "{\n"
            "  \"hubName\": \"Tolvane Hub (Общий сканер)\",\n"
            "  \"listenAddr\": \"0.0.0.0:9000\",\n"
            "  \"accessPin\": \"\",\n"
            "  \"adminPin\": \"\",\n"
            "  \"retentionHours\": 0,\n"
            "  \"defaultSettings\": {\n"
            "    \"protocol\": \"auto\",\n"
            "    \"source\": \"platen\",\n"
            "    \"colorMode\": \"color\",\n"
            "    \"paperSize\": \"a4\",\n"
            "    \"dpi\": 300,\n"
            "    \"brightness\": 0,\n"
            "    \"contrast\": 0,\n"
            "    \"maxPages\": 0\n"
            "  },\n"
            "  \"scanners\": null\n"
            "}");
#ifndef _WIN32
  // Equality covers all permission bits: the owner reads and writes, group and others only read.
  EXPECT_EQ(std::filesystem::status(d.path() / "config.json").permissions(), std::filesystem::perms(0644));
#endif
  // The hub's own strict reader takes it.
  auto c = storage::DecodeConfig(ReadText(d.path() / "config.json"));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // The null in the text decodes to an empty list, not to an error.
  EXPECT_TRUE(c->Scanners.empty());
}

TEST(SeedHubConfig, PINsAreStoredAsVerifiersOnly) {
  ScratchDir d;
  SeedHubConfig(d.str(), 8787, "2468", "1234");
  std::string text = ReadText(d.path() / "config.json");
  // Searching the raw text also catches a PIN that ends up in some member other than the two PIN
  // ones.
  EXPECT_EQ(text.find("2468"), std::string::npos);
  EXPECT_EQ(text.find("1234"), std::string::npos);
  auto c = storage::DecodeConfig(text);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(storage::IsPINVerifier(c->AccessPIN));
  EXPECT_TRUE(storage::IsPINVerifier(c->AdminPIN));
  EXPECT_TRUE(storage::VerifyPIN(c->AccessPIN, "2468"));
  EXPECT_TRUE(storage::VerifyPIN(c->AdminPIN, "1234"));
  // Fails if the two PIN arguments were swapped or one verifier was written to both members.
  EXPECT_FALSE(storage::VerifyPIN(c->AdminPIN, "2468"));
}

TEST(SeedHubConfig, UpdateKeepsProfilesNameRetentionAndPINs) {
  ScratchDir d;
  storage::Config old;
  old.HubName = "Office";
  old.ListenAddr = "0.0.0.0:8787";
  auto v = storage::HashPIN("1111");
  ASSERT_TRUE(v.has_value());
  // Stored already hashed, so the string comparison below shows that the verifier was carried over
  // as it was and not hashed a second time.
  old.AccessPIN = *v;
  old.RetentionHours = 48;
  model::ScannerInfo s;
  s.ID = "prof_1";
  s.Name = "Brother";
  old.Scanners.push_back(s);
  ASSERT_TRUE(storage::WriteConfigFile(d.str("config.json"), old).has_value());

  // The port argument wins over the old file (8787 becomes 9100). An empty PIN keeps the old
  // value, a non-empty one sets a new verifier.
  SeedHubConfig(d.str(), 9100, "", "5555");
  auto c = storage::DecodeConfig(ReadText(d.path() / "config.json"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->HubName, "Office");
  EXPECT_EQ(c->ListenAddr, "0.0.0.0:9100");
  EXPECT_EQ(c->AccessPIN, old.AccessPIN);  // no PIN given: the old one stays
  EXPECT_TRUE(storage::VerifyPIN(c->AdminPIN, "5555"));
  EXPECT_EQ(c->RetentionHours, 48);
  ASSERT_EQ(c->Scanners.size(), 1u);
  EXPECT_EQ(c->Scanners[0].ID, "prof_1");
  EXPECT_EQ(c->Scanners[0].Name, "Brother");
}

TEST(SeedHubConfig, InvalidJSONIsReplaced) {
  ScratchDir d;
  WriteText(d.path() / "config.json", "{ this is not json");
  SeedHubConfig(d.str(), 8787, "", "");
  auto c = storage::DecodeConfig(ReadText(d.path() / "config.json"));
  ASSERT_TRUE(c.has_value());
  // Nothing can be recovered from unparsable text, so the result equals that of a fresh folder.
  EXPECT_EQ(c->HubName, "Tolvane Hub (Общий сканер)");
  EXPECT_EQ(c->RetentionHours, 0);
  EXPECT_TRUE(c->Scanners.empty());
  EXPECT_NE(ReadText(d.path() / "config.json").find("\"scanners\": null"), std::string::npos);
}

TEST(SeedHubConfig, WrongTypedMembersAreSkippedOthersTaken) {
  ScratchDir d;
  // Members are judged one by one: 42, "high" and "nope" have the wrong type and give way to
  // defaults, while 12 and "plain" are taken. The listenAddr has the right type, yet it is still
  // rebuilt from the port argument.
  WriteText(d.path() / "config.json",
            R"({"hubName": 42, "retentionHours": 12, "adminPin": "plain", "defaultSettings": {"dpi": "high"},
                "scanners": "nope", "listenAddr": "1.2.3.4:1"})");
  SeedHubConfig(d.str(), 8787, "", "");
  auto c = storage::DecodeConfig(ReadText(d.path() / "config.json"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->HubName, "Tolvane Hub (Общий сканер)");
  EXPECT_EQ(c->RetentionHours, 12);
  EXPECT_EQ(c->AdminPIN, "plain");  // the hub turns it into a verifier when it loads
  EXPECT_EQ(c->ListenAddr, "0.0.0.0:8787");
  EXPECT_EQ(c->DefaultSettings.DPI, 300);
  EXPECT_TRUE(c->Scanners.empty());
}

#ifndef _WIN32
TEST(SeedHubConfig, ALinkInPlaceOfTheTemporaryFileIsNotFollowed) {
  ScratchDir d;
  WriteText(d.path() / "victim", "precious");
  std::filesystem::create_directories(d.path() / "data");
  // The link occupies the temporary name next to config.json. Opening that name for plain writing
  // would go through the link and overwrite victim.
  std::filesystem::create_symlink(d.path() / "victim", d.path() / "data" / "config.json.tmp");
  SeedHubConfig(d.str("data"), 8787, "", "");
  EXPECT_EQ(ReadText(d.path() / "victim"), "precious");
  EXPECT_TRUE(storage::DecodeConfig(ReadText(d.path() / "data" / "config.json")).has_value());
}
#endif

TEST(SeedHubConfig, UnwritableFolderIsSilent) {
  ScratchDir d;
  // A regular file stands where the folder should be, so nothing can be created below it. This
  // fails for root too, unlike a folder without write permission.
  WriteText(d.path() / "file", "x");
  SeedHubConfig(d.str("file"), 8787, "1", "2");  // no crash, no error
  EXPECT_EQ(ReadText(d.path() / "file"), "x");
}

}  // namespace
}  // namespace tolvane::installer
