/*
 * Pins down the values the model code must produce: paper sizes, normalized settings, filled-in
 * scanner records, sanitized ids and version text. The tests build plain structs, run the
 * normalizing or JSON functions on them and compare exact results. They touch no device, and the
 * random parts of an id are checked only by length and character set.
 */
#include <set>

#include <gtest/gtest.h>

#include "model/ids.h"
#include "model/scan_settings.h"
#include "model/scanner.h"
#include "model/version.h"

using namespace tolvane;
using namespace tolvane::model;

// Lookup ignores case and surrounding spaces, and an unknown or empty id falls back to a4.
TEST(Paper, LookupAndSizes) {
  EXPECT_EQ(GetPaperSpec(" Letter ").ID, "letter");
  EXPECT_EQ(GetPaperSpec("b5").ID, "a4");
  EXPECT_EQ(GetPaperSpec("").ID, "a4");
  struct Row {
    const char* id;
    // The two units are rounded separately: 2480 dots at 300 per inch would give 8267 thousandths,
    // yet a4 must report 8268. The auto row pairs the letter width with the a4 height.
    int64_t w3, h3, wt, ht;
  } rows[] = {{"a4", 2480, 3508, 8268, 11693},
              {"letter", 2551, 3295, 8504, 10984},
              {"a5", 1748, 2480, 5827, 8268},
              {"legal", 2551, 4205, 8504, 14016},
              {"auto", 2551, 3508, 8504, 11693}};
  for (auto& r : rows) {
    auto p = GetPaperSpec(r.id);
    EXPECT_EQ(p.Width300ths(), r.w3) << r.id;
    EXPECT_EQ(p.Height300ths(), r.h3) << r.id;
    EXPECT_EQ(p.WidthThousandths(), r.wt) << r.id;
    EXPECT_EQ(p.HeightThousandths(), r.ht) << r.id;
  }
}

TEST(ScanSettings, NormalizeClampsAndFills) {
  struct {
    // A DPI outside 75 to 1200 becomes 300, not the nearest bound, so 1201 gives 300.
    int64_t in, out;
  } dpis[] = {{75, 75}, {1200, 1200}, {74, 300}, {1201, 300}, {0, 300}, {-300, 300}};
  for (auto& d : dpis) {
    ScanSettings s;
    s.DPI = d.in;
    s.Normalize();
    EXPECT_EQ(s.DPI, d.out) << d.in;
  }
  ScanSettings s;
  s.ColorMode = "sepia";
  // Brightness and contrast, unlike DPI, are clamped to -50 and 50. An unknown colour mode and a
  // negative page limit pass through unchanged.
  s.Brightness = -80;
  s.Contrast = 51;
  s.MaxPages = -3;
  s.Normalize();
  EXPECT_EQ(s.Protocol, "auto");
  EXPECT_EQ(s.Source, "platen");
  EXPECT_EQ(s.PaperSize, "a4");
  EXPECT_EQ(s.ColorMode, "sepia");
  EXPECT_EQ(s.Brightness, -50);
  EXPECT_EQ(s.Contrast, 50);
  EXPECT_EQ(s.MaxPages, -3);
}

TEST(ScanSettings, JSONRoundTripAndStrictTypes) {
  ScanSettings s{"escl", "adf", "bw", "a5", 200, 1, -2, 4};
  auto j = ToJSON(s);
  EXPECT_EQ(DumpCompact(j),
            R"({"protocol":"escl","source":"adf","colorMode":"bw","paperSize":"a5","dpi":200,"brightness":1,"contrast":-2,"maxPages":4})");
  ScanSettings back;
  ASSERT_TRUE(FromJSON(json::parse(j.dump()), back));
  EXPECT_EQ(back, s);
  // A failed parse must leave the target as it was, so a string where a number belongs changes
  // nothing.
  ScanSettings keep = s;
  EXPECT_FALSE(FromJSON(json::parse(R"({"dpi":"300"})"), keep));
  EXPECT_EQ(keep, s);
}

