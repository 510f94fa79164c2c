#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/env.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The helper program built next to this test binary.
std::string child() { return (fs::path(ExecutablePath()).parent_path() / TOLVANE_PROCESS_CHILD).string(); }

std::string withoutCR(std::string s) {
  std::erase(s, '\r');
  return s;
}

struct QuoteCase {
  std::string In;
  std::string Want;
};

TEST(QuoteWindowsArg, FollowsCommandLineToArgvRules) {
  const QuoteCase cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"new\nline", "\"new\nline\""},
      {R"(C:\Program Files\Hub)", R"("C:\Program Files\Hub")"},
      {R"(C:\dir\)", R"(C:\dir\)"},                  // no quotes needed: backslashes stay literal
      {R"(C:\my dir\)", R"("C:\my dir\\")"},         // trailing backslash doubled before the closing quote
      {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},      // two become four
      {R"(say "hi")", R"("say \"hi\"")"},            // quotes escaped
      {R"(a\"b)", R"("a\\\"b")"},                    // a backslash before a quote: doubled plus the escape
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(\\server\share)", R"(\\server\share)"},
      {"\"", R"("\"")"},
      {R"(a\b c)", R"("a\b c")"},                    // backslash not before a quote stays single
      {"Привет мир", "\"Привет мир\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.In), c.Want) << "input: " << c.In;
}

TEST(BuildWindowsCommandLine, QuotesEachPartAndJoinsWithSpaces) {
  EXPECT_EQ(BuildWindowsCommandLine({"powershell", "-NoProfile", "-Command", "Get-Item 'C:\\a b'"}),
            R"(powershell -NoProfile -Command "Get-Item 'C:\a b'")");
  EXPECT_EQ(BuildWindowsCommandLine({"prog", "", "x"}), R"(prog "" x)");
  EXPECT_EQ(BuildWindowsCommandLine({}), "");
}

// What the started program receives is exactly what was passed: on Windows
// this goes through the quoting and the system's own splitting.
TEST(RunHidden, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "args",     "plain",      "",         "two words", R"(C:\my dir\)", R"(C:\my dir\\)", R"(say "hi")",
      R"(a\"b)",  R"(a\\"b)",   R"(\\server\share)",    "\"",         "\\",           R"(tab	x)",
      "Привет мир", "a&b|c<d>e", "%PATH%", "*"};
  auto r = RunHidden(child(), args, {.Timeout = 60s});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 0);
  std::string want;
  for (size_t i = 1; i < args.size(); ++i) want += "[" + args[i] + "]\n";
  EXPECT_EQ(withoutCR(r->Output), want);
}

// Many arguments made of the characters the quoting rules care about, in
// one run: each comes back as it went.
TEST(RunHidden, MixedQuotesBackslashesAndSpacesArriveUnchanged) {
  std::mt19937 rng(20261231);
  const char alphabet[] = {'a', ' ', '\t', '"', '\\', '\\', 'b'};
  std::vector<std::string> args = {"args"};
  for (int i = 0; i < 300; ++i) {
    std::string a;
    for (size_t n = rng() % 9; n > 0; --n) a += alphabet[rng() % sizeof alphabet];
    args.push_back(a);
  }
  auto r = RunHidden(child(), args, {.Timeout = 60s});
  ASSERT_TRUE(r) << r.error().Text();
  std::string want;
  for (size_t i = 1; i < args.size(); ++i) want += "[" + args[i] + "]\n";
  EXPECT_EQ(withoutCR(r->Output), want);
}

TEST(RunHidden, CapturesStdoutAndStderrAndExitCode) {
  auto r = RunHidden(child(), {"both", "to-out ", "to-err", "7"}, {.Timeout = 60s});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 7);
  EXPECT_EQ(r->Output, "to-out to-err");
}

#ifdef _WIN32
TEST(RunHidden, SystemShellOutputAndExitCode) {
  auto r = RunHidden("cmd.exe", {"/c", "echo", "hello", "from", "cmd"}, {.Timeout = 60s});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(withoutCR(r->Output), "hello from cmd\n");

  auto code = RunHidden("cmd", {"/c", "exit", "3"}, {.Timeout = 60s});
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(code->ExitCode, 3);
  EXPECT_EQ(code->Output, "");
}
#else
TEST(RunHidden, SystemShellOutputAndExitCode) {
  auto r = RunHidden("/bin/sh", {"-c", "echo hello from sh; echo oops >&2; exit 3"}, {.Timeout = 60s});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_EQ(r->Output, "hello from sh\noops\n");

  // A bare name is looked up on the search path.
  auto ok = RunHidden("sh", {"-c", "printf 'a b'"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->ExitCode, 0);
  EXPECT_EQ(ok->Output, "a b");
}

TEST(RunHidden, ProgramsStartWithNothingOnStandardInput) {
  auto r = RunHidden("/bin/sh", {"-c", "cat; echo end"}, {.Timeout = 60s});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Output, "end\n");
}
#endif

TEST(RunHidden, TimeoutEndsTheProgramWithAnError) {
  auto r = RunHidden(child(), {"sleep", "120000"}, {.Timeout = 300ms});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("timed out"), std::string::npos) << r.error().Text();
}

