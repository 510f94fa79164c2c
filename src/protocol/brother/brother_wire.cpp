// Pure builders and readers of the Brother native protocol's messages.

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/strings.h"
#include "protocol/brother/brother.h"

namespace tolvane::protocol::brother {

namespace {

// Whole number as the device writes it ("+5" and "-3" included); 0 when it
// does not parse or does not fit.
int64_t parseWhole(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return 0;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

int64_t roundHalfUp(double v) { return static_cast<int64_t>(v + 0.5); }

}  // namespace

std::string brotherSourceName(int64_t scanSource) {
  switch (scanSource) {
    case 1: return "АПД (лист обнаружен)";
    case 2: return "Планшет (в АПД нет бумаги)";
    case 3: return "АПД двусторонний (лист обнаружен)";
    default: return fmt::format("неизвестно ({})", scanSource);
  }
}

std::string brotherPortLabel(int64_t port) {
  if (port == kDefaultPort) return "54921";
  return fmt::format("TCP:{}", port);
}

std::string formatEscCmdForLog(std::string_view cmd) {
  std::string out;
  out.reserve(cmd.size() + 8);
  for (char ch : cmd) {
    auto b = static_cast<unsigned char>(ch);
    if (b == 0x1B) {
      out += "\\x1b";
    } else if (b == 0x80) {
      out += "\\x80";
    } else if (b == '\n') {
      out += ' ';
    } else {
      out += ch;
    }
  }
  size_t a = out.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  size_t e = out.find_last_not_of(' ');
  return out.substr(a, e - a + 1);
}

std::string buildLeaseQuery(int64_t dpi, std::string_view modeName) {
  return fmt::format("\x1bI\nR={},{}\nM={}\n\x80", dpi, dpi, modeName);
}

std::optional<brotherLease> parseLeaseReply(std::string_view reply, activity::Logger* log) {
  auto printable = [](char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E; };
  while (!reply.empty() && !printable(reply.front())) reply.remove_prefix(1);
  while (!reply.empty() && !printable(reply.back())) reply.remove_suffix(1);
  std::vector<std::string> parts = Split(reply, ',');
  if (parts.size() < 7) {
    activity::Info(log, kLogTag, "Lease \\x1bI: {}", reply);
    return std::nullopt;
  }
  int64_t v[7];
  for (int i = 0; i < 7; ++i) v[i] = parseWhole(TrimSpace(parts[static_cast<size_t>(i)]));
  brotherLease l{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
  activity::Info(log, kLogTag, "Lease \\x1bI: {} -> wScanSource={} ({})", reply, l.ScanSource,
                 brotherSourceName(l.ScanSource));
  return l;
}

std::string_view brotherDCommand() { return std::string_view("\x1b" "D\nADF\n\x80", 8); }
std::string_view brotherNextPageRequest() { return std::string_view("\x1bX\n\x80", 4); }
std::string_view brotherCancelCommand() { return std::string_view("\x1bR", 2); }

std::string brotherModeName(std::string_view colorMode) { return colorMode == "color" ? "CGRAY" : "GRAY64"; }

brotherArea brotherScanArea(const std::optional<brotherLease>& lease, const model::ScanSettings& s, bool feedADF) {
  const double r = static_cast<double>(s.DPI);
  brotherArea a;
  a.Width = lease && lease->WidthPx >= 1 ? lease->WidthPx : roundHalfUp(210.0 * r / 25.4);
  if (feedADF) {
    a.Height = 14 * s.DPI;
  } else {
    a.Height = lease && lease->HeightPx >= 1 ? lease->HeightPx : roundHalfUp(297.0 * r / 25.4);
  }
  if (!EqualFold(TrimSpace(s.PaperSize), "auto")) {
    model::PaperSpec p = model::GetPaperSpec(s.PaperSize);
    a.Width = std::min(a.Width, roundHalfUp(static_cast<double>(p.WidthMM) * r / 25.4));
    a.Height = std::min(a.Height, roundHalfUp(static_cast<double>(p.HeightMM) * r / 25.4));
  }
  return a;
}

std::string buildScanCommand(const model::ScanSettings& s, std::string_view modeName, brotherArea area) {
  int64_t b = std::clamp<int64_t>(s.Brightness + 50, 0, 100);
  int64_t n = std::clamp<int64_t>(s.Contrast + 50, 0, 100);
  std::string cmd = fmt::format("\x1bX\nR={},{}\nM={}\nC=JPEG\nJ=MID\nB={}\nN={}\nA=0,0,{},{}\n", s.DPI, s.DPI,
                                modeName, b, n, area.Width, area.Height);
  if (s.Source == "adf_duplex") cmd += "D=DUP\n";
  cmd += '\x80';
  return cmd;
}

}  // namespace tolvane::protocol::brother
