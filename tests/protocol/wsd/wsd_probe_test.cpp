// The WSD probe against a fake device on 127.0.0.3: the unicast
// WS-Discovery exchange, the metadata request and GetScannerElements.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_wsd_device.h"
#include "protocol/drivers.h"
#include "protocol/wsd/wsd.h"
#include "protocol/wsd/wsd_internal.h"

namespace tolvane::protocol::wsd {
namespace {

using namespace tolvane::testing;
using namespace std::chrono_literals;

constexpr const char* kIP = "127.0.0.3";

// Builds the discovery answer around a space-separated address list. The endpoint address is a urn
// and not a place to connect to; just the XAddrs text should reach the candidates.
std::string probeMatch(const std::string& xaddrs) {
  return R"(<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope" )"
         R"(xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" )"
         R"(xmlns:wsd="http://schemas.xmlsoap.org/ws/2005/04/discovery"><soap:Header><wsa:Action>)"
         R"(http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action></soap:Header><soap:Body>)"
         "<wsd:ProbeMatches><wsd:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:uuid:1</wsa:Address>"
         "</wsa:EndpointReference><wsd:Types>wsdp:Device</wsd:Types><wsd:XAddrs>" +
         xaddrs + "</wsd:XAddrs></wsd:ProbeMatch></wsd:ProbeMatches></soap:Body></soap:Envelope>";
}

// As on a real device, the printer service comes first, so taking the first hosted service would
// send the scan requests to /WSD/PRINT. The scan address is pasted in raw and must not contain
// characters that need escaping.
std::string metadata(const std::string& scanAddress) {
  return SoapEnvelope(
      "<wsx:Metadata><wsx:MetadataSection><wsdp:ThisModel><wsdp:Manufacturer>Brother</wsdp:Manufacturer>"
      "<wsdp:ModelName>MFC-L2710DW</wsdp:ModelName></wsdp:ThisModel><wsdp:ThisDevice><wsdp:FriendlyName>"
      "Офис</wsdp:FriendlyName><wsdp:SerialNumber>E7X</wsdp:SerialNumber></wsdp:ThisDevice>"
      "</wsx:MetadataSection><wsx:MetadataSection><wsdp:Relationship>"
      "<wsdp:Hosted><wsa:EndpointReference><wsa:Address>http://localhost/WSD/PRINT</wsa:Address>"
      "</wsa:EndpointReference><wsdp:Types>wprt:PrinterServiceType</wsdp:Types></wsdp:Hosted>"
      "<wsdp:Hosted><wsa:EndpointReference><wsa:Address>" +
      scanAddress +
      "</wsa:Address></wsa:EndpointReference><wsdp:Types>wscn:ScannerServiceType</wsdp:Types></wsdp:Hosted>"
      "</wsdp:Relationship></wsx:MetadataSection></wsx:Metadata>");
}

const std::string kElements = SoapEnvelope(
    "<wscn:GetScannerElementsResponse><wscn:ScannerElements><wscn:ElementData Name=\"wscn:ScannerStatus\">"
    "<wscn:ScannerStatus><wscn:ScannerState>Idle</wscn:ScannerState></wscn:ScannerStatus></wscn:ElementData>"
    "<wscn:ElementData Name=\"wscn:ScannerConfiguration\"><wscn:ScannerConfiguration><wscn:Platen>"
    "<wscn:PlatenMaximumSize><wscn:Width>8500</wscn:Width><wscn:Height>11690</wscn:Height></wscn:PlatenMaximumSize>"
    "<wscn:PlatenResolutions><wscn:Widths><wscn:Width>300</wscn:Width><wscn:Width>600</wscn:Width></wscn:Widths>"
    "<wscn:Heights><wscn:Height>300</wscn:Height><wscn:Height>600</wscn:Height></wscn:Heights>"
    "</wscn:PlatenResolutions></wscn:Platen><wscn:ADF><wscn:ADFSupportsDuplex>false</wscn:ADFSupportsDuplex>"
    "<wscn:ADFFront><wscn:ADFMaximumSize><wscn:Width>8500</wscn:Width><wscn:Height>14000</wscn:Height>"
    "</wscn:ADFMaximumSize></wscn:ADFFront></wscn:ADF></wscn:ScannerConfiguration></wscn:ElementData>"
    "</wscn:ScannerElements></wscn:GetScannerElementsResponse>");

