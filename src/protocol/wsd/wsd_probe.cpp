// Probing one address for WSD: find a device address that answers the
// WS-Transfer metadata request, the scan service it names, and read the
// scanner's elements. Nothing here fails with an error: every unreachable
// address or unreadable answer only moves on to the next candidate.

#include <algorithm>

#include <fmt/format.h>

#include "protocol/http.h"
#include "protocol/urls.h"
#include "protocol/wsd/wsd.h"
#include "protocol/wsd/wsd_internal.h"

namespace tolvane::protocol::wsd {

namespace {

// Adds the candidate, rewritten towards the probed address, unless it is
// empty or already listed.
void addCandidate(std::vector<std::string>& list, std::string_view candidate, std::string_view address) {
  auto url = RewriteHostIfNeeded(candidate, address);
  if (url.empty() || std::find(list.begin(), list.end(), url) != list.end()) return;
  list.push_back(std::move(url));
}

Result<std::string> postSOAP(const Context& ctx, const HTTPClient& client, const std::string& url,
                             const std::string& message) {
  auto r = DoHTTP(ctx, client, "POST", url, kSoapContentType, message);
  if (r.Ok() && r.Status >= 200 && r.Status <= 299) return std::move(r.Body);
  return Failf("HTTP {}: {}", r.Status, r.Err ? r.Err->Text() : std::string("<nil>"));
}

}  // namespace

std::vector<std::string> deviceCandidates(std::string_view address, std::string_view hint,
                                          const std::vector<std::string>& fromUDP, const ProbeOptions& opt) {
  std::vector<std::string> list;
  addCandidate(list, hint, address);
  for (const auto& u : fromUDP) addCandidate(list, u, address);
  const auto plain = hostWithPort(address, opt.HTTPPort);
  addCandidate(list, fmt::format("http://{}/WSD/DEVICE", plain), address);
  addCandidate(list, fmt::format("http://{}/WebServices/Device", plain), address);
  addCandidate(list, fmt::format("http://{}/wsd/device", plain), address);
  addCandidate(list, fmt::format("http://{}/WSD/DEVICE", hostWithPort(address, opt.WSDHTTPPort)), address);
  addCandidate(list, fmt::format("https://{}/WSD/DEVICE", hostWithPort(address, opt.HTTPSPort)), address);
  return list;
}

std::vector<std::string> scanServiceCandidates(std::string_view address, std::string_view fromMetadata,
                                               std::string_view known, const ProbeOptions& opt) {
  std::vector<std::string> list;
  addCandidate(list, fromMetadata, address);
  addCandidate(list, known, address);
  const auto plain = hostWithPort(address, opt.HTTPPort);
  addCandidate(list, fmt::format("http://{}/WSD/Scan", plain), address);
  addCandidate(list, fmt::format("http://{}/WSD/SCAN", plain), address);
  addCandidate(list, fmt::format("http://{}/WebServices/ScannerService", plain), address);
  addCandidate(list, fmt::format("http://{}/WSD/Scan", hostWithPort(address, opt.WSDHTTPPort)), address);
  addCandidate(list, fmt::format("https://{}/WSD/Scan", hostWithPort(address, opt.HTTPSPort)), address);
  return list;
}

Result<std::string> sendWSTransferGet(const Context& ctx, const HTTPClient& client, const std::string& deviceURL) {
  return postSOAP(ctx, client, deviceURL, buildWSTransferGetXML(deviceURL));
}

Result<std::string> sendGetScannerElements(const Context& ctx, const HTTPClient& client,
                                           const std::string& scanURL) {
  return postSOAP(ctx, client, scanURL, buildGetScannerElementsXML(scanURL));
}

bool probeWSD(const Context& ctx, const std::string& ip, const std::string& deviceHint, model::ScannerInfo& rec,
              activity::Logger* log, const ProbeOptions& opt) {
  const auto client = NewScannerHTTPClient(opt.HTTPLimit);

  // The UDP step has its own short limit and does not follow the context.
  const auto fromUDP = probeWSDUnicastUDP(ip, opt.UDPLimit, opt.UDPPort);
  std::string scanFromMetadata;
  for (const auto& device : deviceCandidates(ip, deviceHint, fromUDP, opt)) {
    if (ctx.Done()) return false;
    auto meta = sendWSTransferGet(ctx, client, device);
    if (!meta || meta->empty()) continue;
    // Metadata without a scan service still says what the device is.
    parseWSDDeviceMeta(*meta, rec);
    scanFromMetadata = extractWSDScanServiceURL(*meta, ip);
    if (!scanFromMetadata.empty()) {
      rec.WSDDeviceURL = device;
      activity::Info(log, "WSD", "WS-Transfer OK: {} -> {}", device, scanFromMetadata);
      break;
    }
  }

  for (const auto& scan : scanServiceCandidates(ip, scanFromMetadata, rec.WSDScanURL, opt)) {
    if (ctx.Done()) return false;
    auto elements = sendGetScannerElements(ctx, client, scan);
    if (!elements) continue;
    if (elements->find("ScannerElements") == std::string::npos &&
        elements->find("ScannerConfiguration") == std::string::npos)
      continue;
    rec.HasWSD = true;
    rec.WSDScanURL = scan;
    parseWSDElements(*elements, rec);
    activity::Info(log, "WSD", "GetScannerElements OK: {} (model={}, adf={})", scan, rec.Model, rec.SupportsADF);
    return true;
  }

  // The metadata named a scan service: usable even though its elements could not be read.
  if (!scanFromMetadata.empty()) {
    rec.HasWSD = true;
    rec.WSDScanURL = scanFromMetadata;
    return true;
  }
  return false;
}

}  // namespace tolvane::protocol::wsd

namespace tolvane::protocol {

bool ProbeWSD(const Context& ctx, const std::string& ip, const std::string& deviceHint, model::ScannerInfo& rec,
              activity::Logger* log) {
  return wsd::probeWSD(ctx, ip, deviceHint, rec, log, wsd::ProbeOptions{});
}

}  // namespace tolvane::protocol
