/*
 * Imitates an eSCL scanner on top of FakeHTTPServer: one handler, answer, picks the response by
 * method and path. NextDocument requests take the scripted answers in order and then repeat the
 * fallback answer. A mutex guards the script and the fallback, because tests set them while the
 * server may already be handling requests. The query methods filter the server's own request
 * record and need no lock here. The public settings, such as Capabilities and Location, are plain
 * fields and belong before the first request that reads them.
 */
#include "protocol/escl/fake_escl.h"

namespace tolvane::testing {

FakeESCLDevice::FakeESCLDevice(std::string addr, uint16_t port) {
  Capabilities = SampleCapabilities();
  // Created last, so the capabilities are filled in before a request can arrive. The handler keeps
  // this pointer, so the device must stay at the same address while the server lives.
  srv_ = std::make_unique<FakeHTTPServer>(std::move(addr), [this](const FakeRequest& q) { return answer(q); }, port);
}

// Replaces whatever is left of an earlier script instead of adding to it.
void FakeESCLDevice::Script(std::vector<FakeResponse> answers) {
  std::lock_guard lk(mu_);
  script_.assign(answers.begin(), answers.end());
}

void FakeESCLDevice::After(FakeResponse a) {
  std::lock_guard lk(mu_);
  after_ = std::move(a);
}

std::vector<FakeRequest> FakeESCLDevice::Requests(const std::string& method) const {
  std::vector<FakeRequest> out;
  for (auto& r : srv_->Requests())
    if (r.Method == method) out.push_back(r);
  return out;
}

// Counts requests and not pages, so busy answers and failed transfers are included, under any job
// path.
int FakeESCLDevice::NextDocumentCalls() const {
  int n = 0;
  for (auto& r : srv_->Requests())
    if (r.Method == "GET" && r.Target.find("/NextDocument") != std::string::npos) ++n;
  return n;
}

std::string FakeESCLDevice::PostedSettings() const {
  auto posts = Requests("POST");
  // With several jobs the last one counts; without a POST the result is empty.
  return posts.empty() ? std::string() : posts.back().Body;
}

// Builds a body of exactly n bytes: 4 lead bytes, letters chosen by position, and 2 closing bytes.
// For n = 200 the filling stops at 198 and the ending brings it to 200.
FakeResponse FakeESCLDevice::Page(size_t n, std::string type) {
  std::string body("\xFF\xD8\xFF\xE0", 4);
  while (body.size() + 2 < n) body += static_cast<char>('a' + body.size() % 26);
  body += "\xFF\xD9";
  // Changes something only for n below 6, where the lead and closing bytes alone are already
  // longer than asked.
  body.resize(n);
  FakeResponse r = FakeResponse::Text(200, std::move(body), std::move(type));
  return r;
}

FakeResponse FakeESCLDevice::Status(int code) { return FakeResponse::Text(code, "", ""); }

FakeResponse FakeESCLDevice::answer(const FakeRequest& q) {
  std::lock_guard lk(mu_);
  if (q.Method == "GET" && q.Target == "/eSCL/ScannerCapabilities")
    return FakeResponse::Text(CapabilitiesStatus, Capabilities);
  if (q.Method == "GET" && q.Target == "/eSCL/ScannerStatus")
    return FakeResponse::Text(200,
                              R"(<?xml version="1.0" encoding="UTF-8"?><scan:ScannerStatus )"
                              R"(xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" )"
                              R"(xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:Version>2.63</pwg:Version>)"
                              R"(<pwg:State>Idle</pwg:State></scan:ScannerStatus>)");
  if (q.Method == "POST" && q.Target == "/eSCL/ScanJobs") {
    // The Location header below is added whatever the status is, so a refusal with 500 can carry
    // one too.
    FakeResponse r = Status(CreateStatus);
    switch (Location) {
      case LocationStyle::Relative: r.Headers.emplace_back("Location", JobPath()); break;
      // Ends with a slash on purpose, to test how the client joins paths.
      case LocationStyle::Absolute: r.Headers.emplace_back("Location", srv_->URL() + JobPath() + "/"); break;
      case LocationStyle::Bare: r.Headers.emplace_back("Location", "job-17"); break;
      case LocationStyle::None: break;
    }
    return r;
  }
  // "/NextDocument" has 13 characters; the length check comes first so that the subtraction cannot
  // wrap around. Only the ending is compared, so a job path resolved from a bare Location matches
  // as well.
  if (q.Method == "GET" && q.Target.size() > 13 && q.Target.substr(q.Target.size() - 13) == "/NextDocument") {
    // The fallback is returned as a copy and never used up.
    if (script_.empty()) return after_;
    FakeResponse r = script_.front();
    script_.pop_front();
    return r;
  }
  // Any path is accepted, so a test that cares which job was deleted has to check the recorded
  // target.
  if (q.Method == "DELETE") return Status(200);
  return Status(404);
}