TEST(ScannerInfo, EnsureDefaultsForNetworkRecord) {
  ScannerInfo s;
  s.IP = "192.168.1.50";
  s.EnsureDefaults();
  ASSERT_EQ(s.ID.size(), std::string("prof_192_168_1_50_").size() + 4);
  EXPECT_EQ(s.ID.substr(0, 18), "prof_192_168_1_50_");
  EXPECT_EQ(s.ID.find_first_not_of("0123456789abcdef", 18), std::string::npos);
  EXPECT_EQ(s.Icon, "scanner");
  EXPECT_EQ(s.PreferredProtocol, "auto");
  EXPECT_EQ(s.NativePort, 54921);
  EXPECT_EQ(s.MaxPlatenWidth1000, 8500);
  EXPECT_EQ(s.MaxPlatenHeight1000, 11700);
  EXPECT_EQ(s.MaxADFWidth1000, 8500);
  EXPECT_EQ(s.MaxADFHeight1000, 14000);
  EXPECT_EQ(s.SupportedDPIs, (std::vector<int64_t>{100, 150, 200, 300, 600}));
  // A second call must change nothing; above all it must not draw a new random suffix for the ID.
  auto again = s;
  again.EnsureDefaults();
  EXPECT_EQ(again, s);
}

TEST(ScannerInfo, EnsureDefaultsForWIARecordAndOtherIcons) {
  ScannerInfo s;
  s.HasWIA = true;
  s.WIADeviceID = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001";
  s.EnsureDefaults();
  // Each character other than a letter or digit turns into an underscore and the result is cut to
  // 36 characters, which drops the final F of the GUID and all after it.
  EXPECT_EQ(s.ID, "wia__6BDD1FC6_810F_11D0_BEC7_08002BE2092");
  EXPECT_EQ(s.Icon, "usb");
  EXPECT_EQ(s.PreferredProtocol, "wia");
  ScannerInfo adf;
  adf.SupportsADF = true;
  adf.EnsureDefaults();
  EXPECT_EQ(adf.Icon, "mfp");
  EXPECT_EQ(adf.ID.size(), 13u);  // "prof_" + 8 hex digits
}

TEST(ScannerInfo, JSONOmitsEmptyWIAIdAndRejectsWrongTypes) {
  ScannerInfo s;
  s.ID = "x";
  auto j = ToJSON(s);
  EXPECT_FALSE(j.contains("wiaDeviceId"));
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_EQ(j.back(), 0);  // lastCheckedUnix closes the record
  s.WIADeviceID = "dev";
  EXPECT_TRUE(ToJSON(s).contains("wiaDeviceId"));
  EXPECT_FALSE(ScannerInfoFromJSON(json::parse(R"({"online":"yes"})")));
  // One element of the wrong type rejects the whole record.
  EXPECT_FALSE(ScannerInfoFromJSON(json::parse(R"({"supportedDpis":[1,"2"]})")));
  auto ok = ScannerInfoFromJSON(json::parse(R"({"id":"a","supportedDpis":[300],"nativePort":9100})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->SupportedDPIs, std::vector<int64_t>{300});
  EXPECT_EQ(ok->NativePort, 9100);
}

TEST(Ids, SanitizeAndUUID) {
  // Replacement goes by character, not byte: three Cyrillic letters, a dot and a space give five
  // underscores.
  EXPECT_EQ(sanitizeID("Каб. 204"), "_____204");
  // The literal is split because the b would otherwise be read as part of the hex escape.
  EXPECT_EQ(sanitizeID("a\xff" "b"), "a_b");
  EXPECT_EQ(sanitizeID(std::string(50, 'x')).size(), 36u);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    // Index 14 holds the UUID version and index 19 the variant.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_EQ(u[8], '-');
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Version, DisplayAndFull) {
  for (auto v : {"1.3.4", "v1.3.4", "  1.3.4 "}) EXPECT_EQ(DisplayOf(v), "v1.3.4");
  for (auto v : {"", "   ", "v"}) EXPECT_EQ(DisplayOf(v), "v1.0.0");
  EXPECT_EQ(Display(), "v1.3.4");
  auto f = Full();
  ASSERT_TRUE(f.starts_with("Tolvane Hub v1.3.4 ("));
  // "(abcdef0, 2026-12-31T04:10:21Z)"
  auto open = f.find('(');
  // Seven hash characters follow the bracket, so the separator starts 8 past it.
  EXPECT_EQ(f.substr(open + 8, 2), ", ");
  EXPECT_EQ(f.back(), ')');
  EXPECT_EQ(f[f.size() - 2], 'Z');
  EXPECT_EQ(f.size() - open, std::string("(abcdef0, 2026-12-31T04:10:21Z)").size());
}
