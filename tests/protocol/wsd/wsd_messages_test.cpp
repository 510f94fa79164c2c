// The SOAP messages the hub sends to WSD devices, byte for byte (with the
// fresh message identifiers masked).

#include <gtest/gtest.h>

#include <set>

#include "fake_wsd_device.h"
#include "protocol/wsd/wsd.h"
#include "protocol/wsd/wsd_internal.h"

namespace tolvane::protocol::wsd {
namespace {

using testing::MaskUUIDs;

// The expected messages are spelled out as text, not parsed, so attribute order, prefixes and the
// lack of whitespace between tags are all part of what is checked.
constexpr const char* kDecl = R"(<?xml version="1.0" encoding="utf-8"?>)";
// The leading space belongs to the string, because it is pasted directly after the Envelope tag
// name. The probe and the transfer Get declare other namespaces and so write out their own
// envelopes.
constexpr const char* kNs3 =
    R"( xmlns:soap="http://www.w3.org/2003/05/soap-envelope" xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:wscn="http://schemas.microsoft.com/windows/2006/08/wdp/scan")";
constexpr const char* kReply =
    "<wsa:ReplyTo><wsa:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:Address>"
    "</wsa:ReplyTo>";

// Both strings go in verbatim, so a caller passes the address already escaped, as it must appear
// in the message. With reply false the ReplyTo element is missing altogether, not empty.
std::string header(const std::string& to, const std::string& action, bool reply) {
  return "<soap:Header><wsa:To>" + to + "</wsa:To><wsa:Action>" + action +
         "</wsa:Action><wsa:MessageID>uuid:X</wsa:MessageID>" + (reply ? kReply : "") + "</soap:Header>";
}

// Replaces the random message identifier with the fixed text that header() expects. The count
// matters too: a message with no identifier, or with a second one, fails here. EXPECT does not
// abort, so the caller's comparison still runs.
std::string masked(const std::string& msg) {
  int n = 0;
  auto m = MaskUUIDs(msg, &n);
  EXPECT_EQ(n, 1) << msg;
  return m;
}

TEST(WSDMessages, ProbeIsTheDiscoveryProbeForDevices) {
  std::string want = std::string(kDecl) +
                     R"(<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope")"
                     R"( xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
                     R"( xmlns:wsd="http://schemas.xmlsoap.org/ws/2005/04/discovery")"
                     R"( xmlns:wsdp="http://schemas.xmlsoap.org/ws/2006/02/devprof">)" +
                     header("urn:schemas-xmlsoap-org:ws:2005:04:discovery",
                            "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe", false) +
                     "<soap:Body><wsd:Probe><wsd:Types>wsdp:Device</wsd:Types></wsd:Probe></soap:Body>"
                     "</soap:Envelope>";
  EXPECT_EQ(masked(BuildWSDiscoveryProbeXML()), want);
}

// The 20 probes differ from one another in nothing but their identifier, and so do the 20 Get
// messages. The set drops duplicates, so a single repeated identifier would leave fewer than 40
// entries.
TEST(WSDMessages, EveryMessageGetsAFreshIdentifier) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(BuildWSDiscoveryProbeXML());
  for (int i = 0; i < 20; ++i) seen.insert(buildWSTransferGetXML("http://a/"));
  EXPECT_EQ(seen.size(), 40u);
}

// The address is passed in raw and must come out escaped in the To header: the ampersand and both
// angle brackets become entities, while the port and the rest of the query stay as they are.
TEST(WSDMessages, TransferGetHasAnEmptyBody) {
  std::string want = std::string(kDecl) +
                     R"(<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope")"
                     R"( xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing">)" +
                     header("http://10.0.0.5:80/WSD/DEVICE?a=1&amp;b=&lt;2&gt;",
                            "http://schemas.xmlsoap.org/ws/2004/09/transfer/Get", true) +
                     "<soap:Body/></soap:Envelope>";
  EXPECT_EQ(masked(buildWSTransferGetXML("http://10.0.0.5:80/WSD/DEVICE?a=1&b=<2>")), want);
}