// The model text is inserted without escaping, so it must already be valid XML content. The
// resolutions are deliberately unsorted, with 300 twice and 2400 at the end, to exercise sorting,
// duplicate removal and the upper limit in the parser. Sizes are in 1/300 inch, so the feeder's
// 4200 is read as 14000 thousandths.
std::string SampleCapabilities(const std::string& makeAndModel) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<scan:ScannerCapabilities xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">
  <pwg:Version>2.63</pwg:Version>
  <pwg:MakeAndModel>)" +
         makeAndModel + R"(</pwg:MakeAndModel>
  <pwg:SerialNumber>VNC3K12345</pwg:SerialNumber>
  <scan:Platen>
    <scan:PlatenInputCaps>
      <scan:MinWidth>8</scan:MinWidth>
      <scan:MaxWidth>2550</scan:MaxWidth>
      <scan:MinHeight>8</scan:MinHeight>
      <scan:MaxHeight>3508</scan:MaxHeight>
      <scan:SettingProfiles><scan:SettingProfile>
        <scan:ColorModes><scan:ColorMode>RGB24</scan:ColorMode><scan:ColorMode>Grayscale8</scan:ColorMode></scan:ColorModes>
        <scan:DocumentFormats><pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat><scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt></scan:DocumentFormats>
        <scan:SupportedResolutions><scan:DiscreteResolutions>
          <scan:DiscreteResolution><scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution></scan:DiscreteResolution>
          <scan:DiscreteResolution><scan:XResolution>75</scan:XResolution><scan:YResolution>75</scan:YResolution></scan:DiscreteResolution>
          <scan:DiscreteResolution><scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution></scan:DiscreteResolution>
          <scan:DiscreteResolution><scan:XResolution>1200</scan:XResolution><scan:YResolution>1200</scan:YResolution></scan:DiscreteResolution>
          <scan:DiscreteResolution><scan:XResolution>2400</scan:XResolution><scan:YResolution>2400</scan:YResolution></scan:DiscreteResolution>
        </scan:DiscreteResolutions></scan:SupportedResolutions>
      </scan:SettingProfile></scan:SettingProfiles>
    </scan:PlatenInputCaps>
  </scan:Platen>
  <scan:Adf>
    <scan:AdfSimplexInputCaps>
      <scan:MaxWidth>2550</scan:MaxWidth>
      <scan:MaxHeight>4200</scan:MaxHeight>
    </scan:AdfSimplexInputCaps>
    <scan:AdfDuplexInputCaps>
      <scan:MaxWidth>2550</scan:MaxWidth>
      <scan:MaxHeight>4200</scan:MaxHeight>
    </scan:AdfDuplexInputCaps>
    <scan:FeederCapacity>35</scan:FeederCapacity>
  </scan:Adf>
</scan:ScannerCapabilities>)";
}

}  // namespace tolvane::testing