// The program has started another one that would leave a trace later: the
// timeout ends that one too, so the trace never appears.
TEST(RunHidden, TimeoutEndsWhatTheProgramStarted) {
  fs::path dir = fs::temp_directory_path() /
                 ("tolvane-tree-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  fs::path marker = dir / "late.txt";
  auto r = RunHidden(child(), {"hang-after", "3000", marker.string()}, {.Timeout = 1500ms});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("timed out"), std::string::npos) << r.error().Text();
  // Well past the moment the started program would have written.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(fs::exists(marker));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

#ifndef _WIN32
// The shell waits for its own child: the timeout ends both.
TEST(RunHidden, TimeoutEndsTheShellAndItsCommand) {
  auto r = RunHidden("/bin/sh", {"-c", "sleep 120; echo late"}, {.Timeout = 300ms});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("timed out"), std::string::npos);
}
#endif

// The program exits while something it started still holds the output
// open: the run is over when the program is, well before that other one
// ends (it would outlast the timeout).
TEST(RunHidden, FinishesWhenTheProgramExitsEvenIfItsChildHoldsTheOutput) {
  auto r = RunHidden(child(), {"orphan", "40000"}, {.Timeout = 20s});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(withoutCR(r->Output), "parent done\n");
}

TEST(RunHidden, OutputBeyondTheLimitIsDroppedAndTheProgramFinishes) {
  auto r = RunHidden(child(), {"spam", "300000"}, {.Timeout = 60s, .MaxOutput = 1000});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->Output, std::string(1000, 'x'));

  auto all = RunHidden(child(), {"spam", "300000"}, {.Timeout = 60s});
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->Output.size(), 300000u);
}

// A program whose path has spaces: the path is quoted as the first part of
// the command line and still names the file.
TEST(RunHidden, ProgramPathWithSpaces) {
  fs::path dir = fs::temp_directory_path() /
                 ("tolvane run " + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  fs::path copy = dir / ("helper copy" + fs::path(child()).extension().string());
  fs::copy_file(child(), copy);
  fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);
  auto r = RunHidden(copy.string(), {"args", "one", "two three"}, {.Timeout = 60s});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(withoutCR(r->Output), "[one]\n[two three]\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Runs from several threads at once each get their own program's output.
TEST(RunHidden, ConcurrentRunsKeepTheirOutputApart) {
  constexpr int kRuns = 6;
  std::vector<std::string> got(kRuns);
  std::vector<int> codes(kRuns, -100);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i)
    threads.emplace_back([&, i] {
      auto r = RunHidden(child(), {"both", "out" + std::to_string(i), "|err" + std::to_string(i), std::to_string(i)},
                         {.Timeout = 60s});
      if (r) {
        got[i] = r->Output;
        codes[i] = r->ExitCode;
      } else {
        got[i] = r.error().Text();
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(got[i], "out" + std::to_string(i) + "|err" + std::to_string(i)) << i;
    EXPECT_EQ(codes[i], i) << i;
  }
}

TEST(RunHidden, AFolderIsNoProgram) {
  auto dir = fs::temp_directory_path().string();
  auto r = RunHidden(dir, {}, {.Timeout = 10s});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(dir), std::string::npos) << r.error().Text();
}

TEST(RunHidden, MissingProgramIsAnError) {
  for (const std::string& p : {std::string("tolvane-no-such-program"),
                               (fs::temp_directory_path() / "tolvane-no-such-dir" / "prog").string()}) {
    auto r = RunHidden(p, {"x"}, {.Timeout = 10s});
    ASSERT_FALSE(r) << p;
    EXPECT_NE(r.error().Text().find("not found"), std::string::npos) << r.error().Text();
    EXPECT_NE(r.error().Text().find(p), std::string::npos) << r.error().Text();
  }
}

#ifdef _WIN32
// cmd.exe would read the arguments of a batch file by its own rules, where
// quoting does not stop "&" from starting another command.
TEST(RunHidden, BatchFilesAreRefused) {
  fs::path dir = fs::temp_directory_path() /
                 ("tolvane-bat-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  for (const char* name : {"run.bat", "RUN2.CMD"}) {
    fs::path bat = dir / name;
    std::ofstream(bat) << "@echo %1\r\n";
    auto r = RunHidden(bat.string(), {"\"&whoami"}, {.Timeout = 10s});
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().Text().find("batch"), std::string::npos) << r.error().Text();
    EXPECT_FALSE(StartDetached(bat.string(), {"x"})) << name;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
#endif

TEST(StartDetached, StartsTheProgramWithoutWaiting) {
  fs::path dir = fs::temp_directory_path() / ("tolvane-detached-" + std::to_string(std::chrono::steady_clock::now()
                                                                                        .time_since_epoch()
                                                                                        .count()));
  fs::create_directories(dir);
  fs::path marker = dir / "marker file.txt";
  ASSERT_TRUE(StartDetached(child(), {"touch", marker.string()}));
  // It runs on its own; wait (generously) for its trace.
  for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(marker));
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(marker);
    std::string line;
    if (std::getline(in, line) && line == "started") break;
    std::this_thread::sleep_for(50ms);
  }
  std::ifstream in(marker);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "started");
  in.close();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(StartDetached, MissingProgramIsAnError) {
  auto r = StartDetached("tolvane-no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("not found"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace tolvane::platform