FakeResponse notFound() { return FakeResponse{404, "text/plain", "no"}; }

// The alternative HTTP port and the HTTPS port are closed ones, so candidates there fail quickly
// and never reach the fake server. Requests recorded by the server therefore come from the plain
// HTTP candidates, which the tests count and compare in order. The short UDP limit bounds the wait
// when the responder stays silent.
ProbeOptions optionsFor(const FakeHTTPServer& http, uint16_t udpPort) {
  ProbeOptions opt;
  opt.HTTPLimit = 3s;
  opt.UDPLimit = 400ms;
  opt.UDPPort = udpPort;
  opt.HTTPPort = http.Port();
  opt.WSDHTTPPort = ClosedPort(kIP);
  opt.HTTPSPort = ClosedPort(kIP);
  return opt;
}

// Looks for a part of a line, so whatever the logger may add around the message doesn't matter.
bool hasLine(const activity::Logger& log, const std::string& part) {
  for (const auto& l : log.Lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

TEST(WSDProbe, FindsTheScannerThroughDiscoveryAndMetadata) {
  // The metadata names the scan service with the server's port, known once it listens.
  std::string scanAddr;
  // The handler captures scanAddr by reference, because the address needs the server's port and
  // can't be filled in before the server exists. It must be set before the probe sends its first
  // request, since the metadata is built at that moment.
  FakeHTTPServer device(kIP, [&](const FakeRequest& r) {
    if (r.Path == "/WSD/DEVICE" && r.Action() == "Get")
      return FakeResponse{200, "application/soap+xml", metadata(scanAddr)};
    if (r.Path == "/WSD/SCAN" && r.Action() == "GetScannerElements")
      return FakeResponse{200, "application/soap+xml", kElements};
    return notFound();
  });
  const auto port = std::to_string(device.Port());
  scanAddr = "http://localhost:" + port + "/WSD/SCAN";
  FakeUDPResponder udp(kIP, {{probeMatch("http://localhost:" + port + "/WSD/DEVICE http://[::1]:" + port +
                                         "/WSD/DEVICE")}});

  activity::Logger log(50);
  model::ScannerInfo rec;
  rec.StatusText = "before";
  ASSERT_TRUE(probeWSD(Context::Background(), kIP, "", rec, &log, optionsFor(device, udp.Port())));

  // The device names itself localhost in both answers; the record must hold addresses that can be
  // reached from the hub.
  const std::string base = "http://127.0.0.3:" + port;
  EXPECT_TRUE(rec.HasWSD);
  EXPECT_EQ(rec.WSDDeviceURL, base + "/WSD/DEVICE");
  EXPECT_EQ(rec.WSDScanURL, base + "/WSD/SCAN");
  EXPECT_EQ(rec.Manufacturer, "Brother");
  EXPECT_EQ(rec.Model, "MFC-L2710DW");
  EXPECT_EQ(rec.Name, "Офис");
  EXPECT_EQ(rec.Serial, "E7X");
  EXPECT_EQ(rec.StatusText, "Готов (WSD)");
  EXPECT_TRUE(rec.SupportsPlaten);
  EXPECT_TRUE(rec.SupportsADF);
  EXPECT_FALSE(rec.SupportsDuplex);
  EXPECT_EQ(rec.MaxPlatenHeight1000, 11690);
  EXPECT_EQ(rec.SupportedDPIs, (std::vector<int64_t>{300, 600}));
  EXPECT_TRUE(hasLine(log, "[WSD] WS-Transfer OK: " + base + "/WSD/DEVICE -> " + base + "/WSD/SCAN"));
  EXPECT_TRUE(hasLine(log, "[WSD] GetScannerElements OK: " + base + "/WSD/SCAN (model=MFC-L2710DW, adf=true)"));

  // What the device received: one Probe, then the two SOAP requests.
  auto probes = udp.Received();
  // With one device answer and a first candidate that works at each stage, nothing further is
  // tried: one datagram and two requests are the whole exchange.
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(MaskUUIDs(probes[0]), MaskUUIDs(BuildWSDiscoveryProbeXML()));
  auto reqs = device.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Path, "/WSD/DEVICE");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/soap+xml; charset=utf-8");
  EXPECT_EQ(reqs[0].Header("user-agent"), "TolvaneHub/1.0");
  // The To header carries the rewritten address, the same one the request was sent to, not the
  // localhost address from the discovery answer.
  EXPECT_EQ(MaskUUIDs(reqs[0].Body), MaskUUIDs(buildWSTransferGetXML(base + "/WSD/DEVICE")));
  EXPECT_EQ(reqs[1].Path, "/WSD/SCAN");
  EXPECT_EQ(MaskUUIDs(reqs[1].Body), MaskUUIDs(buildGetScannerElementsXML(base + "/WSD/SCAN")));
}

// The SOAP fault on each metadata request does not end the probe. The three built-in device paths
// are tried, then the scan paths, where the first one answers and stops the search. The device URL
// stays empty because no metadata was read from it. Passing no logger is allowed.
TEST(WSDProbe, MetadataFailingEverywhereFallsBackToFixedScanPaths) {
  FakeHTTPServer device(kIP, [](const FakeRequest& r) {
    if (r.Action() == "Get") return FakeResponse{500, "application/soap+xml", SoapFault("s:Receiver", "x", "no")};
    if (r.Path == "/WSD/Scan" && r.Action() == "GetScannerElements")
      return FakeResponse{200, "application/soap+xml", kElements};
    return notFound();
  });
  FakeUDPResponder udp(kIP, {});  // silent
  model::ScannerInfo rec;
  ASSERT_TRUE(probeWSD(Context::Background(), kIP, "", rec, nullptr, optionsFor(device, udp.Port())));
  const std::string base = device.BaseURL();
  EXPECT_TRUE(rec.HasWSD);
  EXPECT_EQ(rec.WSDDeviceURL, "");
  EXPECT_EQ(rec.WSDScanURL, base + "/WSD/Scan");
  std::vector<std::string> paths;
  for (auto& r : device.Requests()) paths.push_back(r.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/WSD/DEVICE", "/WebServices/Device", "/wsd/device", "/WSD/Scan"}));
}

// Metadata that names a scan service is proof enough that the device can scan. Here
// GetScannerElements fails on every path, yet the probe succeeds and stores the address from the
// metadata. What would have come from the elements, such as the status text, keeps its old value.
TEST(WSDProbe, NamedScanServiceWithoutReadableElementsStillCounts) {
  std::string scanAddr;
  FakeHTTPServer device(kIP, [&](const FakeRequest& r) {
    if (r.Path == "/hinted" && r.Action() == "Get") return FakeResponse{200, "application/soap+xml", metadata(scanAddr)};
    return FakeResponse{500, "text/plain", "broken"};
  });
  scanAddr = device.BaseURL() + "/custom/scan";
  FakeUDPResponder udp(kIP, {});
  model::ScannerInfo rec;
  rec.StatusText = "before";
  ASSERT_TRUE(probeWSD(Context::Background(), kIP, device.BaseURL() + "/hinted", rec, nullptr,
                       optionsFor(device, udp.Port())));
  EXPECT_TRUE(rec.HasWSD);
  EXPECT_EQ(rec.WSDDeviceURL, device.BaseURL() + "/hinted");
  EXPECT_EQ(rec.WSDScanURL, scanAddr);
  EXPECT_EQ(rec.StatusText, "before");
  auto reqs = device.Requests();
  // Just a lower bound, because the probe may go on to other scan paths after the named one has
  // failed. The order of the first two requests is what counts.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Path, "/hinted");  // the hint goes first
  EXPECT_EQ(reqs[1].Path, "/custom/scan");
  EXPECT_EQ(reqs[1].Action(), "GetScannerElements");
}

// A 200 answer alone doesn't make a scanner: the body must contain scanner elements. Unlike in the
// previous test no metadata names a scan service, so there is nothing to fall back on. The probe
// fails and leaves the record without an address.
TEST(WSDProbe, AnswersWithoutScannerElementsAreNotAccepted) {
  FakeHTTPServer device(kIP, [](const FakeRequest& r) {
    if (r.Action() == "GetScannerElements") return FakeResponse{200, "application/soap+xml", SoapEnvelope("<ok/>")};
    return notFound();
  });
  FakeUDPResponder udp(kIP, {{"\xff\xfe\x00garbage"}});
  model::ScannerInfo rec;
  EXPECT_FALSE(probeWSD(Context::Background(), kIP, "", rec, nullptr, optionsFor(device, udp.Port())));
  EXPECT_FALSE(rec.HasWSD);
  EXPECT_EQ(rec.WSDScanURL, "");
  EXPECT_EQ(device.RequestsWithAction("GetScannerElements").size(), 3u);  // the three fixed plain-http paths
}

// The context is cancelled before the call, and the server would record any request. An empty list
// shows that the context is checked before a candidate is contacted, not just after an answer.
TEST(WSDProbe, CancelledContextStopsAtTheNextCandidate) {
  FakeHTTPServer device(kIP, [](const FakeRequest&) { return FakeResponse{}; });
  FakeUDPResponder udp(kIP, {});
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  model::ScannerInfo rec;
  EXPECT_FALSE(probeWSD(ctx, kIP, "", rec, nullptr, optionsFor(device, udp.Port())));
  EXPECT_TRUE(device.Requests().empty());
}

// This entry point takes no ProbeOptions, so it can't be pointed at the fake server's ports. A
// cancelled context keeps the test from depending on what listens on the default ones.
TEST(WSDProbe, EntryPointHonoursCancellation) {
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  model::ScannerInfo rec;
  EXPECT_FALSE(ProbeWSD(ctx, kIP, "", rec, nullptr));
  EXPECT_FALSE(rec.HasWSD);
}

// An empty 204 body is a success, so callers must look at the result and not at the text. For an
// HTTP error the message holds the status and a nil cause, and the body "busy" is not quoted. When
// no connection is made the status is 0 and the cause is filled in, which tells the two kinds
// apart.
TEST(WSDProbe, SendersReportStatusAndTransportError) {
  FakeHTTPServer device(kIP, [](const FakeRequest& r) {
    if (r.Path == "/ok") return FakeResponse{204, "", ""};
    return FakeResponse{503, "text/plain", "busy"};
  });
  auto client = NewScannerHTTPClient(2s);
  auto ok = sendWSTransferGet(Context::Background(), client, device.BaseURL() + "/ok");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "");
  auto bad = sendGetScannerElements(Context::Background(), client, device.BaseURL() + "/bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "HTTP 503: <nil>");
  auto down = sendWSTransferGet(Context::Background(), client,
                                fmt::format("http://{}:{}/x", kIP, ClosedPort(kIP)));
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().Text().starts_with("HTTP 0: ")) << down.error().Text();
  EXPECT_NE(down.error().Text(), "HTTP 0: <nil>");
}

TEST(WSDProbe, MalformedAnswersNeverBreakTheProbe) {
  std::string binary;
  // A fixed start value gives the same noise on each run, so a failure can be repeated. The
  // unsigned arithmetic wraps by definition, and the letters run from A to T.
  uint32_t x = 12345;
  for (int i = 0; i < (1 << 20); ++i) {
    x = x * 1103515245u + 12345u;
    binary += static_cast<char>('A' + (x >> 24) % 20);  // letters only: no tag can form
  }
  std::string unclosedElements = "<wscn:ScannerElements>";
  // Tens of thousands of openings without a close make a parser that recurses per tag, or searches
  // to the end again for each one, show up as a crash or a very slow test.
  for (int i = 0; i < 50000; ++i) unclosedElements += "<Platen><PlatenMaximumSize><Width>9000";
  std::string unclosedHosted;
  for (int i = 0; i < 50000; ++i) unclosedHosted += "<Hosted>ScannerServiceType<Address>http://a/";
  struct Case {
    std::string name, body;
    bool found;
  };
  std::vector<Case> cases = {
      {"a megabyte of noise", binary, false},
      {"unclosed elements", unclosedElements, true},
      {"unclosed hosted services", unclosedHosted, false},
      {"nul bytes", std::string(100000, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHTTPServer device(kIP, [&](const FakeRequest&) { return FakeResponse{200, "application/soap+xml", c.body}; });
    // Cut to 60000 bytes because an IPv4 datagram can carry at most 65507 bytes of payload. The
    // same malformed text thus reaches the discovery reader, the metadata reader and the elements
    // reader.
    FakeUDPResponder udp(kIP, {{c.body.substr(0, 60000)}});
    model::ScannerInfo rec;
    // The list known before must survive, since none of these answers holds a usable resolution.
    rec.SupportedDPIs = {300};
    EXPECT_EQ(probeWSD(Context::Background(), kIP, "", rec, nullptr, optionsFor(device, udp.Port())), c.found);
    EXPECT_EQ(rec.HasWSD, c.found);
    EXPECT_FALSE(rec.SupportsPlaten);
    EXPECT_EQ(rec.SupportedDPIs, (std::vector<int64_t>{300}));
    EXPECT_EQ(rec.WSDDeviceURL, "");
  }
}

// Addresses come back as the device wrote them, localhost included. Rewriting to the device's IP
// belongs to deviceCandidates, which knows about the other sources too.
TEST(WSDUnicast, ReadsTheDeviceAnswer) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine answers loopback datagrams from 127.0.0.1";
  FakeUDPResponder udp(kIP, {{probeMatch("http://localhost:80/WSD/DEVICE https://x/y")}});
  EXPECT_EQ(probeWSDUnicastUDP(kIP, 1s, udp.Port()),
            (std::vector<std::string>{"http://localhost:80/WSD/DEVICE", "https://x/y"}));
}

// The replies flagged true stand for answers that don't come from the probed port. That the
// responder received one probe shows the first empty result is due to filtering and not to a probe
// that was never sent. In the second exchange the ignored datagram must not end the wait, or the
// good answer behind it would be lost.
TEST(WSDUnicast, OnlyTheDevicePortIsHeard) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine answers loopback datagrams from 127.0.0.1";
  FakeUDPResponder other(kIP, {{probeMatch("http://evil/"), true}});
  EXPECT_TRUE(probeWSDUnicastUDP(kIP, 300ms, other.Port()).empty());
  EXPECT_EQ(other.Received().size(), 1u);

  FakeUDPResponder both(kIP, {{probeMatch("http://evil/"), true}, {probeMatch("http://good/")}});
  EXPECT_EQ(probeWSDUnicastUDP(kIP, 1s, both.Port()), (std::vector<std::string>{"http://good/"}));
}

TEST(WSDUnicast, BadAnswersGiveNothing) {
  // The closing tag stands behind 60000 characters of address. Once the datagram is cut, the
  // element is incomplete and yields no address, not a shortened one.
  std::string huge = probeMatch("http://a/" + std::string(60000, 'a'));
  std::vector<std::vector<UDPReply>> answers = {
      {},                                             // silence: the limit ends it
      {{""}, {probeMatch("http://late/")}},           // an empty datagram ends it at once
      {{std::string("\x00\x01\xff<XAddrs>", 11)}},    // binary
      {{huge}},                                       // cut at the buffer, no closing tag left
  };
  for (const auto& a : answers) {
    FakeUDPResponder udp(kIP, a);
    EXPECT_TRUE(probeWSDUnicastUDP(kIP, 300ms, udp.Port()).empty());
  }
  // Neither call needs a responder. Text that is no IP address gives an empty list instead of an
  // error. A limit of zero must return at once, whereas a zero receive timeout on a socket
  // commonly means waiting without end.
  EXPECT_TRUE(probeWSDUnicastUDP("not-an-address", 300ms, 3702).empty());
  EXPECT_TRUE(probeWSDUnicastUDP(kIP, 0ms, 3702).empty());
}

// The inner block destroys the responder before the probe starts, which leaves a port number that
// was free a moment ago. Callers get the same empty list as for a silent device and can't tell the
// two apart.
TEST(WSDUnicast, NobodyListeningEndsQuietly) {
  // Nothing bound on the port: the refusal or the limit ends the exchange.
  uint16_t port = 0;
  { FakeUDPResponder gone(kIP, {}); port = gone.Port(); }
  EXPECT_TRUE(probeWSDUnicastUDP(kIP, 300ms, port).empty());
}

}  // namespace
}  // namespace tolvane::protocol::wsd
