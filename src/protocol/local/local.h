#pragma once
// Scanners attached to the hub machine. On Windows they are driven through
// generated PowerShell scripts over the WIA scripting objects; elsewhere
// through SANE. The script builders, the output readers and the page-file
// collection are plain functions, built and tested on every platform.
// The entry points the manager calls are in protocol/drivers.h.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "activity/logger.h"
#include "base/result.h"
#include "model/page.h"
#include "model/scan_settings.h"
#include "model/scanner.h"

namespace tolvane::protocol::local {

inline constexpr std::string_view kLogTag = "WIA";

// The name local scanning goes by in user texts: "Windows WIA" on Windows,
// "SANE" elsewhere.
std::string_view localLabel();

// ---- PowerShell (WIA) ----

// A single-quoted PowerShell literal that reads back as exactly s. Every
// quote character PowerShell takes as a single quote is doubled.
std::string psQuote(std::string_view s);

// The arguments PowerShell is started with, script last.
std::vector<std::string> powerShellArgs(const std::string& script);

std::string buildWIADiscoveryScript();

struct wiaScanParams {
  std::string DevID;
  std::string OutDir;
  int64_t DPI = 300;
  int Intent = 1;  // 1 colour, 2 greyscale, 4 black and white
  int UseADF = 0;
  int UseDuplex = 0;
  int64_t MaxPages = 1;
};
wiaScanParams wiaParamsFor(const model::ScannerInfo& scanner, const model::ScanSettings& s,
                           const std::string& outDir);
std::string buildWIAScanScript(const wiaScanParams& p);

// One line of the discovery script's output.
struct wiaDevEntry {
  std::string ID;
  std::string Name;
  std::string Manufacturer;
};
// The discovery output as entries; empty for "[]", nothing or anything that
// is not the expected JSON. A single object counts as a list of one.
std::vector<wiaDevEntry> parseWIADiscoveryOutput(std::string_view out);

// The scanner record of a discovered local device.
model::ScannerInfo localScannerRecord(const wiaDevEntry& e, int64_t nowUnix);
// Records for the entries with an id, in order, each logged.
std::vector<model::ScannerInfo> localScannerRecords(const std::vector<wiaDevEntry>& entries, int64_t nowUnix,
                                                    activity::Logger* log);

// The "page_*.jpg" files of the folder, sorted by name; files under 100
// bytes or unreadable are skipped. Each page goes to OnPage; its error ends
// the scan with the count so far. No page file at all: "... не вернул изображений".
model::ScanOutcome collectWIAPages(const std::filesystem::path& dir, const model::ScanSettings& s,
                                   const model::ProgressCallbacks& cb);

// A fresh "tolvane-wia-<unique>" folder in the system's temporary folder.
Result<std::filesystem::path> makeWIATempDir();

// ---- SANE helpers (pure) ----

struct saneDeviceEntry {
  std::string Name;  // the SANE device name, e.g. "genesys:libusb:001:004"
  std::string Vendor;
  std::string Model;
};
// The display name of a SANE device ("Vendor Model", the model alone when it
// already names the vendor).
std::string saneDisplayName(const saneDeviceEntry& d);
// The device to open for a scanner record: the one named by WIADeviceID, or
// else the only device whose vendor and model match the record (USB names
// change when a scanner is plugged in again). Empty when there is none.
std::string pickSANEDevice(const std::vector<saneDeviceEntry>& devices, const model::ScannerInfo& scanner);

// The option value among `choices` for a wanted source or mode; empty when
// none fits.
std::string saneSourceChoice(const std::vector<std::string>& choices, std::string_view source);
std::string saneModeChoice(const std::vector<std::string>& choices, std::string_view colorMode);

}  // namespace tolvane::protocol::local
