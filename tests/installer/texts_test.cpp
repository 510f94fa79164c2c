/*
 * Pins down the strings and argument lists the installer prepares for Windows: service command
 * line, uninstall values, PowerShell scripts, netsh and icacls arguments, and the cleanup command.
 * None of these commands is started here; the tests compare text only. Argument lists are compared
 * whole, because order matters to the tools that read them, while the long shortcut scripts are
 * searched for key fragments. The quoting and encoding helpers are tested by themselves before the
 * scripts that need quoted paths.
 */
#include "installer/texts.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tolvane::installer {
namespace {

TEST(ServiceCommandLine, QuotesPartsWithSpaces) {
  // Only the part with spaces gets quotes; the data folder without spaces stays bare.
  EXPECT_EQ(ServiceCommandLine("C:\\Program Files\\Tolvane Hub\\tolvane-hub.exe", "C:\\ProgramData\\TolvaneHub", 8787),
            "\"C:\\Program Files\\Tolvane Hub\\tolvane-hub.exe\" -service -data C:\\ProgramData\\TolvaneHub -listen "
            "0.0.0.0:8787");
  EXPECT_EQ(ServiceCommandLine("C:\\Hub\\tolvane-hub.exe", "D:\\My Data\\", 9000),
            "C:\\Hub\\tolvane-hub.exe -service -data \"D:\\My Data\\\\\" -listen 0.0.0.0:9000");
  // The list form holds raw parts without quotes; quoting belongs to the joined command line.
  EXPECT_EQ(ServiceArgs("X", 1), (std::vector<std::string>{"-service", "-data", "X", "-listen", "0.0.0.0:1"}));
}

TEST(UninstallEntry, ValuesInOrder) {
  // The size goes in as bytes and comes out in KB: 7340032 / 1024 = 7168, plus 512 gives 7680. The
  // version loses its leading v.
  auto v = UninstallEntryValues("C:\\H\\tolvane-hub.exe", "C:\\H\\tolvane-hub-uninstall.exe", 7340032, "C:\\H",
                                "C:\\ProgramData\\TolvaneHub", "v1.3.4");
  std::vector<RegValue> want{
      {"DisplayName", std::string("Tolvane Hub (Общая очередь сканирования)")},
      {"DisplayVersion", std::string("1.3.4")},
      {"Publisher", std::string("Tolvane Hub")},
      {"InstallLocation", std::string("C:\\H")},
      {"TolvaneDataDir", std::string("C:\\ProgramData\\TolvaneHub")},
      {"DisplayIcon", std::string("C:\\H\\tolvane-hub.exe,0")},
      {"UninstallString", std::string("\"C:\\H\\tolvane-hub-uninstall.exe\" --uninstall")},
      {"QuietUninstallString", std::string("\"C:\\H\\tolvane-hub-uninstall.exe\" --uninstall --silent")},
      {"EstimatedSize", uint32_t{7680}},
      {"NoModify", uint32_t{1}},
      {"NoRepair", uint32_t{1}},
  };
  // Vector equality checks order, names and value types together, so a number stored as text would
  // fail.
  EXPECT_EQ(v, want);
}

TEST(UninstallEntry, SizeAndVersion) {
  EXPECT_EQ(EstimatedSizeKB(7340032), 7680u);
  // A constant 512 KB is added to the file size in whole KB, rounded down: 0 and 1023 bytes both
  // give 512, and 1024 bytes give 513.
  EXPECT_EQ(EstimatedSizeKB(0), 512u);
  EXPECT_EQ(EstimatedSizeKB(1023), 512u);
  EXPECT_EQ(EstimatedSizeKB(1024), 513u);
  EXPECT_EQ(DisplayVersionOf("v1.3.4"), "1.3.4");
  // A version without the v passes through unchanged.
  EXPECT_EQ(DisplayVersionOf("1.3.4"), "1.3.4");
}

TEST(PowerShell, QuoteDoublesSingleQuotes) {
  // Inside a single-quoted PowerShell literal two quotes stand for one, so doubling is the only
  // escape needed.
  EXPECT_EQ(PSQuote("D:\\Bob's Apps"), "'D:\\Bob''s Apps'");
  EXPECT_EQ(PSQuote(""), "''");
  // Each of the two quotes becomes two, and the enclosing pair brings the total to six.
  EXPECT_EQ(PSQuote("''"), "''''''");
  EXPECT_EQ(PSQuote("$env:x; `n"), "'$env:x; `n'");  // nothing expands in a single-quoted literal
}

// PowerShell expects -EncodedCommand as Base64 over UTF-16 with the low byte first. For example
// "A" becomes the bytes 41 00 and then QQA=, and U+042F becomes 2F 04 and then LwQ=. Encoding the
// UTF-8 bytes directly would give a script PowerShell cannot read.
TEST(PowerShell, EncodedCommandIsBase64OfUTF16LE) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"A", "QQA="},
      {"Hi", "SABpAA=="},
      {"Я", "LwQ="},
      {"\xF0\x9F\x98\x80", "PdgA3g=="},  // outside the basic plane: a surrogate pair
      {"$x = 'D:\\Bob''s'", "JAB4ACAAPQAgACcARAA6AFwAQgBvAGIAJwAnAHMAJwA="},
  };
  for (auto& c : cases) EXPECT_EQ(EncodePowerShellUTF16LE(c.in), c.out) << c.in;
  auto args = PowerShellArgs("QQA=");
  // The encoded script comes last, directly after -EncodedCommand, which takes the next argument
  // as its value.
  EXPECT_EQ(args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                            "-WindowStyle", "Hidden", "-EncodedCommand", "QQA="}));
}

