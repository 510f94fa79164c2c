#pragma once
// Brother native scan protocol on TCP 54921: message builders and readers,
// the record-stream reader and the probe/scan loops. The entry points the
// manager calls are declared in protocol/drivers.h; this header is for the
// driver's own files, its tests and its fuzzer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "activity/logger.h"
#include "base/context.h"
#include "base/result.h"
#include "model/page.h"
#include "model/scan_settings.h"
#include "model/scanner.h"
#include "protocol/brother/conn.h"

namespace tolvane::protocol::brother {

inline constexpr int kDefaultPort = 54921;
inline constexpr std::string_view kLogTag = "BR54921";

// A page larger than this is not a scan but a device gone wrong; the job fails.
inline constexpr size_t kMaxPageBytes = size_t{256} << 20;

// Every time limit of the protocol. The defaults are the protocol's; tests
// shorten them.
struct brotherTimings {
  Clock::duration ProbeConnect = std::chrono::milliseconds(2200);
  Clock::duration ProbeSession = std::chrono::milliseconds(3500);
  Clock::duration ScanConnect = std::chrono::seconds(5);
  Clock::duration Session = std::chrono::seconds(120);
  Clock::duration DCommand = std::chrono::milliseconds(2500);
  Clock::duration ByteArrival = std::chrono::seconds(90);
  Clock::duration AfterPageEnd = std::chrono::seconds(4);
  Clock::duration NextPage = std::chrono::seconds(25);
  Clock::duration NextPageWrite = std::chrono::seconds(5);
  Clock::duration CancelWrite = std::chrono::seconds(1);
  size_t MaxPageBytes = kMaxPageBytes;
};

// The parsed lease (parameter query) reply.
struct brotherLease {
  int64_t DPIX = 0;
  int64_t DPIY = 0;
  int64_t ScanSource = 0;  // 1 ADF with a sheet, 2 flatbed, 3 ADF duplex with a sheet
  int64_t WidthMM = 0;
  int64_t WidthPx = 0;
  int64_t HeightMM = 0;
  int64_t HeightPx = 0;
  bool operator==(const brotherLease&) const = default;
};

// ---- pure builders and readers ----

std::string brotherSourceName(int64_t scanSource);
std::string brotherPortLabel(int64_t port);
std::string formatEscCmdForLog(std::string_view cmd);

std::string buildLeaseQuery(int64_t dpi, std::string_view modeName);
// The lease from the reply text; nullopt when it has fewer than 7 fields.
// Logs the reply either way.
std::optional<brotherLease> parseLeaseReply(std::string_view reply, activity::Logger* log);

// ESC "D" LF "ADF" LF 0x80
std::string_view brotherDCommand();
// ESC "X" LF 0x80: asks the feeder for the next sheet.
std::string_view brotherNextPageRequest();
// ESC "R": stop the job.
std::string_view brotherCancelCommand();

// "CGRAY" for colour, "GRAY64" otherwise.
std::string brotherModeName(std::string_view colorMode);

struct brotherArea {
  int64_t Width = 0;
  int64_t Height = 0;
};
brotherArea brotherScanArea(const std::optional<brotherLease>& lease, const model::ScanSettings& s, bool feedADF);
std::string buildScanCommand(const model::ScanSettings& s, std::string_view modeName, brotherArea area);

// ---- exchanges on a connection ----

// One line without its trailing CR/LF; bytes read before a failure count as
// the line. A line is cut after kMaxLineBytes.
inline constexpr size_t kMaxLineBytes = 64 * 1024;
Result<std::string> readASCIILine(BufReader& r);

Result<std::optional<brotherLease>> queryBrotherLease(BufReader& r, Conn& w, int64_t dpi, std::string_view modeName,
                                                     activity::Logger* log, const brotherTimings& t = {});
bool queryBrotherDocInADF(Conn* c, BufReader& r, activity::Logger* log, const brotherTimings& t = {});

// Reads the record stream of one job and delivers its pages.
model::ScanOutcome readBrotherStream(const Context& ctx, Conn& c, BufReader& r, const model::ProgressCallbacks& cb,
                                     activity::Logger* log, const model::ScanSettings& s,
                                     const brotherTimings& t = {});

// The entry points with explicit time limits.
bool probeBrotherNative(const Context& ctx, const std::string& ip, int64_t port, model::ScannerInfo& rec,
                        activity::Logger* log, const brotherTimings& t);
model::ScanOutcome scanBrotherNative(const Context& ctx, const model::ScannerInfo& scanner,
                                     const model::ScanSettings& settings, const model::ProgressCallbacks& cb,
                                     activity::Logger* log, const brotherTimings& t);

}  // namespace tolvane::protocol::brother
