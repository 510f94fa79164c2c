#pragma once
// A scanner profile as stored in config.json and sent to clients.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tolvane::model {

struct ScannerInfo {
  std::string ID;
  std::string IP;
  std::string Name;
  std::string Model;
  std::string Manufacturer;
  std::string Serial;
  std::string Icon;
  std::string Location;
  std::string PreferredProtocol;
  std::string DefaultSource;
  std::string DefaultColorMode;
  std::string DefaultPaperSize;
  int64_t DefaultDPI = 0;
  std::string WSDDeviceURL;
  std::string WSDScanURL;
  std::string ESCLBaseURL;
  int64_t NativePort = 0;
  std::string WIADeviceID;
  bool HasWSD = false;
  bool HasNative54921 = false;
  bool HasESCL = false;
  bool HasWIA = false;
  bool SupportsPlaten = false;
  bool SupportsADF = false;
  bool SupportsDuplex = false;
  int64_t MaxPlatenWidth1000 = 0;
  int64_t MaxPlatenHeight1000 = 0;
  int64_t MaxADFWidth1000 = 0;
  int64_t MaxADFHeight1000 = 0;
  std::vector<int64_t> SupportedDPIs;
  std::string StatusText;
  std::string DiscoverySource;
  bool Online = false;
  int64_t LastCheckedUnix = 0;

  // Fills defaults and, when empty, a generated id.
  void EnsureDefaults();
  bool operator==(const ScannerInfo&) const = default;
};

ojson ToJSON(const ScannerInfo& s);
// Throws JSONTypeError on a member of the wrong type; absent members keep.
void ReadScannerInfo(const json& j, ScannerInfo& into);
Result<ScannerInfo> ScannerInfoFromJSON(const json& j);

}  // namespace tolvane::model
