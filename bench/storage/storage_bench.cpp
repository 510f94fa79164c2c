// PIN checks (the access check runs on every API request), library reads
// (every state broadcast lists the whole library) and ZIP export.
//
//   bench_storage --benchmark_filter=PIN

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/json.h"
#include "model/ids.h"
#include "storage/pin.h"
#include "storage/store.h"

namespace tolvane::storage {
namespace {

namespace fs = std::filesystem;

const std::string& verifier() {
  static const std::string v = *HashPIN("482913");
  return v;
}

void BM_HashPIN(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(HashPIN("482913"));
}
BENCHMARK(BM_HashPIN)->Unit(benchmark::kMillisecond);

// A wrong PIN is never remembered: the full Argon2id cost every time.
void BM_VerifyPINWrong(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(VerifyPIN(verifier(), "000000"));
}
BENCHMARK(BM_VerifyPINWrong)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8);

// The right PIN again: answered from the keyed-hash cache.
void BM_VerifyPINRemembered(benchmark::State& st) {
  VerifyPIN(verifier(), "482913");
  for (auto _ : st) benchmark::DoNotOptimize(VerifyPIN(verifier(), "482913"));
}
BENCHMARK(BM_VerifyPINRemembered)->Threads(1)->Threads(8);

// A library of `docs` documents with 10 pages each, written as files and
// loaded by NewStore.
std::shared_ptr<Store> library(const fs::path& dir, int docs, size_t pageBytes) {
  fs::remove_all(dir);
  fs::create_directories(dir / "docs");
  std::string page(pageBytes, '\0');
  std::mt19937 rng(3);
  for (auto& c : page) c = static_cast<char>(rng());
  for (int d = 0; d < docs; ++d) {
    Document doc;
    doc.ID = "doc_" + std::to_string(d);
    doc.Title = "Документ " + std::to_string(d);
    doc.UpdatedAt = d;
    fs::create_directories(dir / "docs" / doc.ID);
    for (int p = 0; p < 10; ++p) {
      PageMeta m;
      m.ID = "pg_" + std::to_string(p);
      m.OrigFile = m.ID + "_orig.jpg";
      m.EditFile = m.ID + "_edit.jpg";
      m.ThumbFile = m.ID + "_thumb.jpg";
      doc.Pages.push_back(m);
      if (pageBytes) std::ofstream(dir / "docs" / doc.ID / m.EditFile, std::ios::binary) << page;
    }
    std::ofstream(dir / "docs" / doc.ID / "meta.json") << DumpIndented(ToJSON(doc));
  }
  return *NewStore(dir.string());
}

void BM_ListDocuments(benchmark::State& st) {
  auto dir = fs::temp_directory_path() / ("tolvane-bench-" + model::NewUUID());
  auto store = library(dir, static_cast<int>(st.range(0)), 0);
  for (auto _ : st) benchmark::DoNotOptimize(store->ListDocuments());
  fs::remove_all(dir);
}
BENCHMARK(BM_ListDocuments)->Arg(100)->Arg(1000);

void BM_WriteDocumentZIP(benchmark::State& st) {
  auto dir = fs::temp_directory_path() / ("tolvane-bench-" + model::NewUUID());
  const size_t pageBytes = 2u << 20;
  auto store = library(dir, 1, pageBytes);
  size_t total = 0;
  for (auto _ : st) {
    auto r = store->WriteDocumentZIP("doc_0", [&](std::string_view c) -> Result<void> {
      total += c.size();
      return Ok();
    });
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * 10 * pageBytes));
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteDocumentZIP)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvane::storage

BENCHMARK_MAIN();
