/*
 * Checks how the hub's configuration is turned into text and back, how the data directory is
 * chosen, and how the store keeps memory and config.json in step. The codec tests work on strings
 * alone, and the directory test feeds ResolveDataDir an invented environment through DataDirFacts.
 * The store tests open a store on the fixture's folder, change it through its methods, then decode
 * the file again and compare it with what the store reports. Some write config.json before
 * opening, because the file is read at open.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/strings.h"
#include "helpers.h"
#include "storage/pin.h"
#include "storage/store.h"

namespace tolvane::storage {
namespace {

using namespace tolvane::storage::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------- codec

TEST(ConfigCodec, DefaultFileTextHasFixedOrderIndentAndNoFinalNewline) {
  Config c;
  model::ScannerInfo s;
  s.ID = "prof_x";
  s.Name = "A <b> & c";
  c.Scanners.push_back(s);
  std::string text = EncodeConfig(c);
  // The beginning is compared byte for byte, which fixes the key order, the two-space indent and
  // the default values together.
  EXPECT_THAT(text, StartsWith("{\n  \"hubName\": \"Tolvane Hub (Общий сканер)\",\n  \"listenAddr\": \"0.0.0.0:8787\",\n"
                               "  \"accessPin\": \"\",\n  \"adminPin\": \"\",\n  \"retentionHours\": 0,\n"
                               "  \"defaultSettings\": {\n    \"protocol\": \"auto\","));
  EXPECT_NE(text.back(), '\n');
  EXPECT_THAT(text, HasSubstr("\"name\": \"A \\u003cb\\u003e \\u0026 c\""));
  EXPECT_EQ(text.find('<'), std::string::npos);
  // The profiles come last.
  EXPECT_LT(text.find("\"defaultSettings\""), text.find("\"scanners\": ["));
}

TEST(ConfigCodec, NoProfilesIsAnEmptyArray) {
  EXPECT_THAT(EncodeConfig(Config{}), HasSubstr("\"scanners\": []"));
}

TEST(ConfigCodec, RoundTrip) {
  Config c;
  c.HubName = "Офис";
  c.ListenAddr = "127.0.0.1:9000";
  // The codec carries a PIN verifier as an ordinary string, so it must come back unchanged.
  c.AccessPIN = "$argon2id$v=19$m=16384,t=3,p=1$abc$def";
  c.RetentionHours = 48;
  c.DefaultSettings.DPI = 600;
  model::ScannerInfo s;
  s.IP = "10.0.0.9";
  // Decoding fills in profile defaults, so the profile gets them before encoding and both sides
  // can compare equal.
  s.EnsureDefaults();
  c.Scanners.push_back(s);
  auto back = DecodeConfig(EncodeConfig(c));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, c);
}

TEST(ConfigCodec, LenientAndDefaultedValues) {
  {
    // An empty hub name counts as not given, and the result equals a default Config.
    auto c = DecodeConfig(R"({"hubName": ""})");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(*c, Config{});
  }
  {
    auto c = DecodeConfig(R"({"defaultSettings": {"dpi": 5000, "brightness": 99}})");
    ASSERT_TRUE(c.has_value());
    // The two bad numbers are treated differently: dpi 5000 falls back to the default 300, while
    // brightness 99 is cut to the limit 50.
    EXPECT_EQ(c->DefaultSettings, (model::ScanSettings{"auto", "platen", "color", "a4", 300, 50, 0, 0}));
  }
  {
    // Null entries are dropped from the list, leaving one profile of three. The negative retention
    // is kept as it stands, with no clamping to 0.
    auto c = DecodeConfig(R"({"scanners": [null, {"id": "p1", "ip": "10.0.0.2"}, null], "retentionHours": -5})");
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->Scanners.size(), 1u);
    EXPECT_EQ(c->Scanners[0].ID, "p1");
    EXPECT_EQ(c->Scanners[0].NativePort, 54921);  // defaults applied
    EXPECT_EQ(c->RetentionHours, -5);
  }
  {
    // Null is accepted as an empty list, unlike an object in the same place, which rejects the
    // file.
    auto c = DecodeConfig(R"({"scanners": null})");
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->Scanners.empty());
  }
}

// One value of the wrong type fails the whole decode, not just its own field. In the first text
// the quoted "24" also costs the profile next to it. Number strings are not converted, and a top
// level that is not an object is refused.
TEST(ConfigCodec, RejectsWholeFile) {
  // Nesting this deep must come back as an ordinary error; a parser that recursed without a limit
  // could run out of stack.
  std::string deep(100000, '[');
  const std::vector<std::string> bad = {
      R"({"retentionHours": "24", "scanners": [{"id": "x"}]})",
      R"({"hubName": 5})",
      R"({"scanners": {"id": "x"}})",
      R"({"scanners": [{"nativePort": "54921"}]})",
      R"({"defaultSettings": {"dpi": "300"}})",
      R"({"defaultSettings": []})",
      R"({"accessPin": true})",
      R"({"hubName": "ok")",
      "[1, 2]",
      "",
      "{\"hubName\": \"x\"}\xff",  // a stray byte outside any text is still no JSON
      deep,
  };
  // Only the first 60 bytes are printed, as one of the texts is 100000 characters long.
  for (const auto& text : bad) EXPECT_FALSE(DecodeConfig(text).has_value()) << text.substr(0, 60);
}

TEST(ConfigCodec, BytesThatAreNotUTF8BecomeReplacementMarks) {
  // U+FFFD in UTF-8. Each byte that cannot be decoded gets a mark of its own, so the four
  // Windows-1251 bytes of the first case become four marks, and valid text around them survives.
  const std::string mark = "\xEF\xBF\xBD";
  struct {
    std::string text;
    std::string wantHub;
    // Empty when the case has no profile to look at.
    std::string wantLocation;
  } cases[] = {
      // "Офис" saved as Windows-1251
      {"{\"hubName\": \"\xCE\xF4\xE8\xF1\"}", mark + mark + mark + mark, ""},
      {"{\"hubName\": \"a\xff\xfe\"}", "a" + mark + mark, ""},
      // a cut-off two-byte sequence, then valid Cyrillic
      {"{\"hubName\": \"\xD0 Офис\"}", mark + " Офис", ""},
      {"{\"scanners\": [{\"id\": \"p\", \"location\": \"\xCA\xE0\xE1. 204\"}]}", kDefaultHubName,
       mark + mark + mark + ". 204"},
  };
  for (const auto& c : cases) {
    auto got = DecodeConfig(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->HubName, c.wantHub) << c.text;
    if (!c.wantLocation.empty()) {
      ASSERT_EQ(got->Scanners.size(), 1u);
      EXPECT_EQ(got->Scanners[0].Location, c.wantLocation);
    }
  }
}

// The flag tells the caller that a PIN in the file is not yet a verifier.
TEST(ConfigCodec, ReportsPlainPINs) {
  bool plain = false;
  ASSERT_TRUE(DecodeConfig(R"({"accessPin": "1234"})", &plain).has_value());
  EXPECT_TRUE(plain);
  ASSERT_TRUE(DecodeConfig(R"({"accessPin": "$argon2id$v=19$m=16384,t=3,p=1$a$b", "adminPin": ""})", &plain));
  // The flag was true from the call before, so this also shows that each decode sets it anew.
  // Neither a verifier nor an empty PIN counts as plain.
  EXPECT_FALSE(plain);
}

// ---------------------------------------------------------------- data directory

struct DirCase {
  std::string name;
  std::string exe;
  std::map<std::string, std::string> env;
  // Empty stands for a user without a home folder, which sends the rules on to the temporary
  // folder.
  std::string home;
  // The paths for which the Exists callback answers true; all others are absent.
  std::vector<std::string> existing;
  // The folder given by the user; blank means none was given.
  std::string flag;
  bool portable = false;
  bool service = false;
  // Written with forward slashes and turned into the system's separators before comparison, unless
  // a folder was given.
  std::string wantDir;
  std::string wantMode;
};

// The rows fix the precedence. A given folder beats everything, and its mode is system for a
// service, else portable if asked, else user. A service ignores the portable marks and takes
// ProgramData, then LOCALAPPDATA. Otherwise a portable name, switch or portable.mode file puts
// data beside the program, even under Program Files. After that come ProgramData for a program
// under Program Files, LOCALAPPDATA, the home folder and last the temporary folder.
TEST(ResolveDataDir, Rules) {
  const std::vector<DirCase> cases = {
      {"flag user", "/opt/x/tolvane-hub", {}, "/home/u", {}, "  /srv/data  ", false, false, "/srv/data", "user"},
      {"flag portable", "/opt/x/tolvane-hub", {}, "/home/u", {}, "/d", true, false, "/d", "portable"},
      {"flag service wins", "/opt/x/tolvane-hub", {}, "/home/u", {}, "/d", true, true, "/d", "system"},
      {"portable in name", "/tools/tolvane-hub-Portable", {}, "/home/u", {}, "", false, false, "/tools/data",
       "portable"},
      {"portable in name under program files", "/c/Program Files/Tolvane/tolvane-hub-portable.exe",
       {{"ProgramData", "/c/ProgramData"}}, "/home/u", {}, "", false, false, "/c/Program Files/Tolvane/data",
       "portable"},
      {"portable switch", "/tools/tolvane-hub", {}, "/home/u", {}, "", true, false, "/tools/data", "portable"},
      {"portable.mode file", "/tools/tolvane-hub", {}, "/home/u", {"/tools/portable.mode"}, "", false, false,
       "/tools/data", "portable"},
      {"program files", "/c/Program Files (x86)/Tolvane/tolvane-hub.exe", {{"ProgramData", "/c/ProgramData"}},
       "/home/u", {}, "", false, false, "/c/ProgramData/TolvaneHub", "system"},
      {"service ignores portable", "/tools/tolvane-hub-portable", {{"ProgramData", "/c/ProgramData"}}, "/home/u",
       {"/tools/portable.mode"}, "", true, true, "/c/ProgramData/TolvaneHub", "system"},
      {"service without ProgramData", "/tools/tolvane-hub-portable", {{"LOCALAPPDATA", "/l"}}, "/home/u", {}, "",
       false, true, "/l/TolvaneHub", "user"},
      {"other folder, local app data", "/tools/tolvane-hub", {{"ProgramData", "/c/ProgramData"}, {"LOCALAPPDATA", "/l"}},
       "/home/u", {}, "", false, false, "/l/TolvaneHub", "user"},
      {"home", "/tools/tolvane-hub", {}, "/home/u", {}, "", false, false, "/home/u/.tolvane-hub", "user"},
      {"temp", "/tools/tolvane-hub", {}, "", {}, "", false, false, "/tmp/tolvane-hub", "user"},
      // Folders under a user name in another alphabet keep every letter.
      {"cyrillic local app data", "/tools/tolvane-hub", {{"LOCALAPPDATA", "/c/Users/Иван/AppData/Local"}},
       "/home/u", {}, "", false, false, "/c/Users/Иван/AppData/Local/TolvaneHub", "user"},
      {"cyrillic portable folder", "/Программы/tolvane-hub", {}, "/home/u", {"/Программы/portable.mode"}, "",
       false, false, "/Программы/data", "portable"},
  };
  // Folders the rules join come out in the system's own separators (the
  // same text on POSIX); a -data folder is kept as given.
  auto native = [](const std::string& p) {
    // Building the path from char8_t text makes it read as UTF-8; on Windows a plain string would
    // go through the narrow code page and could damage the Cyrillic names.
    auto u = fs::path(std::u8string(p.begin(), p.end())).make_preferred().u8string();
    return std::string(u.begin(), u.end());
  };
  for (const auto& c : cases) {
    DataDirFacts f;
    f.ExecutablePath = c.exe;
    f.GetEnv = [&](const char* n) {
      auto it = c.env.find(n);
      // An unset variable reads as an empty string, so the rules cannot tell unset from empty.
      return it == c.env.end() ? std::string() : it->second;
    };
    f.HomeDir = c.home;
    f.TempDir = "/tmp";
    f.Exists = [&](const std::string& p) {
      for (const auto& e : c.existing)
        if (native(e) == p) return true;
      return false;
    };
    auto got = ResolveDataDir(c.flag, c.portable, c.service, f);
    // Blank is judged after trimming, as for the real value: "  /srv/data  " must give "/srv/data"
    // with its separators untouched.
    EXPECT_EQ(got.Dir, TrimSpace(c.flag).empty() ? native(c.wantDir) : c.wantDir) << c.name;
    EXPECT_EQ(got.Mode, c.wantMode) << c.name;
  }
}

// ---------------------------------------------------------------- store

class ConfigStore : public StoreDir {
 protected:
  fs::path CfgPath() const { return dir_ / "config.json"; }
};

TEST_F(ConfigStore, CreatesFoldersAndWritesNothingUntilAChange) {
  auto sub = dir_ / "a" / "b";
  auto s = NewStore(sub.string());
  ASSERT_TRUE(s.has_value());
  // Opening creates the missing parent folders and docs, but no configuration file.
  EXPECT_TRUE(fs::is_directory(sub / "docs"));
  EXPECT_FALSE(fs::exists(sub / "config.json"));
  EXPECT_EQ((*s)->BaseDir(), sub.string());
  EXPECT_EQ((*s)->GetConfig(), Config{});
#ifndef _WIN32
  // POSIX permission bits; Windows folders carry access lists instead.
  struct stat st {};
  ASSERT_EQ(stat((sub / "docs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif

  (*s)->RemoveScanner("nothing");
  // Removing an id that no profile has still counts as a change and saves the file, which makes it
  // a simple way to force a write.
  ASSERT_TRUE(fs::exists(sub / "config.json"));
#ifndef _WIN32
  ASSERT_EQ(stat((sub / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  // The file holds exactly what the encoder returns, with nothing added such as a final newline.
  EXPECT_EQ(ReadAll(sub / "config.json"), EncodeConfig(Config{}));
  EXPECT_EQ(ListNames(sub), (std::vector<std::string>{"config.json", "docs"}));  // no temporary files left
}

TEST_F(ConfigStore, UncreatableDirectoryFails) {
  // A regular file in the middle of the path makes creating the folder fail whatever rights the
  // test runs with.
  WriteAll(dir_ / "file", "x");
  auto s = NewStore((dir_ / "file" / "sub").string());
  ASSERT_FALSE(s.has_value());
  // The message has to name the path, so a user can see which folder is at fault.
  EXPECT_THAT(s.error().Text(), HasSubstr((dir_ / "file").string()));
}

TEST_F(ConfigStore, InvalidFileIsIgnoredAsAWholeAndOverwrittenByTheNextChange) {
  // Only retentionHours is wrong here, yet the valid hub name and profile must not be picked out
  // of the file.
  std::string bad = R"({"hubName": "Мой", "retentionHours": "24", "scanners": [{"id": "p1"}]})";
  WriteAll(CfgPath(), bad);
  auto s = Open();
  EXPECT_EQ(s->GetConfig(), Config{});
  EXPECT_EQ(ReadAll(CfgPath()), bad);  // left alone until something changes
  // A missing optional or a retention of -1 means "leave as is", so only the name changes.
  ASSERT_TRUE(s->UpdateHubSettingsFull("Новое имя", std::nullopt, std::nullopt, -1, std::nullopt));
  auto back = DecodeConfig(ReadAll(CfgPath()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->HubName, "Новое имя");
  // Memory started from the defaults, so the profile of the rejected file is gone once the store
  // saves.
  EXPECT_TRUE(back->Scanners.empty());
}

TEST_F(ConfigStore, FileInAnotherCodePageKeepsItsPINsAndProfiles) {
  // A real verifier is needed here, since the PIN is checked against it after loading.
  auto v = HashPIN("2468");
  ASSERT_TRUE(v.has_value());
  // Hub name "Офис" in Windows-1251, as a hand edit in a plain text editor saves it.
  WriteAll(CfgPath(), "{\"hubName\": \"\xCE\xF4\xE8\xF1\", \"accessPin\": \"" + *v +
                          "\", \"scanners\": [{\"id\": \"p1\", \"ip\": \"10.0.0.2\"}]}");
  auto s = Open();
  auto c = s->GetConfig();
  EXPECT_EQ(c.AccessPIN, *v);
  EXPECT_TRUE(s->VerifyPIN(c.AccessPIN, "2468"));
  // A PIN is set, so an empty entry must be refused.
  EXPECT_FALSE(s->VerifyPIN(c.AccessPIN, ""));
  ASSERT_EQ(c.Scanners.size(), 1u);
  EXPECT_EQ(c.Scanners[0].ID, "p1");
  // Four marks, one for each Windows-1251 byte; the damaged name does not cost the PIN or the
  // profile.
  EXPECT_EQ(c.HubName, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // The next save writes valid UTF-8 and keeps everything.
  s->RemoveScanner("none");
  auto back = DecodeConfig(ReadAll(CfgPath()));
  ASSERT_TRUE(back.has_value());
  // The marks are valid UTF-8 themselves, so the name stays the same from this save on.
  EXPECT_EQ(*back, s->GetConfig());
}

TEST_F(ConfigStore, HugeFileIsIgnored) {
  // The text is valid JSON with a name of 20 MiB (20 times 1048576 letters), so its size is the
  // only reason to ignore it.
  std::string big = "{\"hubName\": \"" + std::string(20u << 20, 'a') + "\"}";
  WriteAll(CfgPath(), big);
  auto s = Open();
  EXPECT_EQ(s->GetConfig().HubName, kDefaultHubName);
}

TEST_F(ConfigStore, PlainPINIsReplacedByAVerifierAtLoad) {
  WriteAll(CfgPath(), R"({"hubName": "Офис", "accessPin": "1234", "adminPin": " 99 "})");
  {
    // The first store lives in its own block and is released before the file is opened a second
    // time.
    auto s = Open();
    auto c = s->GetConfig();
    EXPECT_TRUE(IsPINVerifier(c.AccessPIN));
    EXPECT_TRUE(IsPINVerifier(c.AdminPIN));
    EXPECT_TRUE(s->VerifyPIN(c.AccessPIN, "1234"));
    EXPECT_FALSE(s->VerifyPIN(c.AccessPIN, "12345"));
    EXPECT_TRUE(s->VerifyPIN(c.AdminPIN, " 99 "));  // taken as it stands
    // A PIN from the file keeps its spaces, whereas UpdateHubSettingsFull trims the one it is
    // given.
    EXPECT_FALSE(s->VerifyPIN(c.AdminPIN, "99"));
  }
  std::string text = ReadAll(CfgPath());
  EXPECT_EQ(text.find("1234"), std::string::npos);
  EXPECT_THAT(text, HasSubstr("\"accessPin\": \"$argon2id$"));
  EXPECT_THAT(text, HasSubstr("\"hubName\": \"Офис\""));
  // The next start reads the verifier and leaves the file alone.
  auto s = Open();
  EXPECT_TRUE(s->VerifyPIN(s->GetConfig().AccessPIN, "1234"));
  // Equal bytes show that the verifier was not hashed again; a new random salt would have changed
  // the text.
  EXPECT_EQ(ReadAll(CfgPath()), text);
}

TEST_F(ConfigStore, UpdateHubSettings) {
  auto s = Open();
  // The name and the PIN are trimmed before use, so " 4321 " is later checked as "4321". Settings
  // go through the same repair as in a file: an empty protocol becomes "auto", dpi 5000 becomes
  // 300 and brightness -99 becomes -50.
  auto c = s->UpdateHubSettingsFull("  Офис 2  ", std::string(" 4321 "), std::string("admin"), 24,
                                    model::ScanSettings{"", "adf", "", "", 5000, -99, 0, 3});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->HubName, "Офис 2");
  EXPECT_TRUE(s->VerifyPIN(c->AccessPIN, "4321"));
  EXPECT_TRUE(s->VerifyPIN(c->AdminPIN, "admin"));
  EXPECT_EQ(c->RetentionHours, 24);
  EXPECT_EQ(c->DefaultSettings.Protocol, "auto");
  EXPECT_EQ(c->DefaultSettings.Source, "adf");
  EXPECT_EQ(c->DefaultSettings.DPI, 300);
  EXPECT_EQ(c->DefaultSettings.Brightness, -50);
  EXPECT_EQ(*c, s->GetConfig());
  // The returned copy, the store's memory and the file must all agree after an update.
  EXPECT_EQ(DecodeConfig(ReadAll(CfgPath())).value(), *c);

  // Nothing given, blank name, negative retention: all kept.
  auto same = s->UpdateHubSettingsFull("   ", std::nullopt, std::nullopt, -1, std::nullopt);
  ASSERT_TRUE(same.has_value());
  // The comparison covers the stored verifiers, so an update without PINs must leave them as they
  // are.
  EXPECT_EQ(*same, *c);

  // A PIN of spaces removes it; retention 0 is taken.
  auto cleared = s->UpdateHubSettingsFull("", std::string("   "), std::string(""), 0, std::nullopt);
  ASSERT_TRUE(cleared.has_value());
  // An empty PIN is stored as an empty string, not as a verifier of an empty text.
  EXPECT_EQ(cleared->AccessPIN, "");
  EXPECT_EQ(cleared->AdminPIN, "");
  EXPECT_EQ(cleared->RetentionHours, 0);
  // For the name, empty means keep; for a PIN it means remove.
  EXPECT_EQ(cleared->HubName, "Офис 2");
}

TEST_F(ConfigStore, SaveProfileNamesAndReplaces) {
  auto s = Open();
  model::ScannerInfo byIP;
  byIP.IP = "10.0.0.7";
  auto a = s->SaveProfile(byIP);
  // Without a name the profile takes its model, then "Сканер" with the address, then "Новый
  // сканер". The chosen text fills an empty model too.
  EXPECT_EQ(a.Name, "Сканер 10.0.0.7");
  EXPECT_EQ(a.Model, "Сканер 10.0.0.7");
  // The address goes into the id with its dots turned into underscores, followed by a further part
  // that the test leaves open.
  EXPECT_THAT(a.ID, StartsWith("prof_10_0_0_7_"));

  model::ScannerInfo byModel;
  byModel.Model = "MFC-L2700";
  // A name of spaces counts as missing, so the model is used.
  byModel.Name = "  ";
  auto b = s->SaveProfile(byModel);
  EXPECT_EQ(b.Name, "MFC-L2700");

  model::ScannerInfo blank;
  // A blank model is passed over in the same way and the address decides the name.
  blank.Model = "   ";
  blank.IP = "10.0.0.9";
  EXPECT_EQ(s->SaveProfile(blank).Name, "Сканер 10.0.0.9");

  auto c = s->SaveProfile(model::ScannerInfo{});
  EXPECT_EQ(c.Name, "Новый сканер");
  EXPECT_EQ(c.Model, "Новый сканер");

  a.Name = "Бухгалтерия";
  // The profile now carries the id it was given at the first save, so it replaces that entry and
  // is not appended.
  auto a2 = s->SaveProfile(a);
  EXPECT_EQ(a2.Name, "Бухгалтерия");
  auto list = s->ListScanners();
  // Five saves give four profiles, since the last one was a replacement.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Name, "Бухгалтерия");  // replaced in place
  EXPECT_EQ(list[1].ID, b.ID);
  EXPECT_EQ(list[3].ID, c.ID);
  // The file keeps the same order as the list in memory.
  EXPECT_EQ(DecodeConfig(ReadAll(CfgPath())).value().Scanners, list);

  // Copies: changing one does not change the store.
  list[0].Name = "x";
  EXPECT_EQ(s->GetScanner(a.ID)->Name, "Бухгалтерия");
  EXPECT_FALSE(s->GetScanner("nope").has_value());
}

// A probe refreshes what the device reports about itself (model, abilities, status) but leaves
// alone what a person chose: name, icon, location, default resolution, source and protocol.
TEST_F(ConfigStore, UpsertKeepsTheUsersChoices) {
  auto s = Open();
  model::ScannerInfo user;
  user.IP = "10.0.0.5";
  user.Name = "Приёмная";
  user.Icon = "mfp";
  user.Location = "1 этаж";
  user.DefaultDPI = 600;
  user.DefaultSource = "adf";
  user.PreferredProtocol = "escl";
  user.Model = "Old";
  user.WSDScanURL = "http://10.0.0.5/old";
  auto stored = s->SaveProfile(user);

  model::ScannerInfo probe;
  // The id differs on purpose, so only the shared address can match the probe to the stored
  // profile.
  probe.ID = "prof_other";
  probe.IP = "10.0.0.5";
  probe.Name = "Brother";
  probe.Model = "MFC";
  probe.WSDScanURL = "   ";
  probe.HasESCL = true;
  probe.SupportsADF = true;
  probe.StatusText = "Готов";
  probe.Online = true;
  probe.LastCheckedUnix = 1767000000;
  probe.SupportedDPIs = {300, 600};
  s->UpsertScanner(probe);

  auto list = s->ListScanners();
  ASSERT_EQ(list.size(), 1u);
  const auto& m = list[0];
  // The stored id wins over the probe's, so references to the profile stay valid.
  EXPECT_EQ(m.ID, stored.ID);
  EXPECT_EQ(m.Name, "Приёмная");
  EXPECT_EQ(m.Icon, "mfp");
  EXPECT_EQ(m.Location, "1 этаж");
  EXPECT_EQ(m.DefaultDPI, 600);
  EXPECT_EQ(m.DefaultSource, "adf");
  EXPECT_EQ(m.PreferredProtocol, "escl");
  // The model counts as device data and is overwritten, unlike the name.
  EXPECT_EQ(m.Model, "MFC");
  EXPECT_EQ(m.WSDScanURL, "http://10.0.0.5/old");  // blank new URL keeps the old one
  EXPECT_TRUE(m.HasESCL);
  EXPECT_TRUE(m.SupportsADF);
  EXPECT_EQ(m.StatusText, "Готов");
  EXPECT_TRUE(m.Online);
  EXPECT_EQ(m.LastCheckedUnix, 1767000000);
  EXPECT_EQ(m.SupportedDPIs, (std::vector<int64_t>{300, 600}));
  EXPECT_EQ(DecodeConfig(ReadAll(CfgPath())).value().Scanners, list);
}

TEST_F(ConfigStore, UpsertWIAMatchesOnlyByIdOrDeviceId) {
  auto s = Open();
  model::ScannerInfo net;
  net.IP = "10.0.0.5";
  net.Name = "Сеть";
  s->SaveProfile(net);

  model::ScannerInfo wia;
  wia.HasWIA = true;
  // The same address as the network profile. For a WIA device that is no match, so a second
  // profile must appear.
  wia.IP = "10.0.0.5";
  wia.WIADeviceID = "{DEV-1}\\0001";
  wia.Name = "USB";
  s->UpsertScanner(wia);
  auto list = s->ListScanners();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Name, "USB");
  // The probe gave no icon, so a new WIA profile gets "usb".
  EXPECT_EQ(list[1].Icon, "usb");

  list[1].Name = "Мой USB";
  s->SaveProfile(list[1]);
  model::ScannerInfo again;
  // A different id and no address leave the device id as the only way to find the profile.
  again.ID = "wia_other";
  again.HasWIA = true;
  again.WIADeviceID = "{DEV-1}\\0001";
  again.StatusText = "Подключён";
  s->UpsertScanner(again);
  list = s->ListScanners();
  ASSERT_EQ(list.size(), 2u);
  // The name given by the user survives the probe, while the status next to it is updated.
  EXPECT_EQ(list[1].Name, "Мой USB");
  EXPECT_EQ(list[1].StatusText, "Подключён");
  EXPECT_EQ(list[0].Name, "Сеть");
}

TEST_F(ConfigStore, UpsertFillsEmptyNameAndAppendsUnknown) {
  auto s = Open();
  model::ScannerInfo p;
  // The first upsert stores a profile without a name. The second has the same id and brings one,
  // which is taken because there is no user's choice to protect.
  p.ID = "prof_a";
  s->UpsertScanner(p);
  p.Name = "Новое";
  s->UpsertScanner(p);
  model::ScannerInfo other;
  // No id and an unknown address match nothing, so this profile is appended.
  other.IP = "10.0.0.8";
  s->UpsertScanner(other);
  auto list = s->ListScanners();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "Новое");
  EXPECT_EQ(list[1].IP, "10.0.0.8");
}

TEST_F(ConfigStore, RemoveScannerKeepsOrderAndReloads) {
  auto s = Open();
  // The second "a" updates the first and is not added, so four upserts leave three profiles: a, b,
  // c.
  for (const char* id : {"a", "b", "a", "c"}) {
    model::ScannerInfo p;
    p.ID = id;
    p.Name = id;
    // SaveProfile replaces by id; append duplicates through the file instead.
    s->UpsertScanner(p);
  }
  EXPECT_EQ(s->ListScanners().size(), 3u);
  s->RemoveScanner("b");
  std::string before = ReadAll(CfgPath());
  s->RemoveScanner("zzz");
  // The save triggered by an unknown id writes the same bytes again.
  EXPECT_EQ(ReadAll(CfgPath()), before);
  auto reopened = Open();
  auto list = reopened->ListScanners();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "a");
  EXPECT_EQ(list[1].ID, "c");
}

TEST_F(ConfigStore, RemoveScannerRemovesEveryProfileWithTheId) {
  // Duplicate ids get in through the file, since decoding keeps both entries.
  WriteAll(CfgPath(), R"({"scanners": [{"id": "a"}, {"id": "b"}, {"id": "a"}]})");
  auto s = Open();
  ASSERT_EQ(s->ListScanners().size(), 3u);
  s->RemoveScanner("a");
  auto list = s->ListScanners();
  // Both entries "a" go in one call, not just the first one found.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "b");
}

TEST_F(ConfigStore, UnwritableFileKeepsChangesInMemory) {
  auto s = Open();
  // A folder where the file should be makes every write fail.
  fs::create_directories(CfgPath() / "blocked");
  // The update reports success although nothing reached the disk, and the new values stay in force
  // in memory.
  auto c = s->UpdateHubSettingsFull("В памяти", std::nullopt, std::nullopt, 5, std::nullopt);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(s->GetConfig().HubName, "В памяти");
  EXPECT_TRUE(fs::is_directory(CfgPath()));
  // The failed write must also leave no temporary file behind.
  EXPECT_EQ(ListNames(dir_), (std::vector<std::string>{"config.json", "docs"}));
}

}  // namespace
}  // namespace tolvane::storage
