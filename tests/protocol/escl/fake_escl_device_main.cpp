// The fake eSCL device as a program, for checks with other eSCL clients
// (for example SANE's airscan backend through scanimage):
//   fake_escl_device <loopback address> <port> <page.jpg> <seconds>
// It answers one busy NextDocument, then the page, then the end of the
// document, and prints every request it saw when the time is up.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "protocol/escl/fake_escl.h"

int main(int argc, char** argv) {
  using namespace tolvane::testing;
  if (argc != 5) {
    std::cerr << "usage: fake_escl_device <address> <port> <page.jpg> <seconds>\n";
    return 2;
  }
  std::string addr = argv[1];
  if (addr.rfind("127.", 0) != 0) {
    std::cerr << "only loopback addresses\n";
    return 2;
  }
  std::ifstream f(argv[3], std::ios::binary);
  std::stringstream page;
  page << f.rdbuf();
  if (page.str().empty()) {
    std::cerr << "cannot read " << argv[3] << "\n";
    return 1;
  }
  FakeESCLDevice dev(addr, static_cast<uint16_t>(std::atoi(argv[2])));
  dev.Script({FakeESCLDevice::Status(503), FakeResponse::Text(200, page.str(), "image/jpeg")});
  std::cout << dev.BaseURL() << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[4])));
  for (const auto& r : dev.Server().Requests()) std::cout << r.Method << " " << r.Target << "\n";
  std::cout << "settings: " << dev.PostedSettings() << "\n";
  return 0;
}
