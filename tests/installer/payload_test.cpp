/*
 * Checks how the compressed hub program is unpacked to disk and how files are copied and compared
 * by path. Unpacking goes through a sibling file ending in ".new", which takes the destination's
 * place only once the data has proved intact, so a failure leaves the earlier program as it was.
 * The tests work on real files in scratch folders and read the results back.
 */
#include "installer/payload.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace fs = std::filesystem;

namespace tolvane::installer {
namespace {

using testing::Gzip;
using testing::Noise;
using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;

TEST(ExtractGzipBytes, WritesTheDataThroughATemporaryFile) {
  ScratchDir d;
  const std::string data = Noise(3 << 20);
  auto gz = Gzip(data);
  // Neither "deep" nor "er" exists yet, so extraction has to create the missing parent folders
  // itself.
  const std::string dest = d.str("deep/er/tolvane-hub.exe");
  auto n = ExtractGzipBytes(gz, dest);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // The returned count is the unpacked size, 3 << 20 = 3145728 bytes, not the compressed one.
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(ReadText(dest), data);
  EXPECT_FALSE(fs::exists(dest + ".new"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
#endif
}

// The old file has 10000 bytes and the new one 11, so leftover old content would show. A ".new"
// file left by an interrupted run must not block the next one.
TEST(ExtractGzipBytes, ReplacesAnExistingFile) {
  ScratchDir d;
  const std::string dest = d.str("tolvane-hub.exe");
  WriteText(dest, std::string(10000, 'o'));
  WriteText(dest + ".new", "stale leftover");
  auto n = ExtractGzipBytes(Gzip("new program"), dest);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(ReadText(dest), "new program");
  EXPECT_FALSE(fs::exists(dest + ".new"));
}

TEST(ExtractGzipBytes, DamagedPayloadsFailAndLeaveNoTemporaryFile) {
  const std::string data = Noise(100000);
  // A gzip stream ends with 8 bytes: the CRC-32, then the unpacked length, low byte first.
  // Flipping the last byte therefore changes the recorded length by 1 << 24.
  auto good = Gzip(data);
  auto badCRC = good;
  badCRC[badCRC.size() - 8] ^= 0xFF;  // CRC-32 of the trailer
  auto badLen = good;
  badLen[badLen.size() - 1] ^= 0x01;  // length of the trailer
  auto truncated = std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2);
  auto noTrailer = std::vector<uint8_t>(good.begin(), good.end() - 8);
  auto notGzip = std::vector<uint8_t>(data.begin(), data.begin() + 1000);
  auto badBody = good;
  badBody[20] ^= 0x55;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // True where the stream is refused on opening, before any data is unpacked; only then is the
    // "gzip reader: " prefix required.
    bool readerError;
  } cases[] = {
      {"crc", badCRC, false},           {"length", badLen, false},     {"truncated", truncated, false},
      {"no trailer", noTrailer, false}, {"not gzip", notGzip, true},   {"empty", {}, true},
      {"body", badBody, false},
  };
  for (auto& c : cases) {
    ScratchDir d;
    const std::string dest = d.str("tolvane-hub.exe");
    WriteText(dest, "old program");
    auto n = ExtractGzipBytes(c.bytes, dest);
    ASSERT_FALSE(n.has_value()) << c.name;
    EXPECT_FALSE(fs::exists(dest + ".new")) << c.name;
    if (c.readerError) {
      EXPECT_TRUE(n.error().Text().starts_with("gzip reader: ")) << n.error().Text();
    }
    // A damaged payload never replaces the program that was there.
    EXPECT_EQ(ReadText(dest), "old program") << c.name;
  }
}

// "file" is a regular file, so no folder can be created beneath it.
TEST(ExtractGzipBytes, DestinationFolderThatCannotBeMade) {
  ScratchDir d;
  WriteText(d.path() / "file", "x");
  auto n = ExtractGzipBytes(Gzip("abc"), d.str("file/sub/tolvane-hub.exe"));
  EXPECT_FALSE(n.has_value());
}

// The missing payload is caught before the gzip reader, hence a different prefix from the empty
// case above.
TEST(ExtractEmbeddedHubExe, EmptyPayloadIsAReadError) {
  ScratchDir d;
  auto n = ExtractEmbeddedHubExe({}, d.str("h.exe"));
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Text().starts_with("read embedded payload: ")) << n.error().Text();
}

TEST(CopyFile, CopiesAndTruncates) {
  ScratchDir d;
  const std::string data = Noise(700000);
  WriteText(d.path() / "src", data);
  // The target starts longer than the source; without truncation 1300000 old bytes would remain
  // after the copy.
  WriteText(d.path() / "dst", std::string(2000000, 'x'));
  ASSERT_TRUE(CopyFile(d.str("src"), d.str("dst")).has_value());
  EXPECT_EQ(ReadText(d.path() / "dst"), data);
  EXPECT_FALSE(CopyFile(d.str("missing"), d.str("dst2")).has_value());
  EXPECT_FALSE(fs::exists(d.path() / "dst2"));
  // Unlike extraction, CopyFile does not create the parent folder.
  EXPECT_FALSE(CopyFile(d.str("src"), d.str("nofolder/dst")).has_value());
}

TEST(SamePathText, SameFileIsRecognised) {
  ScratchDir d;
  WriteText(d.path() / "a", "x");
  EXPECT_TRUE(SamePathText(d.str("a"), d.str("a")));
  // The second path spells the same file with extra "." parts, so comparing the raw strings would
  // not be enough.
  EXPECT_TRUE(SamePathText(d.str("a"), d.str(".") + "/./a"));
  EXPECT_FALSE(SamePathText(d.str("a"), d.str("b")));
#ifdef _WIN32
  EXPECT_TRUE(SamePathText("C:\\X\\Tolvane-Hub-Uninstall.exe", "c:\\x\\tolvane-hub-uninstall.EXE"));
#endif
}

}  // namespace
}  // namespace tolvane::installer
