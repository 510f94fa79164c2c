/*
 * Checks how installer and uninstaller choices are read from two sources, a command line and a
 * JSON body, before anything is installed. Command-line parsing starts from a set of defaults and
 * changes only what the arguments name, so tests compare results with that same set. JSON decoding
 * starts from an empty options value instead, and reports a malformed body as an error. Ports pass
 * through two stages: parsing may let an out-of-range number through, and EffectivePort later
 * turns it into 8787.
 */
#include "installer/options.h"

#include <gtest/gtest.h>

namespace tolvane::installer {
namespace {

// The PINs stay empty here, which the JSON member-order test relies on. The four switches are true
// so that a --no-... argument has something to turn off.
InstallOptions defaults() {
  InstallOptions o;
  o.InstallDir = "C:\\Program Files\\Tolvane Hub";
  o.DataDir = "C:\\ProgramData\\TolvaneHub";
  o.Port = 8787;
  o.InstallService = o.AddFirewall = o.DesktopShortcut = o.LaunchAfter = true;
  return o;
}

// The file name contains "installer" but not "uninstall", so it must not select uninstall mode.
TEST(CommandLine, NoArgumentsIsTheInstallWizardWithDefaults) {
  auto cl = ParseCommandLine({}, "C:\\Downloads\\tolvane-installer.exe", defaults());
  EXPECT_FALSE(cl.Silent);
  EXPECT_FALSE(cl.Uninstall);
  EXPECT_FALSE(cl.PurgeData);
  EXPECT_EQ(cl.Opts, defaults());
}

TEST(CommandLine, SilentAndUninstallSpellings) {
  // Both prefixes and mixed case are covered, since option names match regardless of case.
  for (const char* s : {"-s", "/s", "/qn", "/quiet", "--silent", "--SILENT", "/QN"}) {
    auto cl = ParseCommandLine({s}, "setup.exe", defaults());
    EXPECT_TRUE(cl.Silent) << s;
    EXPECT_FALSE(cl.Uninstall) << s;
  }
  // The short form works only with a slash: "/u" is accepted here, while "-u" is among the ignored
  // near misses below.
  for (const char* s : {"/u", "-uninstall", "--uninstall", "/U", "--Uninstall"}) {
    auto cl = ParseCommandLine({s}, "setup.exe", defaults());
    EXPECT_TRUE(cl.Uninstall) << s;
    EXPECT_FALSE(cl.Silent) << s;
  }
  // Near misses are ignored.
  auto cl = ParseCommandLine({"--silentx", "-u", "uninstall", "/quietly"}, "setup.exe", defaults());
  EXPECT_FALSE(cl.Silent);
  EXPECT_FALSE(cl.Uninstall);
}

TEST(CommandLine, UninstallModeFromTheProgramFileName) {
  struct Case {
    const char* path;
    bool uninstall;
  } cases[] = {
      {"C:\\Program Files\\Tolvane Hub\\tolvane-hub-uninstall.exe", true},
      {"D:\\x\\Tolvane-Hub-UNINSTALL.exe", true},
      {"/opt/tolvane-hub/tolvane-hub-uninstall", true},
      {"C:\\uninstall\\setup.exe", false},  // only the file name counts
      {"/tmp/uninstaller-dir/tolvane-installer", false},
      {"tolvane-installer.exe", false},
  };
  for (auto& c : cases) EXPECT_EQ(ParseCommandLine({}, c.path, defaults()).Uninstall, c.uninstall) << c.path;
}

// Only the option name ignores case. Values keep their case, inner spaces and quotes, so "AbC" and
// "12 34" must come back unchanged.
TEST(CommandLine, ValuesAreTakenAsGiven) {
  auto cl = ParseCommandLine({"--INSTALL-DIR", "D:\\Bob's Apps\\Hub", "--data-dir", "E:\\Data", "--pin", "12 34",
                              "--admin-pin", "AbC", "--port", "9000"},
                             "setup.exe", defaults());
  EXPECT_EQ(cl.Opts.InstallDir, "D:\\Bob's Apps\\Hub");
  EXPECT_EQ(cl.Opts.DataDir, "E:\\Data");
  EXPECT_EQ(cl.Opts.AccessPIN, "12 34");
  EXPECT_EQ(cl.Opts.AdminPIN, "AbC");
  EXPECT_EQ(cl.Opts.Port, 9000);
}

// A port must be a whole positive number that fits an int, otherwise the default stays: "12x" has
// trailing text and 99999999999 overflows. There is no upper limit of 65535 at this stage, so
// 70000 is kept.
TEST(CommandLine, PortValues) {
  struct Case {
    std::vector<std::string> args;
    int port;
  } cases[] = {
      {{"--port", "0"}, 8787},     {{"--port", "abc"}, 8787},   {{"--port", "-5"}, 8787},
      {{"--port", "12x"}, 8787},   {{"--port"}, 8787},          {{"--port", "70000"}, 70000},
      {{"--port", "+9001"}, 9001}, {{"--port", "99999999999"}, 8787},
  };
  // The last argument labels a failure; for the lone "--port" case that is the option itself.
  for (auto& c : cases) EXPECT_EQ(ParseCommandLine(c.args, "setup.exe", defaults()).Opts.Port, c.port) << c.args.back();
  // A bad value is skipped together with its option, not read as an option.
  auto cl = ParseCommandLine({"--port", "--silent"}, "setup.exe", defaults());
  EXPECT_FALSE(cl.Silent);
  EXPECT_EQ(cl.Opts.Port, 8787);
}

// A trailing option with no value must neither read past the end of the arguments nor undo the
// "--silent" before it.
TEST(CommandLine, OptionNeedingAValueStandingLastIsIgnored) {
  for (const char* o : {"--install-dir", "--data-dir", "--pin", "--admin-pin"}) {
    auto cl = ParseCommandLine({"--silent", o}, "setup.exe", defaults());
    EXPECT_TRUE(cl.Silent);
    EXPECT_EQ(cl.Opts, defaults()) << o;
  }
  // The value is the next argument whatever it looks like.
  auto cl = ParseCommandLine({"--pin", "--silent"}, "setup.exe", defaults());
  // "--pin" consumes "--silent" as its value, so the silent switch is never seen.
  EXPECT_EQ(cl.Opts.AccessPIN, "--silent");
  EXPECT_FALSE(cl.Silent);
}

// The unknown option and the stray "x" after it are skipped without an error and without
// disturbing the switches before them.
TEST(CommandLine, ChoicesAndPurge) {
  auto cl = ParseCommandLine({"--no-service", "--no-firewall", "--no-desktop", "--no-launch", "--silent",
                              "--uninstall", "--purge-data", "--unknown", "x"},
                             "setup.exe", defaults());
  EXPECT_FALSE(cl.Opts.InstallService);
  EXPECT_FALSE(cl.Opts.AddFirewall);
  EXPECT_FALSE(cl.Opts.DesktopShortcut);
  EXPECT_FALSE(cl.Opts.LaunchAfter);
  EXPECT_TRUE(cl.Silent);
  EXPECT_TRUE(cl.Uninstall);
  EXPECT_TRUE(cl.PurgeData);
}

// No defaults are passed in, so an empty folder means "not given". PerformUninstall depends on
// that to look up the registered folder first and the default one second.
TEST(CommandLine, SilentUninstallLeavesFoldersNotGivenEmpty) {
  auto u = SilentUninstallOptions({"--silent"}, "C:\\Hub\\tolvane-hub-uninstall.exe");
  EXPECT_EQ(u, UninstallOptions{});
  u = SilentUninstallOptions({"--uninstall", "--silent", "--data-dir", "E:\\D", "--purge-data"}, "setup.exe");
  EXPECT_EQ(u, (UninstallOptions{"", "E:\\D", true}));
}

TEST(DecodeInstallOptions, FullBodyAndMissingMembers) {
  auto o = DecodeInstallOptions(
      R"({"installDir":"D:\\Hub","dataDir":"E:\\D","port":9000,"accessPin":"1","adminPin":"2",)"
      R"("installService":true,"addFirewall":false,"desktopShortcut":true,"launchAfter":true,"other":[1]})");
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  EXPECT_EQ(o->InstallDir, "D:\\Hub");
  EXPECT_EQ(o->DataDir, "E:\\D");
  EXPECT_EQ(o->Port, 9000);
  EXPECT_EQ(o->AccessPIN, "1");
  EXPECT_EQ(o->AdminPIN, "2");
  EXPECT_TRUE(o->InstallService);
  EXPECT_FALSE(o->AddFirewall);
  EXPECT_TRUE(o->DesktopShortcut);
  EXPECT_TRUE(o->LaunchAfter);

  auto empty = DecodeInstallOptions("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, InstallOptions{});  // missing members stay empty or no
  // An explicit null counts as a missing member, not as a wrong type.
  auto nul = DecodeInstallOptions(R"({"installDir":null,"port":null})");
  ASSERT_TRUE(nul.has_value());
  EXPECT_EQ(*nul, InstallOptions{});
}

// Values are not converted: a quoted number, a fraction, a number too large for the port or a
// non-object body fails the whole decode.
TEST(DecodeInstallOptions, BadBodiesAreErrors) {
  for (const char* body : {R"({"port": "x"})", R"({"port": 1.5})", R"({"installService": "yes"})",
                           R"({"installDir": 5})", "", "not json", "[1,2]", "\"text\"", R"({"port": 99999999999})"}) {
    auto o = DecodeInstallOptions(body);
    ASSERT_FALSE(o.has_value()) << body;
    EXPECT_FALSE(o.error().Text().empty());
  }
  // The message has to name the offending member so the user can tell which value was refused.
  EXPECT_NE(DecodeInstallOptions(R"({"port": "x"})").error().Text().find("port"), std::string::npos);
}

TEST(DecodeUninstallOptions, BodyAndErrors) {
  auto o = DecodeUninstallOptions(R"({"purgeData":true,"installDir":"D:\\H"})");
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->PurgeData);
  EXPECT_EQ(o->InstallDir, "D:\\H");
  // A string in place of the boolean is an error, so purging is never inferred from a value of the
  // wrong type.
  EXPECT_FALSE(DecodeUninstallOptions(R"({"purgeData":"yes"})").has_value());
  EXPECT_FALSE(DecodeUninstallOptions("garbage").has_value());
}

// The result is a plain bool with no error channel, so an unreadable body has to mean "do not
// launch".
TEST(DecodeFinishLaunch, OnlyTrueLaunches) {
  EXPECT_TRUE(DecodeFinishLaunch(R"({"launch":true})"));
  for (const char* b : {R"({"launch":false})", "{}", "", "x", R"({"launch":"true"})", "[true]"}) {
    EXPECT_FALSE(DecodeFinishLaunch(b)) << b;
  }
}

// Compares the dumped text rather than parsed members, so a change of order, a renamed member or a
// dropped empty PIN fails.
TEST(InstallOptionsJSON, MemberOrder) {
  auto o = defaults();
  EXPECT_EQ(InstallOptionsJSON(o).dump(),
            R"({"installDir":"C:\\Program Files\\Tolvane Hub","dataDir":"C:\\ProgramData\\TolvaneHub","port":8787,)"
            R"("accessPin":"","adminPin":"","installService":true,"addFirewall":true,"desktopShortcut":true,)"
            R"("launchAfter":true})");
}

// Accepted ports run from 1 to 65535, both ends included. The 70000 that ParseCommandLine lets
// through ends up as 8787 here.
TEST(EffectivePort, OutsideRangeIsTheDefault) {
  EXPECT_EQ(EffectivePort(0), 8787);
  EXPECT_EQ(EffectivePort(-1), 8787);
  EXPECT_EQ(EffectivePort(70000), 8787);
  EXPECT_EQ(EffectivePort(65535), 65535);
  EXPECT_EQ(EffectivePort(1), 1);
}

}  // namespace
}  // namespace tolvane::installer
