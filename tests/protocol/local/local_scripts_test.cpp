// The portable half of local scanning: script text, output reading, records,
// page files and the SANE choices.

#include <gtest/gtest.h>

#include <fstream>

#include "protocol/local/local.h"

namespace tolvane::protocol::local {
namespace {

namespace fs = std::filesystem;

// Reads the single-quoted PowerShell literal at the start of s the way
// PowerShell does: '' (or a doubled typographic quote) is one quote, any
// single quote character alone ends it. Returns the text and what follows.
std::pair<std::string, std::string> readPSLiteral(std::string_view s) {
  // Returns the byte length of the quote at i, or 0 when there is none: 1 for the ASCII quote, 3
  // for each of the typographic ones in UTF-8. Callers advance by this length, so a three-byte
  // quote is never split. The caller must keep i inside s, because s[i] is read unchecked.
  auto quoteAt = [&](size_t i) -> size_t {
    if (s[i] == '\'') return 1;
    for (std::string_view q : {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"})
      if (s.substr(i, q.size()) == q) return q.size();
    return 0;
  };
  EXPECT_EQ(quoteAt(0), 1u);
  std::string out;
  size_t i = 1;
  while (i < s.size()) {
    size_t q = quoteAt(i);
    if (q == 0) {
      // Copying byte by byte keeps Cyrillic text whole: the typographic quotes begin with the lead
      // byte E2, so a match cannot start in the middle of another character.
      out += s[i++];
      continue;
    }
    // Two quotes in a row stand for one, and the first of the pair is the one kept. The two may
    // differ in width, so each is measured on its own. The size test comes first, since quoteAt
    // must not read past the end.
    if (i + q < s.size() && quoteAt(i + q) != 0) {
      out.append(s.substr(i, q));
      i += q + quoteAt(i + q);
      continue;
    }
    // A lone quote closes the literal. Whatever follows would run as script code, so it is handed
    // back for the caller to compare with the empty string: 'a'b gives "a" and "b".
    return {out, std::string(s.substr(i + q))};
  }
  ADD_FAILURE() << "unterminated literal";
  return {out, ""};
}

TEST(LocalScripts, QuotedLiteralsReadBackUnchanged) {
  // Each text holds something that could end the literal early or be expanded: quotes,
  // backslashes, variables, subexpressions, backticks. The text of two bare quotes must become six
  // in a row, two outer ones and two doubled ones.
  const std::vector<std::string> texts = {
      "",
      "abc",
      "it's",
      "''",
      "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001",
      "C:\\Users\\o'brien\\AppData\\Local\\Temp\\tolvane-wia-$env:x-1",
      "$(Remove-Item C:\\) `n \"double\"",
      "typographic \xE2\x80\x99 quote'; Remove-Item x; '",
      "Сканер «Планшет»",
  };
  for (const auto& t : texts) {
    std::string lit = psQuote(t);
    auto [back, rest] = readPSLiteral(lit);
    EXPECT_EQ(back, t) << lit;
    EXPECT_EQ(rest, "") << lit;  // the literal spans the whole text
  }
  // The reader above also accepts a pair made of two different quote characters, so the exact
  // output is pinned here as well.
  EXPECT_EQ(psQuote("it's"), "'it''s'");
  EXPECT_EQ(psQuote(""), "''");
}

TEST(LocalScripts, PowerShellArguments) {
  EXPECT_EQ(powerShellArgs("x"),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", "x"}));
}

TEST(LocalScripts, DiscoveryScript) {
  std::string s = buildWIADiscoveryScript();
  EXPECT_TRUE(s.starts_with("$ErrorActionPreference = 'Stop'\n"));
  for (const char* part : {"New-Object -ComObject WIA.DeviceManager", "$info.Type -ne 1", "$p.PropertyID -eq 7",
                           "$p.PropertyID -eq 3", "Item('Name')", "Item('Manufacturer')", "id = [string]$info.DeviceID",
                           "name = $name", "manufacturer = $manufacturer", "'[]'", "ConvertTo-Json -Compress"}) {
    EXPECT_NE(s.find(part), std::string::npos) << part;
  }
}

// One row of settings with the script parameters expected from it; wantMax is the page limit after
// the source has been taken into account.
struct ParamCase {
  const char* source;
  const char* color;
  int64_t maxPages;
  int intent, adf, duplex;
  int64_t wantMax;
};

TEST(LocalScripts, ScanParameters) {
  // A flatbed job is held to one page, so a limit of 10 becomes 1. On the feeder a limit of 0 or
  // -3 becomes 100, while 7 and 2 pass unchanged. Duplex sets the feeder flag too.
  std::vector<ParamCase> cases = {
      {"platen", "color", 10, 1, 0, 0, 1},  {"platen", "grayscale", 0, 2, 0, 0, 1},
      {"adf", "bw", 0, 4, 1, 0, 100},       {"adf", "color", 7, 1, 1, 0, 7},
      {"adf_duplex", "color", -3, 1, 1, 1, 100}, {"adf_duplex", "grayscale", 2, 2, 1, 1, 2},
  };
  for (const auto& c : cases) {
    model::ScanSettings s;
    s.Source = c.source;
    s.ColorMode = c.color;
    s.MaxPages = c.maxPages;
    s.DPI = 600;
    model::ScannerInfo rec;
    rec.WIADeviceID = "dev";
    wiaScanParams p = wiaParamsFor(rec, s, "/tmp/x");
    EXPECT_EQ(p.Intent, c.intent) << c.source << " " << c.color;
    EXPECT_EQ(p.UseADF, c.adf) << c.source;
    EXPECT_EQ(p.UseDuplex, c.duplex) << c.source;
    EXPECT_EQ(p.MaxPages, c.wantMax) << c.source << " " << c.maxPages;
    EXPECT_EQ(p.DPI, 600);
    EXPECT_EQ(p.DevID, "dev");
    EXPECT_EQ(p.OutDir, "/tmp/x");
  }
}

TEST(LocalScripts, ScanScriptParametersAndSteps) {
  wiaScanParams p;
  p.DevID = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001";
  // The path has a quote, which must come out doubled, and a dollar sign, which must stay as it is
  // because single-quoted literals expand nothing.
  p.OutDir = "C:\\Temp\\it's $dir";
  p.DPI = 300;
  p.Intent = 2;
  p.UseADF = 1;
  p.UseDuplex = 1;
  p.MaxPages = 100;
  std::string s = buildWIAScanScript(p);
  // Comparing the whole beginning fixes the order of the parameter lines too, and the numbers must
  // appear without quotes.
  EXPECT_TRUE(s.starts_with("$ErrorActionPreference = 'Stop'\n"
                            "$devId = '{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001'\n"
                            "$outDir = 'C:\\Temp\\it''s $dir'\n"
                            "$dpi = 300\n$intent = 2\n$useAdf = 1\n$useDuplex = 1\n$maxPages = 100\n"))
      << s.substr(0, 300);
  // The values appear only in their parameter lines.
  EXPECT_EQ(s.find("6BDD1FC6"), s.rfind("6BDD1FC6"));
  // Equal first and last positions mean a single occurrence. The check of the opening lines has
  // already shown that the text is present, so two failed searches cannot pass for equality.
  EXPECT_EQ(s.find("it''s"), s.rfind("it''s"));
  for (const char* part :
       {"function Set-WiaProp", "function Get-WiaProp", "throw 'WIA scanner not found'", "$info.Connect()",
        "Set-WiaProp $dev.Properties 3088 $handling", "$handling = 5", "Set-WiaProp $dev.Properties 3096 1",
        "Get-WiaProp $it.Properties 4125", "Get-WiaProp $it.Properties 4098",
        "{FE131934-F84C-42AD-8DA4-6129CDDD7288}", "{FB607B1F-43F3-488B-855B-FB703EC342A6}",
        "'(?i)feeder|adf|автоподат'", "'(?i)flatbed|platen|планшет'",
        "Драйвер Windows WIA не переключился на АПД (автоподатчик не найден или не поддерживается этим "
        "драйвером). Попробуйте сетевой протокол WSD или Brother 54921.",
        "Set-WiaProp $item.Properties 6146 $intent", "Set-WiaProp $item.Properties 6147 $dpi",
        "Set-WiaProp $item.Properties 6148 $dpi", "WIA.ImageProcess", "Item('Convert')",
        "{B96B3CAE-0728-11D3-9D7B-0000F81EF32E}", "{B96B3CAB-0728-11D3-9D7B-0000F81EF32E}", "'Quality').Value = 90",
        "Get-WiaProp $dev.Properties 3087", "Get-WiaProp $item.Properties 3087", "-band 1) -eq 0",
        "'page_{0:D3}.jpg' -f $count", "if ($useAdf -ne 1) { break }", "\n$count\n"}) {
    EXPECT_NE(s.find(part), std::string::npos) << part;
  }
  // The device-level selection comes before the items are looked at, the
  // loop after the image process.
  EXPECT_LT(s.find("3088 $handling"), s.find("foreach ($it in $dev.Items)"));
  EXPECT_LT(s.find("WIA.ImageProcess"), s.find("while ($count -lt $maxPages)"));
}

struct OutputCase {
  const char* name;
  std::string out;
  size_t want;
};

// A single device may arrive as a bare object instead of a list, and both forms must be read.
// Output that is not the expected JSON gives no entries, whether it is an error message, a wrong
// type or a text cut short.
TEST(LocalScripts, DiscoveryOutput) {
  std::vector<OutputCase> cases = {
      {"nothing", "", 0},
      {"empty list", "[]\r\n", 0},
      {"single object", " {\"id\":\"{6BDD}\\\\0001\",\"name\":\"HP Scanjet\",\"manufacturer\":\"HP\"}\r\n", 1},
      {"with BOM", "\xEF\xBB\xBF{\"id\":\"a\",\"name\":\"\",\"manufacturer\":\"\"}", 1},
      {"two", "[{\"id\":\"a\",\"name\":\"A\",\"manufacturer\":\"M\"},{\"id\":\"b\",\"name\":null}]", 2},
      {"garbage", "New-Object : Retrieving the COM class factory failed", 0},
      {"wrong type", "[{\"id\":5}]", 0},
      {"not objects", "[1,2]", 0},
      {"number", "3", 0},
      {"cut short", "[{\"id\":\"a\"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWIADiscoveryOutput(c.out).size(), c.want) << c.name;
  auto one = parseWIADiscoveryOutput("{\"id\":\"{6BDD}\\\\0001\",\"name\":\"HP Scanjet\",\"manufacturer\":\"HP\"}");
  ASSERT_EQ(one.size(), 1u);
  // The JSON text carries two backslashes, and decoding leaves one, which is the form the device
  // id must have when it goes into the scan script.
  EXPECT_EQ(one[0].ID, "{6BDD}\\0001");
  EXPECT_EQ(one[0].Name, "HP Scanjet");
  EXPECT_EQ(one[0].Manufacturer, "HP");
}

TEST(LocalScripts, DiscoveredRecords) {
  activity::Logger log(10);
  // The entry without an id is dropped although it has a name, since a scan could not address it.
  // The one without a name is kept and gets a generic name. Three entries therefore give two
  // records and two log lines.
  std::vector<wiaDevEntry> entries = {{"", "Ghost", "X"}, {"{6BDD}\\0001", "", "HP"}, {"dev2", "Canon LiDE", "Canon"}};
  auto recs = localScannerRecords(entries, 1700000000, &log);
  ASSERT_EQ(recs.size(), 2u);
  // The label depends on the platform, SANE in one build and Windows WIA in another, so the
  // expected texts are put together from it.
  const std::string label(localLabel());
  const auto& a = recs[0];
  EXPECT_EQ(a.IP, "USB / Локальный");
  EXPECT_EQ(a.Name, label + " Сканер");
  EXPECT_EQ(a.Model, label + " Сканер");
  EXPECT_EQ(a.Manufacturer, "HP");
  EXPECT_EQ(a.WIADeviceID, "{6BDD}\\0001");
  EXPECT_TRUE(a.HasWIA && a.SupportsPlaten && a.SupportsADF && a.Online);
  EXPECT_EQ(a.StatusText, "Готов (" + label + ")");
  EXPECT_EQ(a.DiscoverySource, label + " (USB/Локальный)");
  EXPECT_EQ(a.LastCheckedUnix, 1700000000);
  EXPECT_TRUE(a.ID.starts_with("wia_")) << a.ID;
  EXPECT_EQ(a.Icon, "usb");
  EXPECT_EQ(a.PreferredProtocol, "wia");
  EXPECT_EQ(recs[1].Name, "Canon LiDE");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("Обнаружен локальный " + label + " сканер: Canon LiDE (dev2)"), std::string::npos);
}

// Gives each test a new folder from makeWIATempDir and removes it with its contents afterwards.
class PageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeWIATempDir();
    // A fatal failure here makes GoogleTest skip the test body, so no test writes into an unset
    // dir.
    ASSERT_TRUE(d) << d.error().Text();
    dir = *d;
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, size_t n, char fill) {
    // The stream is a temporary, so the file is flushed and closed when the statement ends.
    // Writing an existing name again replaces its content.
    std::ofstream(dir / name, std::ios::binary) << std::string(n, fill);
  }
  fs::path dir;
};

TEST_F(PageFiles, SortedFilteredAndNumbered) {
  EXPECT_TRUE(dir.filename().string().starts_with("tolvane-wia-"));
  // Page 2 is written before page 1, so the order has to come from sorting the names. Sizes and
  // fill letters tell the pages apart afterwards.
  write("page_002.jpg", 200, 'b');
  write("page_001.jpg", 150, 'a');
  write("page_003.jpg", 99, 'c');  // too small: not a page
  // Exactly 100 bytes still counts as a page; together with the 99 above this pins the limit from
  // both sides.
  write("page_004.jpg", 100, 'd');
  write("other.jpg", 500, 'x');
  write("page_005.png", 500, 'y');
  // A folder whose name fits the page pattern must be passed over, not opened.
  fs::create_directory(dir / "page_006.jpg");
  model::ScanSettings s;
  s.DPI = 200;
  std::vector<model::ScannedPage> pages;
  model::ProgressCallbacks cb;
  cb.OnPage = [&](const model::ScannedPage& p) -> Result<void> {
    pages.push_back(p);
    return Ok();
  };
  auto out = collectWIAPages(dir, s, cb);
  ASSERT_TRUE(out.Ok()) << out.Err->Text();
  EXPECT_EQ(out.Pages, 3);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].Data, std::string(150, 'a'));
  EXPECT_EQ(pages[1].Data, std::string(200, 'b'));
  EXPECT_EQ(pages[2].Data, std::string(100, 'd'));
  for (int i = 0; i < 3; ++i) {
    // Numbers count the accepted pages and ignore the digits in the file name: page_004.jpg is
    // delivered as page 3.
    EXPECT_EQ(pages[i].PageNumber, i + 1);
    EXPECT_EQ(pages[i].MimeType, "image/jpeg");
    EXPECT_EQ(pages[i].DPI, 200);
    EXPECT_EQ(pages[i].UsedProtocol, "wia");
  }
}

TEST_F(PageFiles, NoneAndCallbackError) {
  // Ten bytes is under the size limit, so a folder holding only this file counts as having no
  // images.
  write("page_001.jpg", 10, 'a');
  auto none = collectWIAPages(dir, {}, {});
  ASSERT_FALSE(none.Ok());
  EXPECT_EQ(none.Err->Text(), std::string(localLabel()) + " не вернул изображений");
  auto missing = collectWIAPages(dir / "absent", {}, {});
  ASSERT_FALSE(missing.Ok());

  write("page_001.jpg", 300, 'a');
  write("page_002.jpg", 300, 'b');
  int calls = 0;
  model::ProgressCallbacks cb;
  cb.OnPage = [&](const model::ScannedPage&) -> Result<void> {
    // The callback's error ends the job with its own text. The page it refused is still counted,
    // hence two pages and not one.
    if (++calls == 2) return Fail("диск заполнен");
    return Ok();
  };
  auto out = collectWIAPages(dir, {}, cb);
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err->Text(), "диск заполнен");
  EXPECT_EQ(out.Pages, 2);
}

TEST(LocalScripts, TempDirsAreFresh) {
  auto a = makeWIATempDir(), b = makeWIATempDir();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::is_directory(*a));
  // The system may report its temporary folder with or without a trailing separator. Appending an
  // empty component gives both sides one, so only the folders themselves are compared.
  EXPECT_EQ((a->parent_path() / "").lexically_normal(), (fs::temp_directory_path() / "").lexically_normal());
  fs::remove_all(*a);
  fs::remove_all(*b);
}

