/*
 * Completes scanner profiles and moves them to and from JSON. Reading leaves absent members as
 * they were and applies no defaults, so a profile read from partial JSON can have empty texts,
 * zeros and no id until EnsureDefaults is called. The writer and the reader use the same member
 * names and must be kept in step, or a field is lost between writing and reading back.
 */
#include "model/scanner.h"

#include "model/ids.h"

namespace tolvane::model {

// Only unset or out-of-range values are replaced, so a second call changes nothing, the id
// included.
void ScannerInfo::EnsureDefaults() {
  if (NativePort < 1) NativePort = 54921;
  // WIA wins over the feeder: a device with both gets "usb".
  if (Icon.empty()) Icon = HasWIA ? "usb" : (SupportsADF ? "mfp" : "scanner");
  if (PreferredProtocol.empty()) PreferredProtocol = HasWIA ? "wia" : "auto";
  if (DefaultSource.empty()) DefaultSource = "platen";
  if (DefaultColorMode.empty()) DefaultColorMode = "color";
  if (DefaultPaperSize.empty()) DefaultPaperSize = "a4";
  // 72 and 2400 both become 300; 75 and 1200 stay.
  if (DefaultDPI < 75 || DefaultDPI > 1200) DefaultDPI = 300;
  // Anything below 1 counts as unset. The feeder's default height, 14000, exceeds the platen's
  // 11700.
  if (MaxPlatenWidth1000 < 1) MaxPlatenWidth1000 = 8500;
  if (MaxPlatenHeight1000 < 1) MaxPlatenHeight1000 = 11700;
  if (MaxADFWidth1000 < 1) MaxADFWidth1000 = 8500;
  if (MaxADFHeight1000 < 1) MaxADFHeight1000 = 14000;
  if (SupportedDPIs.empty()) SupportedDPIs = {100, 150, 200, 300, 600};
  if (ID.empty()) {
    // The WIA form comes from the device id alone, so the same device gets the same id again; it
    // has at most 40 characters, as sanitizeID cuts to 36. The other forms carry random hex
    // digits, so two profiles made for one IP normally differ. In an IPv4 text the dots become
    // underscores.
    if (HasWIA && !WIADeviceID.empty())
      ID = "wia_" + sanitizeID(WIADeviceID);
    else if (!IP.empty())
      ID = "prof_" + sanitizeID(IP) + "_" + NewUUID().substr(0, 4);
    else
      ID = "prof_" + NewUUID().substr(0, 8);
  }
}

ojson ToJSON(const ScannerInfo& s) {
  ojson j = ojson::object();
  j["id"] = s.ID;
  j["ip"] = s.IP;
  j["name"] = s.Name;
  j["model"] = s.Model;
  j["manufacturer"] = s.Manufacturer;
  j["serial"] = s.Serial;
  j["icon"] = s.Icon;
  j["location"] = s.Location;
  j["preferredProtocol"] = s.PreferredProtocol;
  j["defaultSource"] = s.DefaultSource;
  j["defaultColorMode"] = s.DefaultColorMode;
  j["defaultPaperSize"] = s.DefaultPaperSize;
  j["defaultDpi"] = s.DefaultDPI;
  j["wsdDeviceUrl"] = s.WSDDeviceURL;
  j["wsdScanUrl"] = s.WSDScanURL;
  j["esclBaseUrl"] = s.ESCLBaseURL;
  j["nativePort"] = s.NativePort;
  // Left out when empty, unlike the other members; the reader then keeps what it had.
  if (!s.WIADeviceID.empty()) j["wiaDeviceId"] = s.WIADeviceID;
  j["hasWsd"] = s.HasWSD;
  j["hasNative54921"] = s.HasNative54921;
  j["hasEscl"] = s.HasESCL;
  j["hasWia"] = s.HasWIA;
  j["supportsPlaten"] = s.SupportsPlaten;
  j["supportsAdf"] = s.SupportsADF;
  j["supportsDuplex"] = s.SupportsDuplex;
  j["maxPlatenWidth1000"] = s.MaxPlatenWidth1000;
  j["maxPlatenHeight1000"] = s.MaxPlatenHeight1000;
  j["maxAdfWidth1000"] = s.MaxADFWidth1000;
  j["maxAdfHeight1000"] = s.MaxADFHeight1000;
  j["supportedDpis"] = s.SupportedDPIs;  // an empty list stays [] (never null)
  j["statusText"] = s.StatusText;
  j["discoverySource"] = s.DiscoverySource;
  j["online"] = s.Online;
  j["lastCheckedUnix"] = s.LastCheckedUnix;
  return j;
}

void ReadScannerInfo(const json& j, ScannerInfo& s) {
  if (j.is_null()) return;
  // Members are set in order, so a throw further down leaves s partly filled.
  if (!j.is_object()) throw JSONTypeError{"scanner"};
  ReadMember(j, "id", s.ID);
  ReadMember(j, "ip", s.IP);
  ReadMember(j, "name", s.Name);
  ReadMember(j, "model", s.Model);
  ReadMember(j, "manufacturer", s.Manufacturer);
  ReadMember(j, "serial", s.Serial);
  ReadMember(j, "icon", s.Icon);
  ReadMember(j, "location", s.Location);
  ReadMember(j, "preferredProtocol", s.PreferredProtocol);
  ReadMember(j, "defaultSource", s.DefaultSource);
  ReadMember(j, "defaultColorMode", s.DefaultColorMode);
  ReadMember(j, "defaultPaperSize", s.DefaultPaperSize);
  ReadMember(j, "defaultDpi", s.DefaultDPI);
  ReadMember(j, "wsdDeviceUrl", s.WSDDeviceURL);
  ReadMember(j, "wsdScanUrl", s.WSDScanURL);
  ReadMember(j, "esclBaseUrl", s.ESCLBaseURL);
  ReadMember(j, "nativePort", s.NativePort);
  ReadMember(j, "wiaDeviceId", s.WIADeviceID);
  ReadMember(j, "hasWsd", s.HasWSD);
  ReadMember(j, "hasNative54921", s.HasNative54921);
  ReadMember(j, "hasEscl", s.HasESCL);
  ReadMember(j, "hasWia", s.HasWIA);
  ReadMember(j, "supportsPlaten", s.SupportsPlaten);
  ReadMember(j, "supportsAdf", s.SupportsADF);
  ReadMember(j, "supportsDuplex", s.SupportsDuplex);
  ReadMember(j, "maxPlatenWidth1000", s.MaxPlatenWidth1000);
  ReadMember(j, "maxPlatenHeight1000", s.MaxPlatenHeight1000);
  ReadMember(j, "maxAdfWidth1000", s.MaxADFWidth1000);
  ReadMember(j, "maxAdfHeight1000", s.MaxADFHeight1000);
  ReadMember(j, "supportedDpis", s.SupportedDPIs);
  ReadMember(j, "statusText", s.StatusText);
  ReadMember(j, "discoverySource", s.DiscoverySource);
  ReadMember(j, "online", s.Online);
  ReadMember(j, "lastCheckedUnix", s.LastCheckedUnix);
}

Result<ScannerInfo> ScannerInfoFromJSON(const json& j) {
  // A local takes the partial result of a failed read, and the caller gets only the error. null
  // input succeeds and gives a profile of initial values.
  ScannerInfo s;
  try {
    ReadScannerInfo(j, s);
  } catch (const JSONTypeError& e) {
    return Failf("неверный тип поля {}", e.key);
  }
  return s;
}

}  // namespace tolvane::model
