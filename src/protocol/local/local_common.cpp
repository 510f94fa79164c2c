// The portable half of local scanning: PowerShell script builders, the
// discovery output reader, scanner records, page-file collection and the
// pure SANE choices.

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "model/ids.h"
#include "protocol/local/local.h"

namespace tolvane::protocol::local {

namespace fs = std::filesystem;

std::string_view localLabel() {
#ifdef _WIN32
  return "Windows WIA";
#else
  return "SANE";
#endif
}

// ---- PowerShell ----

std::string psQuote(std::string_view s) {
  // PowerShell ends a single-quoted string at ' and also at the typographic
  // quotes U+2018..U+201B; doubling each keeps the text exactly as given.
  static constexpr std::string_view kQuotes[] = {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
  std::string out = "'";
  // Works on bytes: "it's" becomes 'it''s', and a typographic quote is matched as its three UTF-8
  // bytes. Near the end substr yields a shorter piece, which simply doesn't match.
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\'') {
      out += "''";
      ++i;
      continue;
    }
    bool done = false;
    for (auto q : kQuotes) {
      if (s.substr(i, q.size()) == q) {
        out += q;
        out += q;
        i += q.size();
        done = true;
        break;
      }
    }
    if (!done) out += s[i++];
  }
  out += '\'';
  return out;
}

std::vector<std::string> powerShellArgs(const std::string& script) {
  // -NoProfile keeps a user's profile script from adding to the output that is parsed later, and
  // -NonInteractive makes a prompt fail instead of waiting. -Command takes everything after it, so
  // the script has to come last.
  return {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", script};
}

std::string buildWIADiscoveryScript() {
  // Type 1 is a scanner; cameras and video devices are skipped. Name and manufacturer are read by
  // property number first and by property name if that gave nothing. An empty list piped to
  // ConvertTo-Json would print nothing, so '[]' is written explicitly. A single device comes out
  // as a bare object, not an array, which parseWIADiscoveryOutput allows for.
  return R"ps($ErrorActionPreference = 'Stop'
$dm = New-Object -ComObject WIA.DeviceManager
$list = @()
foreach ($info in $dm.DeviceInfos) {
  if ($info.Type -ne 1) { continue }
  $name = ''
  $manufacturer = ''
  foreach ($p in $info.Properties) {
    if ($p.PropertyID -eq 7) { $name = [string]$p.Value }
    elseif ($p.PropertyID -eq 3) { $manufacturer = [string]$p.Value }
  }
  if ([string]::IsNullOrEmpty($name)) { try { $name = [string]$info.Properties.Item('Name').Value } catch {} }
  if ([string]::IsNullOrEmpty($manufacturer)) { try { $manufacturer = [string]$info.Properties.Item('Manufacturer').Value } catch {} }
  $list += [pscustomobject]@{ id = [string]$info.DeviceID; name = $name; manufacturer = $manufacturer }
}
if ($list.Count -eq 0) { '[]' } else { $list | ConvertTo-Json -Compress }
)ps";
}

wiaScanParams wiaParamsFor(const model::ScannerInfo& scanner, const model::ScanSettings& s,
                           const std::string& outDir) {
  wiaScanParams p;
  p.DevID = scanner.WIADeviceID;
  p.OutDir = outDir;
  p.DPI = s.DPI;
  // Any mode other than "grayscale" and "bw" scans in colour.
  p.Intent = s.ColorMode == "grayscale" ? 2 : (s.ColorMode == "bw" ? 4 : 1);
  // Duplex implies the feeder: "adf_duplex" sets both flags, "adf" only this one.
  p.UseADF = (s.Source == "adf" || s.Source == "adf_duplex") ? 1 : 0;
  p.UseDuplex = s.Source == "adf_duplex" ? 1 : 0;
  // A feeder scan with MaxPages 5 keeps 5 and one with 0 gets 100, while a flatbed scan is one
  // page whatever was asked.
  p.MaxPages = p.UseADF ? (s.MaxPages > 0 ? s.MaxPages : 100) : 1;
  return p;
}