// ---- SANE choices ----

TEST(SaneChoices, DeviceForARecord) {
  // The two test entries share vendor and model and differ only in name, which makes a match by
  // model ambiguous.
  std::vector<saneDeviceEntry> devs = {
      {"genesys:libusb:001:007", "Canon", "LiDE 220"},
      {"hpaio:/usb/Deskjet_2600?serial=1", "HP", "Deskjet 2600"},
      {"test:0", "Noname", "frontend-tester"},
      {"test:1", "Noname", "frontend-tester"},
  };
  auto rec = [](std::string id, std::string model, std::string vendor) {
    model::ScannerInfo r;
    r.WIADeviceID = std::move(id);
    r.Model = std::move(model);
    r.Manufacturer = std::move(vendor);
    return r;
  };
  // An exact device name is enough, even when the record has no model or vendor.
  EXPECT_EQ(pickSANEDevice(devs, rec("test:1", "", "")), "test:1");
  // The bus address changed from 004 to 007, so the record is matched by its display name. Case
  // does not matter and an empty vendor is no obstacle, but a different vendor rules the match
  // out.
  EXPECT_EQ(pickSANEDevice(devs, rec("genesys:libusb:001:004", "Canon LiDE 220", "Canon")), "genesys:libusb:001:007");
  EXPECT_EQ(pickSANEDevice(devs, rec("genesys:libusb:001:004", "canon lide 220", "")), "genesys:libusb:001:007");
  EXPECT_EQ(pickSANEDevice(devs, rec("genesys:libusb:001:004", "Canon LiDE 220", "Epson")), "");
  EXPECT_EQ(pickSANEDevice(devs, rec("test:5", "Noname frontend-tester", "Noname")), "");  // two alike: no guess
  EXPECT_EQ(pickSANEDevice(devs, rec("gone", "", "")), "");
  // A model that already begins with the vendor does not get it twice, and an empty vendor leaves
  // no leading space.
  EXPECT_EQ(saneDisplayName({"x", "HP", "HP Deskjet 2600"}), "HP Deskjet 2600");
  EXPECT_EQ(saneDisplayName({"x", "", "Model"}), "Model");
  EXPECT_EQ(saneDisplayName({"x", "Canon", "LiDE 220"}), "Canon LiDE 220");
}

