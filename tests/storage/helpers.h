/*
 * Gives each test its own data directory and image functions with predictable output. StoreDir
 * makes the directory in SetUp, Open starts a Store over it and swaps in FakeOps unless told
 * otherwise, and TearDown deletes the tree. Because the fakes put their inputs into their output,
 * a test can read a file back with ReadAll and tell which call produced it.
 */
#pragma once
// Shared fixtures of the storage tests: a fresh data directory per test and
// stand-in image work whose output names the rotation and filter it was
// asked for, so files can be checked against records.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/ids.h"
#include "storage/store.h"

namespace tolvane::storage::testing {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteAll(const fs::path& p, std::string_view data) {
  // Parent folders are made first, so a test can plant a file in a document folder that does not
  // exist yet.
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Every file name in the folder, sorted.
inline std::vector<std::string> ListNames(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error-code forms keep a missing folder from throwing: the loop does not run and the list
  // comes back empty.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Page data starting with "bad" fails to decode; anything else is "a JPEG".
inline PageImageOps FakeOps() {
  PageImageOps ops;
  ops.Normalize = [](std::string_view data, int bound) -> Result<PageImageOps::Page> {
    if (data.substr(0, 3) == "bad") return Failf("ошибка декодирования изображения: {}", "bad data");
    return PageImageOps::Page{std::string(data), fmt::format("thumb{}:{}", bound, data), 100, 200};
  };
  ops.Render = [](std::string_view orig, int rot, std::string_view filter,
                  int bound) -> Result<PageImageOps::Page> {
    if (filter == "fail") return Fail("render failed");
    bool turned = rot == 90 || rot == 270;
    // The filter is echoed as given, even when empty: rotation 90, filter bw and original jpeg1
    // give edit:90:bw:jpeg1. Only 90 and 270 swap the 100 by 200 size.
    return PageImageOps::Page{fmt::format("edit:{}:{}:{}", rot, filter, orig),
                              fmt::format("thumb{}:{}:{}", bound, rot, filter), turned ? 200 : 100,
                              turned ? 100 : 200};
  };
  ops.BuildPDF = [](std::span<const std::string> pages, std::string_view layout,
                    const OutputSink& out) -> Result<void> {
    if (pages.empty()) return Fail("нет страниц для создания PDF");
    std::string s = fmt::format("PDF[{}]", layout);
    for (const auto& p : pages) s += "|" + p;
    return out(s);
  };
  return ops;
}

class StoreDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new UUID per test keeps tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("tolvane-storage-" + model::NewUUID());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::shared_ptr<Store> Open(bool fakeImages = true) {
    auto s = NewStore(dir_.string());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    // EXPECT does not stop this function, so a failed open must return here before the result is
    // dereferenced.
    if (!s) return nullptr;
    if (fakeImages) (*s)->SetImageOpsForTesting(FakeOps());
    return *s;
  }
  fs::path DocDir(const std::string& id) const { return dir_ / "docs" / id; }
  static model::ScannedPage PageOf(std::string data, int64_t dpi = 300, std::string proto = "escl") {
    model::ScannedPage p;
    p.Data = std::move(data);
    p.DPI = dpi;
    p.UsedProtocol = std::move(proto);
    return p;
  }

  fs::path dir_;
};

}  // namespace tolvane::storage::testing
