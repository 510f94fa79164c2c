// The SOAP messages the hub sends to WSD devices. Every message is one line
// after the XML declaration, with no white space between elements: some
// devices' SOAP parsers reject anything else.

#include <fmt/format.h>

#include "model/ids.h"
#include "protocol/wsd/wsd.h"
#include "protocol/wsd/wsd_internal.h"
#include "protocol/xml.h"

namespace tolvane::protocol {

namespace {

using namespace wsd;

constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="utf-8"?>)";

std::string messageID() { return "uuid:" + model::NewUUID(); }

std::string replyTo() {
  return fmt::format("<wsa:ReplyTo><wsa:Address>{}</wsa:Address></wsa:ReplyTo>", kAnonymousAddress);
}

// Declaration, envelope with the given namespace declarations, header and body.
std::string envelope(std::string_view nsDecls, std::string_view to, std::string_view action, bool withReply,
                     std::string_view body) {
  std::string out;
  out.reserve(512 + body.size());
  out += kDecl;
  out += "<soap:Envelope";
  out += nsDecls;
  out += "><soap:Header><wsa:To>";
  out += EscapeXML(to);
  out += "</wsa:To><wsa:Action>";
  out += action;
  out += "</wsa:Action><wsa:MessageID>";
  out += messageID();
  out += "</wsa:MessageID>";
  if (withReply) out += replyTo();
  out += "</soap:Header>";
  out += body;
  out += "</soap:Envelope>";
  return out;
}

std::string nsSoapWsaWscn() {
  return fmt::format(R"( xmlns:soap="{}" xmlns:wsa="{}" xmlns:wscn="{}")", kNsSoap, kNsWsa, kNsWscn);
}

}  // namespace

std::string BuildWSDiscoveryProbeXML() {
  auto ns = fmt::format(R"( xmlns:soap="{}" xmlns:wsa="{}" xmlns:wsd="{}" xmlns:wsdp="{}")", kNsSoap, kNsWsa, kNsWsd,
                        kNsWsdp);
  return envelope(ns, kDiscoveryTarget, fmt::format("{}/Probe", kNsWsd), false,
                  "<soap:Body><wsd:Probe><wsd:Types>wsdp:Device</wsd:Types></wsd:Probe></soap:Body>");
}