TEST(WSDMessages, GetScannerElementsAsksForThreeElements) {
  std::string want = std::string(kDecl) + "<soap:Envelope" + kNs3 + ">" +
                     header("http://10.0.0.5/WSD/Scan",
                            "http://schemas.microsoft.com/windows/2006/08/wdp/scan/GetScannerElements", true) +
                     "<soap:Body><wscn:GetScannerElementsRequest><wscn:RequestedElements>"
                     "<wscn:Name>wscn:ScannerDescription</wscn:Name><wscn:Name>wscn:ScannerConfiguration</wscn:Name>"
                     "<wscn:Name>wscn:ScannerStatus</wscn:Name></wscn:RequestedElements>"
                     "</wscn:GetScannerElementsRequest></soap:Body></soap:Envelope>";
  EXPECT_EQ(masked(buildGetScannerElementsXML("http://10.0.0.5/WSD/Scan")), want);
}

// Wraps a ticket body in the parts that stay the same for each CreateScanJob message, so the
// ticket tests differ just in what depends on the settings.
std::string createEnvelope(const std::string& ticket) {
  return std::string(kDecl) + "<soap:Envelope" + kNs3 + ">" +
         header("http://10.0.0.5/WSD/Scan", "http://schemas.microsoft.com/windows/2006/08/wdp/scan/CreateScanJob",
                true) +
         "<soap:Body><wscn:CreateScanJobRequest><wscn:ScanTicket><wscn:JobDescription>"
         "<wscn:JobName>TolvaneHub</wscn:JobName><wscn:JobOriginatingUserName>Tolvane</wscn:JobOriginatingUserName>"
         "</wscn:JobDescription><wscn:DocumentParameters>" +
         ticket + "</wscn:DocumentParameters></wscn:ScanTicket></wscn:CreateScanJobRequest></soap:Body></soap:Envelope>";
}

model::ScanSettings settingsOf(std::string source, std::string color, std::string paper, int64_t dpi,
                               int64_t brightness, int64_t contrast, int64_t maxPages) {
  model::ScanSettings s;
  s.Source = std::move(source);
  s.ColorMode = std::move(color);
  s.PaperSize = std::move(paper);
  s.DPI = dpi;
  s.Brightness = brightness;
  s.Contrast = contrast;
  s.MaxPages = maxPages;
  // The builder gets normalized settings, so the numbers expected below hold for the values after
  // this call.
  s.Normalize();
  return s;
}

// One non-zero exposure value is enough for the whole Exposure block: brightness 10 goes out as
// 200 and contrast is still written as 0. The region is A4 in thousandths of an inch: 210 mm /
// 25.4 gives 8268 and 297 mm / 25.4 gives 11693. Color selects both RGB24 and the content type
// Mixed.
TEST(WSDMessages, StandardTicketWithExposure) {
  auto msg = buildCreateScanJobXML("http://10.0.0.5/WSD/Scan", model::ScannerInfo{}, false,
                                   settingsOf("platen", "color", "a4", 300, 10, 0, 0));
  std::string want = createEnvelope(
      "<wscn:Format>jfif</wscn:Format><wscn:ImagesToTransfer>1</wscn:ImagesToTransfer>"
      "<wscn:InputSource wscn:MustHonor=\"true\">Platen</wscn:InputSource><wscn:ContentType>Mixed</wscn:ContentType>"
      "<wscn:Exposure><wscn:ExposureSettings><wscn:Brightness>200</wscn:Brightness><wscn:Contrast>0</wscn:Contrast>"
      "</wscn:ExposureSettings></wscn:Exposure><wscn:MediaSides><wscn:MediaFront><wscn:ScanRegion>"
      "<wscn:ScanRegionXOffset>0</wscn:ScanRegionXOffset><wscn:ScanRegionYOffset>0</wscn:ScanRegionYOffset>"
      "<wscn:ScanRegionWidth>8268</wscn:ScanRegionWidth><wscn:ScanRegionHeight>11693</wscn:ScanRegionHeight>"
      "</wscn:ScanRegion><wscn:ColorProcessing>RGB24</wscn:ColorProcessing><wscn:Resolution><wscn:Width>300"
      "</wscn:Width><wscn:Height>300</wscn:Height></wscn:Resolution></wscn:MediaFront></wscn:MediaSides>");
  EXPECT_EQ(masked(msg), want);
}

