#pragma once
// The WSD driver's building blocks: SOAP message builders, answer readers,
// the device exchanges and the two driver loops with their time limits as
// parameters. Used by the driver's own files and its tests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/logger.h"
#include "base/context.h"
#include "base/result.h"
#include "model/page.h"
#include "model/scan_settings.h"
#include "model/scanner.h"
#include "protocol/http.h"
#include "protocol/wsd/wsd.h"

namespace tolvane::protocol::wsd {

inline constexpr std::string_view kNsSoap = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kNsWsa = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view kNsWsd = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
inline constexpr std::string_view kNsWsdp = "http://schemas.xmlsoap.org/ws/2006/02/devprof";
inline constexpr std::string_view kNsWscn = "http://schemas.microsoft.com/windows/2006/08/wdp/scan";
inline constexpr std::string_view kNsTransfer = "http://schemas.xmlsoap.org/ws/2004/09/transfer";
inline constexpr std::string_view kAnonymousAddress =
    "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
inline constexpr std::string_view kDiscoveryTarget = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
inline constexpr std::string_view kSoapContentType = "application/soap+xml; charset=utf-8";
inline constexpr std::string_view kRetrieveAccept = "multipart/related, application/soap+xml, image/jpeg, */*";

using std::chrono::milliseconds;

// Time limits and ports of one probe. The defaults are the real ones; tests
// shorten the limits and move the ports to free ones on loopback.
struct ProbeOptions {
  milliseconds HTTPLimit{3500};  // each WS-Transfer Get and GetScannerElements
  milliseconds UDPLimit{1100};   // the unicast WS-Discovery probe, send and receive
  uint16_t UDPPort = kWSDiscoveryPort;
  int HTTPPort = 0;     // port of the fixed http:// candidates; 0 = the scheme's own
  int WSDHTTPPort = 5357;  // the WSD host port the fixed ":5357" candidates use
  int HTTPSPort = 0;    // port of the fixed https:// candidates; 0 = the scheme's own
};

// Time limits of one scan job.
struct ScanOptions {
  milliseconds JobLimit{90000};     // job creation, the first page, every platen page
  milliseconds PageLimit{35000};    // each later feeder page
  milliseconds CancelLimit{3000};   // CancelJob, independent of the job's context
  int HTTPPort = 0;  // port of the scan-service address made from the IP; 0 = the scheme's own
};

// Messages (one line each, a fresh message identifier per call).
std::string buildWSTransferGetXML(std::string_view to);
std::string buildGetScannerElementsXML(std::string_view to);
// `rec` is taken by value: the ticket applies the record's defaults to a copy.
std::string buildCreateScanJobXML(std::string_view url, model::ScannerInfo rec, bool compatible,
                                  const model::ScanSettings& settings);
std::string buildRetrieveImageXML(std::string_view url, std::string_view jobId, std::string_view jobToken,
                                  std::string_view documentName);
std::string buildCancelJobXML(std::string_view url, std::string_view jobId);
// "SCAN_007.JPG" for page 7.
std::string documentName(int64_t page);

// The device's own ProbeMatch answer to a unicast Probe sent to address:port,
// read as XAddrs; empty on any failure. One deadline of `limit` covers the
// whole exchange; no context is consulted.
std::vector<std::string> probeWSDUnicastUDP(std::string_view address, milliseconds limit,
                                            uint16_t port = kWSDiscoveryPort);

// POST of the message; the body as text on a 2xx answer, else "HTTP %d: %v".
Result<std::string> sendWSTransferGet(const Context& ctx, const HTTPClient& client, const std::string& deviceURL);
Result<std::string> sendGetScannerElements(const Context& ctx, const HTTPClient& client,
                                           const std::string& scanURL);

void parseWSDDeviceMeta(std::string_view doc, model::ScannerInfo& rec);
std::string extractWSDScanServiceURL(std::string_view doc, std::string_view address);
void parseWSDElements(std::string_view doc, model::ScannerInfo& rec);

struct WSDImage {
  std::string Data;
  std::string MimeType;
};
// The image of a RetrieveImage answer (plain image or multipart); both empty
// when there is none.
WSDImage extractWSDImage(std::string_view contentType, std::string_view body);
bool isNoMoreImagesFault(std::string_view text);
bool isFatalWSDDeviceFault(std::string_view text);
std::string extractSoapFault(std::string_view body, int status);

// A whole decimal number with an optional sign and nothing around it.
std::optional<int64_t> wholeNumber(std::string_view s);

// "host" or "host:port" for building a device address; port 0 leaves the scheme's own.
std::string hostWithPort(std::string_view host, int port);

// A text in double quotes with backslash escapes for quotes, backslashes,
// control bytes and bytes that are not UTF-8 (how job values are logged).
std::string quoteText(std::string_view s);

void cancelWSDJob(std::string_view url, std::string_view jobId, activity::Logger* log,
                  milliseconds limit = milliseconds{3000});

// The two candidate lists of a probe, each entry rewritten towards the
// probed address, empties and repeats left out.
std::vector<std::string> deviceCandidates(std::string_view address, std::string_view hint,
                                          const std::vector<std::string>& fromUDP, const ProbeOptions& opt);
std::vector<std::string> scanServiceCandidates(std::string_view address, std::string_view fromMetadata,
                                               std::string_view known, const ProbeOptions& opt);

// Pages to request: 1 in single-page mode, else the device's count when it
// is below the user's limit, else the user's limit or 100.
int64_t pageLimit(bool singlePage, std::string_view finalImages, int64_t maxPages);

bool probeWSD(const Context& ctx, const std::string& ip, const std::string& deviceHint, model::ScannerInfo& rec,
              activity::Logger* log, const ProbeOptions& opt);
model::ScanOutcome scanWSD(const Context& ctx, const model::ScannerInfo& scanner, const model::ScanSettings& settings,
                           const model::ProgressCallbacks& cb, activity::Logger* log, const ScanOptions& opt);

}  // namespace tolvane::protocol::wsd