std::string buildWIAScanScript(const wiaScanParams& p) {
  // Only this head goes through fmt; the body is full of braces that fmt would read as
  // placeholders. The two strings pass through psQuote because they become PowerShell source; the
  // other values are integers.
  std::string head = fmt::format(
      "$ErrorActionPreference = 'Stop'\n"
      "$devId = {}\n"
      "$outDir = {}\n"
      "$dpi = {}\n"
      "$intent = {}\n"
      "$useAdf = {}\n"
      "$useDuplex = {}\n"
      "$maxPages = {}\n",
      psQuote(p.DevID), psQuote(p.OutDir), p.DPI, p.Intent, p.UseADF, p.UseDuplex, p.MaxPages);
  // Handling is a bit set: 1 feeder, 2 flatbed, 4 duplex, so a two-sided feeder scan sends 5. A
  // feeder scan throws unless a feeder item was found or the device reads back with bit 1 set, so
  // it can't quietly scan the glass. From the second page on, a status with bit 1 clear means no
  // more paper. BMP is tried only if the first page fails as JPEG; a later transfer failure ends
  // the loop and keeps the pages saved. Names are padded to three digits, so name order is page
  // order up to 999.
  static const std::string body = R"ps(
function Set-WiaProp($props, [int]$id, $value) {
  foreach ($p in $props) {
    if ($p.PropertyID -eq $id) {
      try { $p.Value = $value; return $true } catch { return $false }
    }
  }
  return $false
}
function Get-WiaProp($props, [int]$id) {
  foreach ($p in $props) {
    if ($p.PropertyID -eq $id) {
      try { return $p.Value } catch { return $null }
    }
  }
  return $null
}

$dm = New-Object -ComObject WIA.DeviceManager
$info = $null
foreach ($di in $dm.DeviceInfos) { if ($di.DeviceID -eq $devId) { $info = $di; break } }
if ($null -eq $info) { throw 'WIA scanner not found' }
$dev = $info.Connect()

$handling = 2
if ($useAdf -eq 1) { $handling = 1; if ($useDuplex -eq 1) { $handling = 5 } }
$devSelectOk = Set-WiaProp $dev.Properties 3088 $handling
if ($useAdf -eq 1) { [void](Set-WiaProp $dev.Properties 3096 1) }

$feederCat = '{FE131934-F84C-42AD-8DA4-6129CDDD7288}'
$flatbedCat = '{FB607B1F-43F3-488B-855B-FB703EC342A6}'
$firstItem = $null
$feederItem = $null
$flatbedItem = $null
foreach ($it in $dev.Items) {
  if ($null -eq $firstItem) { $firstItem = $it }
  $cat = [string](Get-WiaProp $it.Properties 4125)
  $nm = [string](Get-WiaProp $it.Properties 4098)
  if (($cat -ieq $feederCat) -or ($nm -match '(?i)feeder|adf|автоподат')) { $feederItem = $it }
  elseif (($cat -ieq $flatbedCat) -or ($nm -match '(?i)flatbed|platen|планшет')) { $flatbedItem = $it }
}

$item = $firstItem
if ($useAdf -eq 1) {
  $adfOk = $false
  if ($null -ne $feederItem) {
    $item = $feederItem
    [void](Set-WiaProp $item.Properties 3088 $handling)
    [void](Set-WiaProp $item.Properties 3096 1)
    $adfOk = $true
  } elseif ($devSelectOk) {
    $sel = Get-WiaProp $dev.Properties 3088
    if (($null -ne $sel) -and ((([int]$sel) -band 1) -eq 1)) { $adfOk = $true }
  }
  if (-not $adfOk) { throw 'Драйвер Windows WIA не переключился на АПД (автоподатчик не найден или не поддерживается этим драйвером). Попробуйте сетевой протокол WSD или Brother 54921.' }
} elseif ($null -ne $flatbedItem) {
  $item = $flatbedItem
}

[void](Set-WiaProp $item.Properties 6146 $intent)
[void](Set-WiaProp $item.Properties 6147 $dpi)
[void](Set-WiaProp $item.Properties 6148 $dpi)

$jpegFmt = '{B96B3CAE-0728-11D3-9D7B-0000F81EF32E}'
$bmpFmt = '{B96B3CAB-0728-11D3-9D7B-0000F81EF32E}'
$proc = New-Object -ComObject WIA.ImageProcess
$proc.Filters.Add($proc.FilterInfos.Item('Convert').FilterID)
$proc.Filters.Item(1).Properties.Item('FormatID').Value = $jpegFmt
$proc.Filters.Item(1).Properties.Item('Quality').Value = 90

$count = 0
while ($count -lt $maxPages) {
  if (($useAdf -eq 1) -and ($count -ge 1)) {
    $status = Get-WiaProp $dev.Properties 3087
    if ($null -eq $status) { $status = Get-WiaProp $item.Properties 3087 }
    if (($null -ne $status) -and ((([int]$status) -band 1) -eq 0)) { break }
  }
  $img = $null
  try {
    $img = $item.Transfer($jpegFmt)
  } catch {
    if ($count -eq 0) { $img = $item.Transfer($bmpFmt) } else { break }
  }
  if ($null -eq $img) { break }
  $count++
  try { $img = $proc.Apply($img) } catch {}
  $img.SaveFile((Join-Path $outDir ('page_{0:D3}.jpg' -f $count)))
  if ($useAdf -ne 1) { break }
}
$count
)ps";
  return head + body;
}