namespace wsd {

std::string buildWSTransferGetXML(std::string_view to) {
  auto ns = fmt::format(R"( xmlns:soap="{}" xmlns:wsa="{}")", kNsSoap, kNsWsa);
  return envelope(ns, to, fmt::format("{}/Get", kNsTransfer), true, "<soap:Body/>");
}

std::string buildGetScannerElementsXML(std::string_view to) {
  return envelope(nsSoapWsaWscn(), to, fmt::format("{}/GetScannerElements", kNsWscn), true,
                  "<soap:Body><wscn:GetScannerElementsRequest><wscn:RequestedElements>"
                  "<wscn:Name>wscn:ScannerDescription</wscn:Name>"
                  "<wscn:Name>wscn:ScannerConfiguration</wscn:Name>"
                  "<wscn:Name>wscn:ScannerStatus</wscn:Name>"
                  "</wscn:RequestedElements></wscn:GetScannerElementsRequest></soap:Body>");
}

std::string buildCreateScanJobXML(std::string_view url, model::ScannerInfo rec, bool compatible,
                                  const model::ScanSettings& s) {
  rec.EnsureDefaults();

  std::string_view inputSource = "Platen";
  int64_t maxW = rec.MaxPlatenWidth1000, maxH = rec.MaxPlatenHeight1000;
  if (s.Source == "adf" || s.Source == "adf_duplex") {
    inputSource = s.Source == "adf" ? "ADF" : "ADFDuplex";
    maxW = rec.MaxADFWidth1000;
    maxH = rec.MaxADFHeight1000;
  }

  std::string_view contentType = "Mixed", colorProcessing = "RGB24";
  if (s.ColorMode == "bw") {
    contentType = "Text";
    colorProcessing = "BlackAndWhite1";
  } else if (s.ColorMode == "grayscale") {
    contentType = "Text";
    colorProcessing = "Grayscale8";
  }

  int64_t regionW = maxW, regionH = maxH;
  if (s.PaperSize != "auto") {
    auto paper = model::GetPaperSpec(s.PaperSize);
    regionW = std::min(paper.WidthThousandths(), maxW);
    regionH = std::min(paper.HeightThousandths(), maxH);
  }

  int64_t images = 1;
  if (s.Source != "platen") images = s.MaxPages > 0 ? s.MaxPages : 0;

  std::string b;
  b.reserve(1536);
  b += "<soap:Body><wscn:CreateScanJobRequest><wscn:ScanTicket>";
  b += "<wscn:JobDescription><wscn:JobName>TolvaneHub</wscn:JobName>"
       "<wscn:JobOriginatingUserName>Tolvane</wscn:JobOriginatingUserName></wscn:JobDescription>";
  b += "<wscn:DocumentParameters><wscn:Format>jfif</wscn:Format>";
  if (!compatible) b += fmt::format("<wscn:ImagesToTransfer>{}</wscn:ImagesToTransfer>", images);
  if (compatible)
    b += fmt::format("<wscn:InputSource>{}</wscn:InputSource>", inputSource);
  else
    b += fmt::format(R"(<wscn:InputSource wscn:MustHonor="true">{}</wscn:InputSource>)", inputSource);
  b += fmt::format("<wscn:ContentType>{}</wscn:ContentType>", contentType);
  if (!compatible && (s.Brightness != 0 || s.Contrast != 0))
    b += fmt::format(
        "<wscn:Exposure><wscn:ExposureSettings><wscn:Brightness>{}</wscn:Brightness>"
        "<wscn:Contrast>{}</wscn:Contrast></wscn:ExposureSettings></wscn:Exposure>",
        s.Brightness * 20, s.Contrast * 20);
  b += "<wscn:MediaSides><wscn:MediaFront>";
  if (!compatible)
    b += fmt::format(
        "<wscn:ScanRegion><wscn:ScanRegionXOffset>0</wscn:ScanRegionXOffset>"
        "<wscn:ScanRegionYOffset>0</wscn:ScanRegionYOffset><wscn:ScanRegionWidth>{}</wscn:ScanRegionWidth>"
        "<wscn:ScanRegionHeight>{}</wscn:ScanRegionHeight></wscn:ScanRegion>",
        regionW, regionH);
  b += fmt::format("<wscn:ColorProcessing>{}</wscn:ColorProcessing>", colorProcessing);
  b += fmt::format("<wscn:Resolution><wscn:Width>{0}</wscn:Width><wscn:Height>{0}</wscn:Height></wscn:Resolution>",
                   s.DPI);
  b += "</wscn:MediaFront></wscn:MediaSides></wscn:DocumentParameters></wscn:ScanTicket>"
       "</wscn:CreateScanJobRequest></soap:Body>";

  return envelope(nsSoapWsaWscn(), url, fmt::format("{}/CreateScanJob", kNsWscn), true, b);
}

std::string buildRetrieveImageXML(std::string_view url, std::string_view jobId, std::string_view jobToken,
                                  std::string_view documentName) {
  auto body = fmt::format(
      "<soap:Body><wscn:RetrieveImageRequest><wscn:JobId>{}</wscn:JobId><wscn:JobToken>{}</wscn:JobToken>"
      "<wscn:DocumentDescription><wscn:DocumentName>{}</wscn:DocumentName></wscn:DocumentDescription>"
      "</wscn:RetrieveImageRequest></soap:Body>",
      EscapeXML(jobId), EscapeXML(jobToken), EscapeXML(documentName));
  return envelope(nsSoapWsaWscn(), url, fmt::format("{}/RetrieveImage", kNsWscn), true, body);
}

std::string buildCancelJobXML(std::string_view url, std::string_view jobId) {
  auto body = fmt::format("<soap:Body><wscn:CancelJobRequest><wscn:JobId>{}</wscn:JobId></wscn:CancelJobRequest></soap:Body>",
                          EscapeXML(jobId));
  return envelope(nsSoapWsaWscn(), url, fmt::format("{}/CancelJob", kNsWscn), false, body);
}

std::string documentName(int64_t page) { return fmt::format("SCAN_{:03d}.JPG", page); }

}  // namespace wsd
}  // namespace tolvane::protocol