// With brightness and contrast both 0 the Exposure element is left out entirely. From the feeder
// the page limit of 7 becomes the image count. A duplex job still describes just MediaFront; the
// second side is requested through the ADFDuplex source alone.
TEST(WSDMessages, StandardTicketWithoutExposureFromTheFeeder) {
  auto msg = buildCreateScanJobXML("http://10.0.0.5/WSD/Scan", model::ScannerInfo{}, false,
                                   settingsOf("adf_duplex", "bw", "legal", 200, 0, 0, 7));
  std::string want = createEnvelope(
      "<wscn:Format>jfif</wscn:Format><wscn:ImagesToTransfer>7</wscn:ImagesToTransfer>"
      "<wscn:InputSource wscn:MustHonor=\"true\">ADFDuplex</wscn:InputSource><wscn:ContentType>Text"
      "</wscn:ContentType><wscn:MediaSides><wscn:MediaFront><wscn:ScanRegion>"
      "<wscn:ScanRegionXOffset>0</wscn:ScanRegionXOffset><wscn:ScanRegionYOffset>0</wscn:ScanRegionYOffset>"
      "<wscn:ScanRegionWidth>8500</wscn:ScanRegionWidth><wscn:ScanRegionHeight>14000</wscn:ScanRegionHeight>"
      "</wscn:ScanRegion><wscn:ColorProcessing>BlackAndWhite1</wscn:ColorProcessing><wscn:Resolution><wscn:Width>200"
      "</wscn:Width><wscn:Height>200</wscn:Height></wscn:Resolution></wscn:MediaFront></wscn:MediaSides>");
  EXPECT_EQ(masked(msg), want);
}

// Brightness -20, contrast 30, three pages and a known paper size would each add something to a
// standard ticket. Their absence here therefore comes from the compatible flag and not from
// default settings.
TEST(WSDMessages, CompatibleTicketLeavesOutCountRegionExposureAndMustHonor) {
  auto msg = buildCreateScanJobXML("http://10.0.0.5/WSD/Scan", model::ScannerInfo{}, true,
                                   settingsOf("adf", "grayscale", "a4", 150, -20, 30, 3));
  std::string want = createEnvelope(
      "<wscn:Format>jfif</wscn:Format><wscn:InputSource>ADF</wscn:InputSource><wscn:ContentType>Text"
      "</wscn:ContentType><wscn:MediaSides><wscn:MediaFront><wscn:ColorProcessing>Grayscale8</wscn:ColorProcessing>"
      "<wscn:Resolution><wscn:Width>150</wscn:Width><wscn:Height>150</wscn:Height></wscn:Resolution>"
      "</wscn:MediaFront></wscn:MediaSides>");
  EXPECT_EQ(masked(msg), want);
}

// Returns the text between the first opening marker and the next closing one. The marker for a
// missing element can't equal an expected number, so an element left out shows up as a failure
// rather than as an empty value. Without a closing marker the rest of the string is returned.
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  auto b = s.find(open);
  if (b == std::string::npos) return "<absent>";
  b += open.size();
  return s.substr(b, s.find(close, b) - b);
}