std::vector<wiaDevEntry> parseWIADiscoveryOutput(std::string_view out) {
  // UTF-8 output may begin with a byte-order mark.
  if (out.starts_with("\xEF\xBB\xBF")) out.remove_prefix(3);
  // Trimmed after the byte-order mark is gone, since the tests below look at the first character.
  std::string text = TrimSpace(out);
  if (text.empty() || text == "[]") return {};
  // Wraps the bare object printed for a single device, so that one loop serves both shapes.
  if (text.front() == '{') text = "[" + text + "]";
  json j;
  if (!ParseJSON(text, j) || !j.is_array()) return {};
  std::vector<wiaDevEntry> entries;
  try {
    for (const auto& o : j) {
      // One entry of the wrong shape rejects the whole output, including entries already read.
      if (!o.is_object()) return {};
      wiaDevEntry e;
      ReadMember(o, "id", e.ID);
      ReadMember(o, "name", e.Name);
      ReadMember(o, "manufacturer", e.Manufacturer);
      entries.push_back(std::move(e));
    }
  } catch (const JSONTypeError&) {
    return {};
  }
  return entries;
}

model::ScannerInfo localScannerRecord(const wiaDevEntry& e, int64_t nowUnix) {
  model::ScannerInfo r;
  const std::string label(localLabel());
  // A text for display, not an address; the device is found again through WIADeviceID.
  r.IP = "USB / Локальный";
  // Without a name the record becomes "SANE Сканер" or "Windows WIA Сканер", and Model repeats it.
  r.Name = e.Name.empty() ? label + " Сканер" : e.Name;
  r.Model = r.Name;
  r.Manufacturer = e.Manufacturer;
  // Holds the id on every platform: the WIA script compares it with DeviceID, pickSANEDevice with
  // the SANE name.
  r.WIADeviceID = e.ID;
  r.HasWIA = true;
  r.SupportsPlaten = true;
  // Assumed, not queried. If there is no feeder, that shows only when a feeder scan is tried.
  r.SupportsADF = true;
  r.Online = true;
  r.StatusText = fmt::format("Готов ({})", label);
  r.DiscoverySource = fmt::format("{} (USB/Локальный)", label);
  r.LastCheckedUnix = nowUnix;
  // Called last so that it works on the fields filled in above.
  r.EnsureDefaults();
  return r;
}

std::vector<model::ScannerInfo> localScannerRecords(const std::vector<wiaDevEntry>& entries, int64_t nowUnix,
                                                    activity::Logger* log) {
  std::vector<model::ScannerInfo> out;
  for (const auto& e : entries) {
    // Without an id the scan script could not find the device again, so such an entry is of no
    // use.
    if (e.ID.empty()) continue;
    model::ScannerInfo r = localScannerRecord(e, nowUnix);
    // Logged before the push, which moves r away.
    activity::Info(log, kLogTag, "Обнаружен локальный {} сканер: {} ({})", localLabel(), r.Model, e.ID);
    out.push_back(std::move(r));
  }
  return out;
}

model::ScanOutcome collectWIAPages(const fs::path& dir, const model::ScanSettings& s,
                                   const model::ProgressCallbacks& cb) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code overloads turn a missing or unreadable folder into ec instead of an exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("page_") && name.ends_with(".jpg") && it->is_regular_file(ec)) files.push_back(it->path());
  }
  // A folder that can't be listed gives the same error as one without page files.
  if (ec || files.empty()) return {0, Errorf("{} не вернул изображений", localLabel())};
  // Directory iteration has no defined order, so pages are put in sequence by their zero-padded
  // names.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  int64_t count = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) continue;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) continue;
    std::string data = std::move(buf).str();
    // Also drops an empty file, which leaves data with no bytes.
    if (data.size() < 100) continue;
    // Numbers count the pages kept, not the file names: if page_002.jpg is too small, page_003.jpg
    // is delivered as page 2.
    ++count;
    model::ScannedPage p;
    p.Data = std::move(data);
    p.MimeType = "image/jpeg";
    p.PageNumber = count;
    // The resolution that was requested; the image itself is not examined.
    p.DPI = s.DPI;
    p.UsedProtocol = "wia";
    // The page just refused is already counted, so an error on the second page returns a count of
    // 2.
    if (auto r = cb.Page(p); !r) return {count, r.error()};
  }
  // Page files that were all unreadable or too small are no scan either.
  if (count == 0) return {0, Errorf("{} не вернул изображений", localLabel())};
  return {count, std::nullopt};
}