int count(const std::string& s, const std::string& what) {
  int n = 0;
  // The search resumes one character after each match start, so overlapping matches count too:
  // "''" is found twice in "'''".
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

TEST(ShortcutScript, WithAndWithoutDesktop) {
  const std::string dir = "C:\\Program Files\\Tolvane Hub";
  auto with = BuildAllUsersShortcutsPS(dir, dir + "\\tolvane-hub.exe", dir + "\\tolvane-hub-uninstall.exe", true);
  auto without = BuildAllUsersShortcutsPS(dir, dir + "\\tolvane-hub.exe", dir + "\\tolvane-hub-uninstall.exe", false);
  // Both variants must share the start menu part; only the desktop shortcut depends on the flag.
  for (auto* s : {&with, &without}) {
    // With Stop, an error ends the script at once, so a later output line cannot report a shortcut
    // whose creation failed before it.
    EXPECT_TRUE(HasPrefix(*s, "$ErrorActionPreference = 'Stop'\n"));
    EXPECT_NE(s->find("New-Object -ComObject WScript.Shell"), std::string::npos);
    EXPECT_NE(s->find("GetFolderPath('CommonPrograms')"), std::string::npos);
    EXPECT_NE(s->find("'Microsoft\\Windows\\Start Menu\\Programs'"), std::string::npos);
    EXPECT_NE(s->find("$hubExe = 'C:\\Program Files\\Tolvane Hub\\tolvane-hub.exe'\n"), std::string::npos);
    EXPECT_NE(s->find("$uninstExe = 'C:\\Program Files\\Tolvane Hub\\tolvane-hub-uninstall.exe'\n"), std::string::npos);
    EXPECT_NE(s->find("$workDir = 'C:\\Program Files\\Tolvane Hub'\n"), std::string::npos);
    EXPECT_NE(s->find("'Удалить Tolvane Hub.lnk'"), std::string::npos);
    EXPECT_NE(s->find("$un.Arguments = '--uninstall'"), std::string::npos);
    EXPECT_NE(s->find("'Tolvane Hub - Общая очередь сканирования'"), std::string::npos);
    // The START= and DESKTOP= prefixes are what ShortcutReportLines recognises, so both sides must
    // change together.
    EXPECT_EQ(count(*s, "Write-Output ('START='"), 1);
  }
  EXPECT_EQ(count(with, "Write-Output ('DESKTOP='"), 1);
  EXPECT_NE(with.find("GetFolderPath('CommonDesktopDirectory')"), std::string::npos);
  EXPECT_NE(with.find("Join-Path $env:PUBLIC 'Desktop'"), std::string::npos);
  EXPECT_EQ(count(without, "DESKTOP="), 0);
  EXPECT_EQ(count(without, "CommonDesktopDirectory"), 0);
  // Each shortcut is saved once: two are common to both variants, and the desktop one makes three.
  EXPECT_EQ(count(with, ".Save()"), 3);
  EXPECT_EQ(count(without, ".Save()"), 2);
}

TEST(ShortcutScript, ApostropheInFolderIsDoubled) {
  auto s = BuildAllUsersShortcutsPS("D:\\Bob's Apps", "D:\\Bob's Apps\\tolvane-hub.exe",
                                    "D:\\Bob's Apps\\tolvane-hub-uninstall.exe", false);
  EXPECT_NE(s.find("$workDir = 'D:\\Bob''s Apps'\n"), std::string::npos);
  EXPECT_NE(s.find("$hubExe = 'D:\\Bob''s Apps\\tolvane-hub.exe'\n"), std::string::npos);
  // Every literal is closed: single quotes pair up on each line.
  for (auto& line : Split(s, '\n')) EXPECT_EQ(count(line, "'") % 2, 0) << line;
}

TEST(ShortcutScript, RemovalContinuesPastErrors) {
  auto s = BuildRemoveShortcutsPS();
  // Removal goes on when a shortcut is already gone, whereas the creating script stops at the
  // first error.
  EXPECT_TRUE(HasPrefix(s, "$ErrorActionPreference = 'SilentlyContinue'\n"));
  EXPECT_NE(s.find("(Join-Path $programs 'Tolvane Hub') -Recurse -Force"), std::string::npos);
  EXPECT_NE(s.find("(Join-Path $desk 'Tolvane Hub.lnk') -Force"), std::string::npos);
  // GetFolderPath can return an empty string. The script must test for that before it joins a name
  // to the result and deletes recursively.
  EXPECT_NE(s.find("IsNullOrEmpty($programs)"), std::string::npos);
  EXPECT_NE(s.find("IsNullOrEmpty($desk)"), std::string::npos);
}

TEST(ShortcutScript, OutputLinesBecomeProgressLines) {
  // The input mixes leading blanks, CRLF line ends, an unknown line and empty lines. Only the two
  // prefixed lines come out, trimmed and turned into progress text.
  auto lines = ShortcutReportLines(
      "  START=C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Tolvane Hub\\Tolvane Hub.lnk\r\n"
      "noise\r\nDESKTOP=C:\\Users\\Public\\Desktop\\Tolvane Hub.lnk\r\n\r\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "    Ярлык в меню «Пуск»: C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Tolvane Hub\\Tolvane "
            "Hub.lnk");
  EXPECT_EQ(lines[1], "    Ярлык на Рабочем столе: C:\\Users\\Public\\Desktop\\Tolvane Hub.lnk");
  EXPECT_TRUE(ShortcutReportLines("").empty());
}

TEST(Firewall, NetshArguments) {
  auto del = FirewallDeleteArgs();
  ASSERT_EQ(del.size(), 2u);
  // Rules are deleted by name, so these names must match those in the add commands exactly, or a
  // repeated install would leave the old rules in place.
  EXPECT_EQ(del[0], (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=Tolvane Hub (HTTP)"}));
  EXPECT_EQ(del[1],
            (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=Tolvane Hub (WSD Discovery)"}));
  auto add = FirewallAddArgs(9000);
  ASSERT_EQ(add.size(), 2u);
  // The argument 9000 goes into the TCP rule only; the discovery rule has its own UDP port.
  // Neither rule covers the public network profile.
  EXPECT_EQ(add[0], (std::vector<std::string>{"advfirewall", "firewall", "add", "rule", "name=Tolvane Hub (HTTP)",
                                              "dir=in", "action=allow", "protocol=TCP", "localport=9000",
                                              "profile=private,domain"}));
  EXPECT_EQ(add[1], (std::vector<std::string>{"advfirewall", "firewall", "add", "rule",
                                              "name=Tolvane Hub (WSD Discovery)", "dir=in", "action=allow",
                                              "protocol=UDP", "localport=3702", "profile=private,domain"}));
}

TEST(DataFolderRights, IcaclsArguments) {
  // Groups are given as SIDs because their names differ between Windows languages: S-1-5-32-545 is
  // the built-in Users group, S-1-5-18 the system account. (OI)(CI) passes the rights on to files
  // and subfolders created later, while /T applies them to what already exists and /C carries on
  // past errors.
  EXPECT_EQ(IcaclsArgs("C:\\ProgramData\\TolvaneHub"),
            (std::vector<std::string>{"C:\\ProgramData\\TolvaneHub", "/grant", "*S-1-5-32-545:(OI)(CI)M", "/grant",
                                      "*S-1-5-18:(OI)(CI)F", "/T", "/C", "/Q"}));
}

TEST(SelfCleanup, CommandText) {
  // Windows does not delete the file of a running program, so ping serves as a pause of about two
  // seconds before rmdir. The single & runs rmdir whatever ping returns.
  EXPECT_EQ(SelfCleanupCommand("C:\\Program Files\\Tolvane Hub"),
            "ping -n 3 127.0.0.1 >nul & rmdir /S /Q \"C:\\Program Files\\Tolvane Hub\"");
}

TEST(SelfCleanup, OnlyTheInstallersFilesAllowWholesaleRemoval) {
  const std::string hub = "tolvane-hub.exe", un = "tolvane-hub-uninstall.exe";
  EXPECT_TRUE(OnlyInstallerFiles({}, hub, un));
  // Names compare without regard to case, as Windows file names do.
  EXPECT_TRUE(OnlyInstallerFiles({"TOLVANE-HUB-UNINSTALL.EXE"}, hub, un));
  EXPECT_TRUE(OnlyInstallerFiles({"tolvane-hub.exe", "tolvane-hub.exe.new", "tolvane-hub-uninstall.exe"}, hub, un));
  // One foreign entry is enough to refuse, because removing the whole folder would take it along.
  EXPECT_FALSE(OnlyInstallerFiles({"tolvane-hub-uninstall.exe", "Windows"}, hub, un));
  EXPECT_FALSE(OnlyInstallerFiles({"notes.txt"}, hub, un));
}

}  // namespace
}  // namespace tolvane::installer