TEST(WSDMessages, RegionAndImageCount) {
  struct Case {
    std::string source, paper;
    int64_t maxPages;
    model::ScannerInfo rec;
    std::string width, height, images;
  };
  // These limits lie below A4 in both directions, and the feeder's differ from the platen's, so
  // the cases show which pair was used.
  model::ScannerInfo small;
  small.MaxPlatenWidth1000 = 8000;
  small.MaxPlatenHeight1000 = 11000;
  small.MaxADFWidth1000 = 8200;
  small.MaxADFHeight1000 = 11500;
  // The region is the paper size cut down to the limits of the chosen source: A4 from the platen
  // of "small" gives 8000 by 11000, not 8268 by 11693. An empty record cuts nothing. Paper "auto"
  // takes 8500 by 11700 on the platen and 8500 by 14000 in the feeder. The platen asks for one
  // image even with a page limit of 5; the feeder passes the limit on, with 0 staying 0.
  std::vector<Case> cases = {
      {"platen", "a4", 0, {}, "8268", "11693", "1"},
      {"platen", "letter", 5, {}, "8500", "10984", "1"},
      {"adf", "legal", 0, {}, "8500", "14000", "0"},
      {"platen", "auto", 0, {}, "8500", "11700", "1"},
      {"adf", "auto", 0, {}, "8500", "14000", "0"},
      {"adf", "a5", 2, {}, "5827", "8268", "2"},
      {"platen", "a4", 0, small, "8000", "11000", "1"},
      {"adf", "a4", 0, small, "8200", "11500", "0"},
      {"adf_duplex", "auto", 0, small, "8200", "11500", "0"},
  };
  for (const auto& c : cases) {
    auto msg = buildCreateScanJobXML("http://x/", c.rec, false, settingsOf(c.source, "color", c.paper, 300, 0, 0,
                                                                             c.maxPages));
    SCOPED_TRACE(c.source + " " + c.paper);
    EXPECT_EQ(between(msg, "<wscn:ScanRegionWidth>", "<"), c.width);
    EXPECT_EQ(between(msg, "<wscn:ScanRegionHeight>", "<"), c.height);
    EXPECT_EQ(between(msg, "<wscn:ImagesToTransfer>", "<"), c.images);
  }
}

// Address, job id and token come from outside the builder, so each carries a character that would
// break the XML if it were pasted in unescaped. Quotes are escaped as well, even in element text.
TEST(WSDMessages, RetrieveImageEscapesEveryValue) {
  std::string want = std::string(kDecl) + "<soap:Envelope" + kNs3 + ">" +
                     header("http://10.0.0.5/WSD/Scan?x=&quot;1&quot;",
                            "http://schemas.microsoft.com/windows/2006/08/wdp/scan/RetrieveImage", true) +
                     "<soap:Body><wscn:RetrieveImageRequest><wscn:JobId>7&amp;8</wscn:JobId><wscn:JobToken>"
                     "&lt;t&gt;</wscn:JobToken><wscn:DocumentDescription><wscn:DocumentName>SCAN_007.JPG"
                     "</wscn:DocumentName></wscn:DocumentDescription></wscn:RetrieveImageRequest></soap:Body>"
                     "</soap:Envelope>";
  EXPECT_EQ(masked(buildRetrieveImageXML("http://10.0.0.5/WSD/Scan?x=\"1\"", "7&8", "<t>", documentName(7))),
            want);
}

// CancelJob is the one scanner request here that is built without a ReplyTo element. The job id is
// escaped as in RetrieveImage.
TEST(WSDMessages, CancelJobHasNoReplyAddress) {
  std::string want = std::string(kDecl) + "<soap:Envelope" + kNs3 + ">" +
                     header("http://10.0.0.5/WSD/Scan",
                            "http://schemas.microsoft.com/windows/2006/08/wdp/scan/CancelJob", false) +
                     "<soap:Body><wscn:CancelJobRequest><wscn:JobId>42&lt;</wscn:JobId></wscn:CancelJobRequest>"
                     "</soap:Body></soap:Envelope>";
  EXPECT_EQ(masked(buildCancelJobXML("http://10.0.0.5/WSD/Scan", "42<")), want);
}

// The number is padded to at least three digits but never cut: 7 becomes 007, while 1234 keeps all
// four digits, so names stay distinct past page 999.
TEST(WSDMessages, DocumentNames) {
  EXPECT_EQ(documentName(1), "SCAN_001.JPG");
  EXPECT_EQ(documentName(7), "SCAN_007.JPG");
  EXPECT_EQ(documentName(100), "SCAN_100.JPG");
  EXPECT_EQ(documentName(1234), "SCAN_1234.JPG");
}

}  // namespace
}  // namespace tolvane::protocol::wsd