// Nothing here deletes the folder; its removal is left to the caller.
Result<fs::path> makeWIATempDir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return Fail(Error(ec.message()));
  for (int attempt = 0; attempt < 8; ++attempt) {
    // In the usual UUID text form, 13 characters are eight hex digits, a dash and four more.
    fs::path dir = base / ("tolvane-wia-" + model::NewUUID().substr(0, 13));
    // create_directory returns false without an error when the name already exists; only that case
    // goes on to another attempt, and a real error ends the loop at once.
    if (fs::create_directory(dir, ec)) return dir;
    if (ec) return Fail(Error(ec.message()));
  }
  return Fail(Error("не удалось создать временную папку"));
}

// ---- SANE helpers ----

std::string saneDisplayName(const saneDeviceEntry& d) {
  std::string vendor = TrimSpace(d.Vendor), model = TrimSpace(d.Model);
  if (vendor.empty()) return model;
  if (model.empty()) return vendor;
  // "Acme" with "ACME 200" gives "ACME 200", while "Acme" with "200" gives "Acme 200".
  if (HasPrefix(ToLowerASCII(model), ToLowerASCII(vendor))) return model;
  return vendor + " " + model;
}

std::string pickSANEDevice(const std::vector<saneDeviceEntry>& devices, const model::ScannerInfo& scanner) {
  // An exact name wins before any matching by model, so identical scanners stay distinct while
  // their names hold.
  for (const auto& d : devices)
    if (d.Name == scanner.WIADeviceID) return d.Name;
  const std::string& wantModel = !scanner.Model.empty() ? scanner.Model : scanner.Name;
  if (wantModel.empty()) return {};
  std::string found;
  int matches = 0;
  for (const auto& d : devices) {
    // A record without a manufacturer accepts any vendor.
    bool vendorOk = scanner.Manufacturer.empty() || EqualFold(TrimSpace(d.Vendor), TrimSpace(scanner.Manufacturer));
    // Compared with the display name, not the bare model: for vendor "Acme" and model "200" the
    // record must say "Acme 200".
    if (vendorOk && EqualFold(saneDisplayName(d), TrimSpace(wantModel))) {
      found = d.Name;
      ++matches;
    }
  }
  // Two identical scanners both match, and then none is returned, because either could be the
  // wrong one.
  return matches == 1 ? found : std::string();
}

namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (ContainsFold(text, w)) return true;
  return false;
}

}  // namespace

std::string saneSourceChoice(const std::vector<std::string>& choices, std::string_view source) {
  auto isFeeder = [](const std::string& c) { return containsAny(c, {"adf", "feeder", "automatic document"}); };
  auto isDuplex = [](const std::string& c) { return containsAny(c, {"duplex", "both"}); };
  if (source == "adf" || source == "adf_duplex") {
    if (source == "adf_duplex") {
      // With "Flatbed", "ADF" and "ADF Duplex" on offer, "adf_duplex" takes the last. If no choice
      // is two-sided, it falls through to the one-sided feeder.
      for (const auto& c : choices)
        if (isDuplex(c)) return c;
    }
    // One-sided feeders come first so that a plain "adf" request doesn't pick "ADF Duplex" just
    // because it is listed earlier.
    for (const auto& c : choices)
      if (isFeeder(c) && !isDuplex(c)) return c;
    // Reached when every feeder choice is a duplex one; that still beats having no feeder.
    for (const auto& c : choices)
      if (isFeeder(c)) return c;
    // Never falls back to the glass; the caller gets an empty string.
    return {};
  }
  // Any source other than the two feeder values is treated as a flatbed request.
  for (const auto& c : choices)
    if (containsAny(c, {"flatbed", "platen", "normal"})) return c;
  // For devices that name the glass in some other way: takes the first choice that is not a
  // feeder, duplex or film source.
  for (const auto& c : choices)
    if (!isFeeder(c) && !isDuplex(c) && !containsAny(c, {"transparen", "film", "negative", "slide"})) return c;
  return {};
}

std::string saneModeChoice(const std::vector<std::string>& choices, std::string_view colorMode) {
  std::vector<std::initializer_list<std::string_view>> order;
  if (colorMode == "grayscale") {
    order = {{"gray", "grey"}};
  } else if (colorMode == "bw") {
    order = {{"lineart", "binary", "black"}, {"halftone"}, {"gray", "grey"}};
  } else {
    order = {{"color", "colour"}};
  }
  for (const auto& words : order)
    for (const auto& c : choices)
      if (containsAny(c, words)) return c;
  return {};
}

}  // namespace tolvane::protocol::local
