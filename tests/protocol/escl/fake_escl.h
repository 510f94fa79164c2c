#pragma once
// A fake eSCL scanner on a loopback address: capabilities, job creation,
// pages pulled through NextDocument from a script, and job deletion.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/toolbox/fake_http.h"

namespace tolvane::testing {

class FakeESCLDevice {
 public:
  enum class LocationStyle { Relative, Absolute, Bare, None };

  explicit FakeESCLDevice(std::string addr = "127.0.0.2", uint16_t port = 0);

  // Everything below may be set before a scan starts.
  std::string Capabilities;  // served at /eSCL/ScannerCapabilities with 200
  int CapabilitiesStatus = 200;
  int CreateStatus = 201;
  LocationStyle Location = LocationStyle::Relative;
  // Answers to NextDocument, in order; when used up the device answers 404.
  void Script(std::vector<FakeResponse> answers);
  // Answers every NextDocument with this one once the script is used up.
  void After(FakeResponse answer);

  std::string BaseURL() const { return srv_->URL() + "/eSCL"; }
  const FakeHTTPServer& Server() const { return *srv_; }
  std::string JobPath() const { return "/eSCL/ScanJobs/job-17"; }
  std::vector<FakeRequest> Requests(const std::string& method) const;
  int NextDocumentCalls() const;
  std::string PostedSettings() const;

  // A JPEG-looking page of n bytes, answered with the given type.
  static FakeResponse Page(size_t n, std::string type = "image/jpeg");
  static FakeResponse Status(int code);

 private:
  FakeResponse answer(const FakeRequest& q);

  mutable std::mutex mu_;
  std::deque<FakeResponse> script_;
  FakeResponse after_ = Status(404);
  std::unique_ptr<FakeHTTPServer> srv_;
};

// A capabilities document in the form real devices send.
std::string SampleCapabilities(const std::string& makeAndModel = "HP LaserJet MFP M28w");

}  // namespace tolvane::testing