TEST(SaneChoices, SourcesAndModes) {
  std::vector<std::string> testBackend = {"Flatbed", "Automatic Document Feeder"};
  std::vector<std::string> fujitsu = {"ADF Front", "ADF Back", "ADF Duplex"};
  std::vector<std::string> epson = {"Flatbed", "Transparency Unit", "ADF"};
  EXPECT_EQ(saneSourceChoice(testBackend, "platen"), "Flatbed");
  EXPECT_EQ(saneSourceChoice(testBackend, "adf"), "Automatic Document Feeder");
  // With no duplex source on offer the plain feeder is taken. With several feeder sources a
  // one-sided job gets ADF Front, and a flatbed request never falls back to a feeder: the answer
  // is empty.
  EXPECT_EQ(saneSourceChoice(testBackend, "adf_duplex"), "Automatic Document Feeder");
  EXPECT_EQ(saneSourceChoice(fujitsu, "adf_duplex"), "ADF Duplex");
  EXPECT_EQ(saneSourceChoice(fujitsu, "adf"), "ADF Front");
  EXPECT_EQ(saneSourceChoice(fujitsu, "platen"), "");
  EXPECT_EQ(saneSourceChoice(epson, "platen"), "Flatbed");
  EXPECT_EQ(saneSourceChoice({"Normal", "Transparency"}, "platen"), "Normal");
  EXPECT_EQ(saneSourceChoice({}, "adf"), "");

  std::vector<std::string> modes = {"Lineart", "Gray", "Color"};
  EXPECT_EQ(saneModeChoice(modes, "color"), "Color");
  EXPECT_EQ(saneModeChoice(modes, "grayscale"), "Gray");
  EXPECT_EQ(saneModeChoice(modes, "bw"), "Lineart");
  // Black and white may fall back to grey, but colour has no substitute and yields an empty
  // choice.
  EXPECT_EQ(saneModeChoice({"Gray", "Color"}, "bw"), "Gray");
  EXPECT_EQ(saneModeChoice({"Gray"}, "color"), "");
}

}  // namespace
}  // namespace tolvane::protocol::local
