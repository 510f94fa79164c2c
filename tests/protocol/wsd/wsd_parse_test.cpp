// Readers of WSD answers: XAddrs, metadata, scanner elements, faults, images.

#include <gtest/gtest.h>

#include "fake_wsd_device.h"
#include "protocol/wsd/wsd.h"
#include "protocol/wsd/wsd_internal.h"

namespace tolvane::protocol::wsd {
namespace {

using namespace tolvane::testing;

// The element name is matched with any prefix or none and in any letter case, but the scheme must
// be lower case: the address starting with HTTP in capitals is dropped together with the urn and
// ftp entries. Spaces, tabs and line breaks all separate addresses. Repeats are kept here;
// deviceCandidates removes them later. Several XAddrs elements add up to one list, and entities
// are decoded.
TEST(WSDParse, XAddrsKeepsHTTPAddressesInOrder) {
  struct Case {
    std::string doc;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"<d:XAddrs>http://a/1 https://b/2</d:XAddrs>", {"http://a/1", "https://b/2"}},
      {"<wsd:XAddrs>\n  http://a/1\t\turn:uuid:1  ftp://x  HTTP://upper  http://a/1\r\n</wsd:XAddrs>",
       {"http://a/1", "http://a/1"}},
      {"<XAddrs>http://a/1</XAddrs><x/><p:XADDRS>https://c/3</p:XADDRS>", {"http://a/1", "https://c/3"}},
      {"<XAddrs/>", {}},
      {"<XAddrs></XAddrs>", {}},
      {"no xml at all", {}},
      {"<XAddrs>http://a/&amp;b</XAddrs>", {"http://a/&b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseXAddrs(c.doc), c.want) << c.doc;
}

// The printer service is listed before the scanner service, and both addresses name localhost, so
// a reader that takes the first entry or keeps the host as written gives a wrong URL. The serial
// number has spaces around it and the friendly name contains an entity, to check trimming and
// decoding.
const char* kMetadata = R"(<?xml version="1.0"?>
<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope" xmlns:wsdp="http://schemas.xmlsoap.org/ws/2006/02/devprof" xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing">
<soap:Body><wsx:Metadata xmlns:wsx="http://schemas.xmlsoap.org/ws/2004/09/mex">
<wsx:MetadataSection Dialect="http://schemas.xmlsoap.org/ws/2006/02/devprof/ThisModel">
<wsdp:ThisModel><wsdp:Manufacturer>Brother</wsdp:Manufacturer><wsdp:ModelName>MFC-L2710DW</wsdp:ModelName></wsdp:ThisModel></wsx:MetadataSection>
<wsx:MetadataSection Dialect="http://schemas.xmlsoap.org/ws/2006/02/devprof/ThisDevice">
<wsdp:ThisDevice><wsdp:FriendlyName>Office &amp; Co</wsdp:FriendlyName><wsdp:SerialNumber> E7 </wsdp:SerialNumber></wsdp:ThisDevice></wsx:MetadataSection>
<wsx:MetadataSection Dialect="http://schemas.xmlsoap.org/ws/2006/02/devprof/Relationship"><wsdp:Relationship>
<wsdp:Hosted><wsa:EndpointReference><wsa:Address>http://localhost:80/WSD/PRINT</wsa:Address></wsa:EndpointReference>
<wsdp:Types>wprt:PrinterServiceType</wsdp:Types><wsdp:ServiceId>uri:print</wsdp:ServiceId></wsdp:Hosted>
<wsdp:Hosted><wsa:EndpointReference><wsa:Address>http://localhost:80/WSD/SCAN</wsa:Address></wsa:EndpointReference>
<wsdp:Types>wscn:ScannerServiceType</wsdp:Types><wsdp:ServiceId>uri:scan</wsdp:ServiceId></wsdp:Hosted>
</wsdp:Relationship></wsx:MetadataSection></wsx:Metadata></soap:Body></soap:Envelope>)";

TEST(WSDParse, DeviceMetadata) {
  model::ScannerInfo rec;
  parseWSDDeviceMeta(kMetadata, rec);
  EXPECT_EQ(rec.Manufacturer, "Brother");
  EXPECT_EQ(rec.Model, "MFC-L2710DW");
  EXPECT_EQ(rec.Name, "Office & Co");
  EXPECT_EQ(rec.Serial, "E7");
}

// Without a friendly name the model doubles as the name. A manufacturer made of one space counts
// as empty after trimming, so the older value survives, as does the serial number that the answer
// doesn't mention. Text without any known element changes nothing.
TEST(WSDParse, NameFallsBackToModelAndEmptyValuesKeepTheRecord) {
  model::ScannerInfo rec;
  rec.Manufacturer = "Old";
  rec.Serial = "S1";
  parseWSDDeviceMeta("<ModelName>ADS-2200</ModelName><Manufacturer> </Manufacturer>", rec);
  EXPECT_EQ(rec.Model, "ADS-2200");
  EXPECT_EQ(rec.Name, "ADS-2200");
  EXPECT_EQ(rec.Manufacturer, "Old");
  EXPECT_EQ(rec.Serial, "S1");

  model::ScannerInfo none;
  none.Name = "kept";
  parseWSDDeviceMeta("garbage", none);
  EXPECT_EQ(none.Name, "kept");
}

TEST(WSDParse, ScanServiceIsTheScannerNotThePrinter) {
  EXPECT_EQ(extractWSDScanServiceURL(kMetadata, "192.168.1.20"), "http://192.168.1.20:80/WSD/SCAN");
  struct Case {
    std::string doc, want;
  };
  // A hosted service counts as a scanner through either type name or through the scan namespace
  // anywhere in its block. A scanner entry without a usable address doesn't end the search: in the
  // case with two Hosted blocks the second one supplies the URL. An empty result means that no
  // scan service was named.
  std::vector<Case> cases = {
      {"<Hosted><Address>http://10.1.1.1/s</Address><Types>wscn:ScanServiceType</Types></Hosted>",
       "http://10.1.1.1/s"},
      {"<Hosted><Address>http://10.1.1.1/s</Address><x>schemas.microsoft.com/windows/2006/08/wdp/scan</x></Hosted>",
       "http://10.1.1.1/s"},
      // A scan service without an http address does not count.
      {"<Hosted><Address>urn:x</Address><Types>ScannerServiceType</Types></Hosted>", ""},
      {"<Hosted><Address>http://10.1.1.1/p</Address><Types>PrinterServiceType</Types></Hosted>", ""},
      {"<Hosted><Types>ScannerServiceType</Types></Hosted><Hosted><Address>https://[fe80::1]/s</Address>"
       "<Types>ScannerServiceType</Types></Hosted>",
       "https://[fe80::1]/s"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractWSDScanServiceURL(c.doc, "192.168.1.20"), c.want) << c.doc;
}

// Puts the status before the configuration in one answer. The default state lets the size and
// source tests ignore the status, and an empty configuration lets the status test ignore the rest.
std::string elements(const std::string& config, const std::string& state = "Idle") {
  return SoapEnvelope(
      "<wscn:GetScannerElementsResponse><wscn:ScannerElements>"
      "<wscn:ElementData Name=\"wscn:ScannerStatus\" Valid=\"true\"><wscn:ScannerStatus><wscn:ScannerState>" +
      state +
      "</wscn:ScannerState></wscn:ScannerStatus></wscn:ElementData>"
      "<wscn:ElementData Name=\"wscn:ScannerConfiguration\" Valid=\"true\"><wscn:ScannerConfiguration>" +
      config + "</wscn:ScannerConfiguration></wscn:ElementData></wscn:ScannerElements>"
               "</wscn:GetScannerElementsResponse>");
}

// The state is compared as a whole and without regard to case: "IDLE" is translated, but "Idle
// Now" is not, although it starts with a known word. Unknown states are shown as the device sent
// them.
TEST(WSDParse, ScannerStates) {
  struct Case {
    std::string state, want;
  };
  std::vector<Case> cases = {{"Idle", "Готов (WSD)"},       {"IDLE", "Готов (WSD)"},
                             {"Stopped", "Остановлен"},      {"processing", "Сканирует"},
                             {"WarmingUp", "WarmingUp"},     {"Idle Now", "Idle Now"}};
  for (const auto& c : cases) {
    model::ScannerInfo rec;
    parseWSDElements(elements("", c.state), rec);
    EXPECT_EQ(rec.StatusText, c.want) << c.state;
  }
  // An empty state must not wipe the text that the record already has.
  model::ScannerInfo rec;
  rec.StatusText = "before";
  parseWSDElements(elements("", ""), rec);
  EXPECT_EQ(rec.StatusText, "before");
}

TEST(WSDParse, SourcesAndSizes) {
  // The four numbers are the platen's width and height, then the feeder's. A value of -1 means
  // that the parser must leave that field untouched.
  struct Case {
    std::string config;
    bool platen, adf, duplex;
    int64_t pw, ph, aw, ah;
  };
  auto platen = [](const std::string& w, const std::string& h) {
    return "<wscn:Platen><wscn:PlatenMaximumSize><wscn:Width>" + w + "</wscn:Width><wscn:Height>" + h +
           "</wscn:Height></wscn:PlatenMaximumSize></wscn:Platen>";
  };
  // The duplex argument is inserted as raw markup, so an empty string leaves the element out
  // instead of sending an empty one.
  auto adf = [](const std::string& duplex, const std::string& w, const std::string& h) {
    return "<wscn:ADF>" + duplex + "<wscn:ADFFront><wscn:ADFMaximumSize><wscn:Width>" + w +
           "</wscn:Width><wscn:Height>" + h + "</wscn:Height></wscn:ADFMaximumSize></wscn:ADFFront></wscn:ADF>";
  };
  // Each dimension is judged on its own and both bounds are exclusive. For the platen, width 1000
  // and 20000 are refused while 19999 passes; height 30000 is refused while 29999 passes. The
  // feeder allows longer sheets, up to 59999. A refused or non-integer size doesn't cost the
  // source itself, which stays supported. Duplex accepts "true" in any case with spaces around it,
  // and "1", but not "yes"; a missing element means no duplex.
  std::vector<Case> cases = {
      {platen("8500", "11690"), true, false, false, 8500, 11690, -1, -1},
      {platen("1000", "30000"), true, false, false, -1, -1, -1, -1},
      {platen("20000", "1001"), true, false, false, -1, 1001, -1, -1},
      {platen("19999", "29999"), true, false, false, 19999, 29999, -1, -1},
      {platen("8.5", "abc"), true, false, false, -1, -1, -1, -1},
      {adf("<wscn:ADFSupportsDuplex>  TRUE </wscn:ADFSupportsDuplex>", "8500", "59999"), false, true, true, -1, -1,
       8500, 59999},
      {adf("<wscn:ADFSupportsDuplex>1</wscn:ADFSupportsDuplex>", "8500", "60000"), false, true, true, -1, -1, 8500,
       -1},
      {adf("<wscn:ADFSupportsDuplex>yes</wscn:ADFSupportsDuplex>", "999", "14000"), false, true, false, -1, -1, -1,
       14000},
      {adf("", "8500", "14000"), false, true, false, -1, -1, 8500, 14000},
      {platen("8500", "11700") + adf("<wscn:ADFSupportsDuplex>false</wscn:ADFSupportsDuplex>", "8400", "14000"),
       true, true, false, 8500, 11700, 8400, 14000},
      // The Platen lookup does not match PlatenMaximumSize on its own.
      {"<wscn:PlatenMaximumSize><wscn:Width>8500</wscn:Width></wscn:PlatenMaximumSize>", false, false, false, -1, -1,
       -1, -1},
  };
  for (const auto& c : cases) {
    model::ScannerInfo rec;
    // Seeding with -1 tells a field that was never written apart from one that was set to 0.
    rec.MaxPlatenWidth1000 = rec.MaxPlatenHeight1000 = rec.MaxADFWidth1000 = rec.MaxADFHeight1000 = -1;
    rec.SupportsDuplex = !c.duplex;  // always decided when a feeder is listed
    parseWSDElements(elements(c.config), rec);
    SCOPED_TRACE(c.config);
    EXPECT_EQ(rec.SupportsPlaten, c.platen);
    EXPECT_EQ(rec.SupportsADF, c.adf);
    // Without a feeder in the configuration the duplex field isn't checked, because its seeded
    // value says nothing about the device.
    if (c.adf) {
      EXPECT_EQ(rec.SupportsDuplex, c.duplex);
    }
    EXPECT_EQ(rec.MaxPlatenWidth1000, c.pw);
    EXPECT_EQ(rec.MaxPlatenHeight1000, c.ph);
    EXPECT_EQ(rec.MaxADFWidth1000, c.aw);
    EXPECT_EQ(rec.MaxADFHeight1000, c.ah);
  }
}

// Shaped like a real device's configuration: resolutions per source.
const char* kRealConfig =
    "<wscn:DeviceSettings><wscn:FormatsSupported><wscn:FormatValue>jfif</wscn:FormatValue></wscn:FormatsSupported>"
    "</wscn:DeviceSettings>"
    "<wscn:Platen><wscn:PlatenColor><wscn:ColorEntry>RGB24</wscn:ColorEntry></wscn:PlatenColor>"
    "<wscn:PlatenMinimumSize><wscn:Width>10</wscn:Width><wscn:Height>10</wscn:Height></wscn:PlatenMinimumSize>"
    "<wscn:PlatenMaximumSize><wscn:Width>8500</wscn:Width><wscn:Height>11690</wscn:Height></wscn:PlatenMaximumSize>"
    "<wscn:PlatenOpticalResolution><wscn:Width>1200</wscn:Width><wscn:Height>1200</wscn:Height>"
    "</wscn:PlatenOpticalResolution>"
    "<wscn:PlatenResolutions><wscn:Widths><wscn:Width>600</wscn:Width><wscn:Width>100</wscn:Width>"
    "<wscn:Width>300</wscn:Width><wscn:Width>200</wscn:Width><wscn:Width>300</wscn:Width>"
    "<wscn:Width>2400</wscn:Width><wscn:Width>50</wscn:Width></wscn:Widths>"
    "<wscn:Heights><wscn:Height>100</wscn:Height><wscn:Height>1200</wscn:Height></wscn:Heights>"
    "</wscn:PlatenResolutions></wscn:Platen>"
    "<wscn:ADF><wscn:ADFSupportsDuplex>true</wscn:ADFSupportsDuplex><wscn:ADFFront>"
    "<wscn:ADFMaximumSize><wscn:Width>8500</wscn:Width><wscn:Height>14000</wscn:Height></wscn:ADFMaximumSize>"
    "<wscn:ADFResolutions><wscn:Widths><wscn:Width>150</wscn:Width><wscn:Width>300</wscn:Width></wscn:Widths>"
    "</wscn:ADFResolutions></wscn:ADFFront></wscn:ADF>";

// The platen widths 600, 100, 300, 200, 300, 2400 and 50 become 100, 200, 300 and 600: sorted,
// without the repeat and without the two values out of range. The height of 1200, the optical
// resolution and the feeder's 150 must not slip in. The minimum size of 10 stands before the
// maximum size and must not be taken for it. The seeded list is replaced, not extended.
TEST(WSDParse, RealDeviceElements) {
  model::ScannerInfo rec;
  rec.SupportedDPIs = {1};
  parseWSDElements(elements(kRealConfig), rec);
  EXPECT_EQ(rec.StatusText, "Готов (WSD)");
  EXPECT_TRUE(rec.SupportsPlaten);
  EXPECT_TRUE(rec.SupportsADF);
  EXPECT_TRUE(rec.SupportsDuplex);
  EXPECT_EQ(rec.MaxPlatenWidth1000, 8500);
  EXPECT_EQ(rec.MaxPlatenHeight1000, 11690);
  EXPECT_EQ(rec.MaxADFWidth1000, 8500);
  EXPECT_EQ(rec.MaxADFHeight1000, 14000);
  EXPECT_EQ(rec.SupportedDPIs, (std::vector<int64_t>{100, 200, 300, 600}));
}

// Resolutions from 75 to 1200 are accepted, both ends included: 74 and 1201 are dropped. The three
// sources are tried in order, but a plain Resolutions element settles the matter even when nothing
// in it is usable: with 5000 alone the platen's 600 is not consulted. Between platen and feeder it
// is different, since an unusable platen list does fall through.
TEST(WSDParse, ResolutionSources) {
  struct Case {
    std::string config;
    std::vector<int64_t> want;
  };
  std::vector<Case> cases = {
      // A plain Resolutions element is read as it stands, even when per-source lists exist.
      {"<Resolutions><Width>300</Width><Width>75</Width><Width>1200</Width><Width>1201</Width><Width>74</Width>"
       "</Resolutions><PlatenResolutions><Widths><Width>600</Width></Widths></PlatenResolutions>",
       {75, 300, 1200}},
      {"<Resolutions><Width>5000</Width></Resolutions><PlatenResolutions><Width>600</Width></PlatenResolutions>",
       {7}},
      // No usable platen value: the feeder's list.
      {"<PlatenResolutions><Widths><Width>x</Width></Widths></PlatenResolutions>"
       "<ADFResolutions><Widths><Width>200</Width><Width>150</Width></Widths></ADFResolutions>",
       {150, 200}},
      {"<ADFResolutions><Widths><Width>300</Width></Widths></ADFResolutions>", {300}},
      // Heights alone say nothing.
      {"<PlatenResolutions><Heights><Height>300</Height></Heights></PlatenResolutions>", {7}},
      {"", {7}},
  };
  for (const auto& c : cases) {
    model::ScannerInfo rec;
    // The value 7 lies outside the accepted range, so finding it afterwards proves that the parser
    // left the list alone.
    rec.SupportedDPIs = {7};
    parseWSDElements(c.config, rec);
    EXPECT_EQ(rec.SupportedDPIs, c.want) << c.config;
  }
}

// The text is built from whatever is there: reason plus code in brackets, then reason alone, then
// code alone, and finally the HTTP status. The subcode given to SoapFault doesn't appear in the
// result. Binary input ends in the same fallback, so the text is never empty.
TEST(WSDParse, SoapFaultText) {
  EXPECT_EQ(extractSoapFault(SoapFault("soap:Sender", "wscn:ClientErrorNoImagesAvailable", "No images"), 500),
            "No images (soap:Sender)");
  EXPECT_EQ(extractSoapFault("<Fault><Reason><Text>only text</Text></Reason></Fault>", 400), "only text");
  EXPECT_EQ(extractSoapFault("<Code><Value>s:Receiver</Value></Code>", 500), "s:Receiver");
  EXPECT_EQ(extractSoapFault("", 503), "HTTP 503");
  EXPECT_EQ(extractSoapFault("\xff\xfe binary", 0), "HTTP 0");
}

// Both checks look for words inside the text without regard to case, so they work on a bare code
// as well as on a sentence around it. In these cases a fault is never both kinds, but it can be
// neither, as with ClientErrorInvalidArgument or an empty text; a caller has to handle that third
// outcome.
TEST(WSDParse, FaultKinds) {
  struct Case {
    std::string text;
    bool noMore, fatal;
  };
  std::vector<Case> cases = {
      {"wscn:ClientErrorNoImagesAvailable", true, false},
      {"NOIMAGESAVAILABLE", true, false},
      {"InputSourceEmpty", true, false},
      {"the ADFEmpty condition", true, false},
      {"Server is Busy (wscn:ServerErrorDeviceBusy)", false, true},
      {"ServerErrorNotReady", false, true},
      {"CoverOpen", false, true},
      {"Paper JAM in feeder", false, true},
      {"ClientErrorInvalidArgument", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isNoMoreImagesFault(c.text), c.noMore) << c.text;
    EXPECT_EQ(isFatalWSDDeviceFault(c.text), c.fatal) << c.text;
  }
}

// When the answer itself is the image, the body is returned unchanged. The MIME type is put into
// lower case and cut at the semicolon, with the space before it removed.
TEST(WSDParse, BareImage) {
  auto jpeg = FakeJPEG(500);
  auto img = extractWSDImage("Image/JPEG ; q=1", jpeg);
  EXPECT_EQ(img.Data, jpeg);
  EXPECT_EQ(img.MimeType, "image/jpeg");
}

TEST(WSDParse, MultipartWithSoapFirstTakesTheImagePart) {
  auto jpeg = FakeJPEG(400 * 1024);
  auto r = MultipartImage(jpeg, "image/jpeg");
  auto img = extractWSDImage(r.ContentType, r.Body);
  EXPECT_EQ(img.Data, jpeg);
  EXPECT_EQ(img.MimeType, "image/jpeg");

  // The data is plain letters and no PNG, so both the choice of part and the type must come from
  // the part's own header.
  auto png = MultipartImage(std::string(300, 'p'), "IMAGE/PNG; x=y");
  img = extractWSDImage(png.ContentType, png.Body);
  EXPECT_EQ(img.Data, std::string(300, 'p'));
  EXPECT_EQ(img.MimeType, "image/png");
}

// At 250 bytes the part is above the size limit for parts. With no type given, the result is
// labelled image/jpeg even though the bytes are no JPEG.
TEST(WSDParse, MultipartImagePartWithoutType) {
  // Not a JPEG either, so only the part rule can find it.
  std::string data(250, 'd');
  auto r = MultipartImage(data, "");
  auto img = extractWSDImage(r.ContentType, r.Body);
  EXPECT_EQ(img.Data, data);
  EXPECT_EQ(img.MimeType, "image/jpeg");
}

TEST(WSDParse, TinyPartsAndJPEGCutOut) {
  // Parts of 100 bytes or less do not count; a JPEG inside the body still does.
  auto small = MultipartImage(std::string(100, 's'), "image/jpeg");
  auto img = extractWSDImage(small.ContentType, small.Body);
  EXPECT_TRUE(img.Data.empty());
  EXPECT_TRUE(img.MimeType.empty());

  // Here neither the content type nor a part header points to an image, so it is found by its own
  // bytes. The result must equal the JPEG exactly: the SOAP text in front and the trailing
  // boundary text are both cut away.
  auto jpeg = FakeJPEG(300);
  std::string body = SoapEnvelope("<x/>") + "\r\n" + jpeg + "\r\n--end--";
  img = extractWSDImage("application/octet-stream", body);
  EXPECT_EQ(img.Data, jpeg);
  EXPECT_EQ(img.MimeType, "image/jpeg");
}

// Empty data together with an empty type is how the reader reports that there was no image.
TEST(WSDParse, SoapOnlyAnswerHasNoImage) {
  auto img = extractWSDImage("application/soap+xml", SoapEnvelope("<wscn:RetrieveImageResponse/>"));
  EXPECT_TRUE(img.Data.empty());
  EXPECT_TRUE(img.MimeType.empty());
}

// A single-page source gives 1 whatever the device says. Otherwise the smaller of the two limits
// wins: 8 images with a limit of 5 gives 5, and 3 with 5 gives 3. A device count that is 0,
// negative, empty or not a number counts as unknown, and a maxPages of 0 sets no limit. When both
// are missing, 100 keeps the loop finite.
TEST(WSDParse, PageLimit) {
  struct Case {
    bool single;
    std::string images;
    int64_t maxPages, want;
  };
  std::vector<Case> cases = {
      {true, "8", 0, 1},     {false, "0", 0, 100},  {false, "8", 5, 5},   {false, "3", 5, 3},
      {false, "5", 5, 5},    {false, "12", 0, 12},  {false, "", 0, 100},  {false, "abc", 4, 4},
      {false, "-3", 0, 100}, {false, " 4 ", 0, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pageLimit(c.single, c.images, c.maxPages), c.want) << c.images << " " << c.maxPages;
}

// Valid UTF-8 such as the Cyrillic word stays readable, while quotes, backslashes and line breaks
// are escaped. The byte ff is not valid UTF-8 and 01 is a control character, so both are written
// as hex.
TEST(WSDParse, QuotedLogValues) {
  EXPECT_EQ(quoteText("Platen"), "\"Platen\"");
  EXPECT_EQ(quoteText(""), "\"\"");
  EXPECT_EQ(quoteText("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(quoteText("АПД"), "\"АПД\"");
  EXPECT_EQ(quoteText(std::string("\xff\x01", 2)), "\"\\xff\\x01\"");
}

TEST(WSDParse, CandidateLists) {
  ProbeOptions opt;
  // Discovered addresses come before the built-in ones, with localhost replaced by the device's
  // IP. The URL with an explicit port 80 and the one without it both remain, because repeats are
  // found by comparing text, not by resolving default ports. The alternative HTTP port and https
  // come last.
  auto devices = deviceCandidates(
      "192.168.1.20", "", {"http://localhost:80/WSD/DEVICE", "http://[fe80::1]:80/WSD/DEVICE"}, opt);
  std::vector<std::string> want = {"http://192.168.1.20:80/WSD/DEVICE",
                                   "http://[fe80::1]:80/WSD/DEVICE",
                                   "http://192.168.1.20/WSD/DEVICE",
                                   "http://192.168.1.20/WebServices/Device",
                                   "http://192.168.1.20/wsd/device",
                                   "http://192.168.1.20:5357/WSD/DEVICE",
                                   "https://192.168.1.20/WSD/DEVICE"};
  EXPECT_EQ(devices, want);

  // The hint first; repeats (also after rewriting) are dropped.
  devices = deviceCandidates("192.168.1.20", "http://192.168.1.20/WSD/DEVICE",
                             {"http://127.0.0.1/WSD/DEVICE", "http://192.168.1.20/WSD/DEVICE"}, opt);
  want = {"http://192.168.1.20/WSD/DEVICE", "http://192.168.1.20/WebServices/Device",
          "http://192.168.1.20/wsd/device", "http://192.168.1.20:5357/WSD/DEVICE",
          "https://192.168.1.20/WSD/DEVICE"};
  EXPECT_EQ(devices, want);

  // After rewriting, the localhost address equals the other one given, so the two make one entry.
  // /WSD/Scan and /WSD/SCAN both stay, since paths are compared with regard to case.
  auto scans = scanServiceCandidates("192.168.1.20", "http://192.168.1.20:80/WSD/SCAN",
                                     "http://localhost:80/WSD/SCAN", opt);
  want = {"http://192.168.1.20:80/WSD/SCAN",   "http://192.168.1.20/WSD/Scan",
          "http://192.168.1.20/WSD/SCAN",      "http://192.168.1.20/WebServices/ScannerService",
          "http://192.168.1.20:5357/WSD/Scan", "https://192.168.1.20/WSD/Scan"};
  EXPECT_EQ(scans, want);
}

}  // namespace
}  // namespace tolvane::protocol::wsd
