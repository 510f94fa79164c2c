// Page normalisation and the other imaging paths on a scanner-sized page
// (A4 at 300 dpi, 2480 × 3508).
//
//   bench_imaging --benchmark_out=page.json  (writes /tmp/tolvane-bench-a4.jpg
//   once, for comparing with other thumbnailers on the same file)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <jpeglib.h>

#include "imaging/edit.h"
#include "imaging/jpeg.h"
#include "imaging/pdf.h"

namespace tolvane::imaging {
namespace {

constexpr int kA4Width = 2480, kA4Height = 3508;

// Off-white paper with sensor noise (0..noise-1 on every channel) and lines
// of dark "words".
Image scannedPage(int noise) {
  Image img = Image::New(kA4Width, kA4Height, PixelFormat::RGBA8);
  std::mt19937 rng(5);
  for (int y = 0; y < kA4Height; y++) {
    uint8_t* row = img.Row(y);
    for (int x = 0; x < kA4Width; x++) {
      const uint8_t n = static_cast<uint8_t>(rng() % noise);
      row[4 * x] = 240 + n;
      row[4 * x + 1] = 239 + n;
      row[4 * x + 2] = 235 + n;
      row[4 * x + 3] = 255;
    }
  }
  for (int line = 0; line < 70; line++) {
    const int top = 250 + line * 45;
    int x = 200;
    while (x < kA4Width - 250) {
      const int word = 40 + static_cast<int>(rng() % 160);
      for (int y = top; y < top + 28; y++)
        for (int xx = x; xx < std::min(x + word, kA4Width - 200); xx++)
          if ((rng() & 3) != 0) {
            uint8_t* p = img.Row(y) + 4 * xx;
            p[0] = 30, p[1] = 32, p[2] = 40;
          }
      x += word + 25;
    }
  }
  return img;
}

// A noisy page (about 4 MB at quality 90) and a quieter one (about 1 MB),
// closer to what office scanners send.
const std::string& quietPageJPEG() {
  static const std::string jpg = *EncodeJPEG(scannedPage(2), 90);
  return jpg;
}

const std::string& pageJPEG() {
  static const std::string jpg = [] {
    std::string j = *EncodeJPEG(scannedPage(7), 90);
    if (FILE* f = std::fopen("/tmp/tolvane-bench-a4.jpg", "wb")) {
      std::fwrite(j.data(), 1, j.size(), f);
      std::fclose(f);
    }
    return j;
  }();
  return jpg;
}

void BM_NormalizeCleanA4(benchmark::State& state) {
  const std::string& jpg = pageJPEG();
  for (auto _ : state) {
    auto page = NormalizeToJPEG(jpg, 420);
    if (!page) state.SkipWithError(page.error().Text().c_str());
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(jpg.size()));
}
BENCHMARK(BM_NormalizeCleanA4)->Unit(benchmark::kMillisecond);

void BM_NormalizeCleanQuietA4(benchmark::State& state) {
  const std::string& jpg = quietPageJPEG();
  for (auto _ : state) benchmark::DoNotOptimize(NormalizeToJPEG(jpg, 420));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(jpg.size()));
}
BENCHMARK(BM_NormalizeCleanQuietA4)->Unit(benchmark::kMillisecond);

void BM_DecodeStrict(benchmark::State& state) {
  const std::string& jpg = state.range(0) ? quietPageJPEG() : pageJPEG();
  for (auto _ : state) benchmark::DoNotOptimize(DecodeJPEG(jpg));
}
BENCHMARK(BM_DecodeStrict)->ArgName("quiet")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Plain libjpeg-turbo with its memory source and default (lenient) error
// handling, as the reference for what the strict decoder costs.
void BM_DecodeLibjpegMemSource(benchmark::State& state) {
  const std::string& jpg = state.range(0) ? quietPageJPEG() : pageJPEG();
  for (auto _ : state) {
    // A fresh buffer each time, as a decode into a new page image takes.
    Image out = Image::New(kA4Width, kA4Height, PixelFormat::RGBA8);
    uint8_t* pix = out.Pix.data();
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpg.data()), jpg.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = pix + static_cast<size_t>(cinfo.output_scanline) * kA4Width * 4;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(pix);
  }
}
BENCHMARK(BM_DecodeLibjpegMemSource)->ArgName("quiet")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ThumbnailFromDecodedA4(benchmark::State& state) {
  const Image img = *DecodeJPEG(pageJPEG());
  for (auto _ : state) {
    state.PauseTiming();
    Image copy = img;
    state.ResumeTiming();
    benchmark::DoNotOptimize(EncodeJPEG(resizeFit(std::move(copy), 420), 80));
  }
}
BENCHMARK(BM_ThumbnailFromDecodedA4)->Unit(benchmark::kMillisecond);

void BM_NormalizeCutA4(benchmark::State& state) {
  // A transfer that stopped halfway, without end-of-image marker.
  const std::string& jpg = pageJPEG();
  const std::string cut = jpg.substr(0, jpg.size() / 2);
  for (auto _ : state) {
    auto page = NormalizeToJPEG(cut, 420);
    if (!page) state.SkipWithError(page.error().Text().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_NormalizeCutA4)->Unit(benchmark::kMillisecond);

void BM_NormalizeDNLA4(benchmark::State& state) {
  // Frame height 0, real height in a DNL segment after the scan.
  std::string jpg = pageJPEG();
  const JPEGFrameScan fs = parseJPEGSOF(jpg);
  jpg[static_cast<size_t>(fs.SOFPos + 5)] = 0;
  jpg[static_cast<size_t>(fs.SOFPos + 6)] = 0;
  jpg.insert(jpg.size() - 2, std::string("\xFF\xDC\x00\x04", 4) + static_cast<char>(kA4Height >> 8) +
                                 static_cast<char>(kA4Height & 0xFF));
  for (auto _ : state) {
    auto page = NormalizeToJPEG(jpg, 420);
    if (!page) state.SkipWithError(page.error().Text().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_NormalizeDNLA4)->Unit(benchmark::kMillisecond);

void BM_RenderEditA4(benchmark::State& state) {
  const std::string& jpg = pageJPEG();
  for (auto _ : state) benchmark::DoNotOptimize(RenderEdit(jpg, 90, "document", 420));
}
BENCHMARK(BM_RenderEditA4)->Unit(benchmark::kMillisecond);

void BM_BuildPDF20Pages(benchmark::State& state) {
  const std::vector<std::string> pages(20, pageJPEG());
  for (auto _ : state) benchmark::DoNotOptimize(BuildFromJPEGs(pages, "a4"));
  state.SetBytesProcessed(state.iterations() * 20 * static_cast<int64_t>(pageJPEG().size()));
}
BENCHMARK(BM_BuildPDF20Pages)->Unit(benchmark::kMillisecond);

void BM_DemoPage(benchmark::State& state) {
  int p = 1;
  for (auto _ : state) benchmark::DoNotOptimize(GenerateDemoScanJPEG(p++));
}
BENCHMARK(BM_DemoPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvane::imaging

BENCHMARK_MAIN();
