#pragma once
// Hand-made JPEG and PNG streams for the imaging tests, written with the
// codec libraries directly so that sampling, restart intervals and colour
// layout are chosen by the test.

#include <array>
#include <cstdint>
#include <vector>
#include <string>
#include <string_view>

#include "imaging/image.h"

namespace tolvane::imaging::testing {

struct JPEGOptions {
  int HSamp = 2;  // luma sampling factors: 2×2 is 4:2:0, 1×1 is 4:4:4
  int VSamp = 2;
  int Quality = 90;
  bool Gray = false;
  int RestartRows = 0;  // a restart marker after every n MCU rows
};

// An RGBA image with detail everywhere (gradients plus a hash pattern), so
// that every MCU row carries entropy-coded data.
Image TestPattern(int width, int height, uint32_t seed = 1);
Image Solid(int width, int height, uint8_t r, uint8_t g, uint8_t b);
Image GrayImage(int width, int height, uint8_t v);

std::string WriteJPEG(const Image& img, const JPEGOptions& opt = {});
std::string WritePNG(const Image& img, bool alpha = false, bool gray = false);
// A PNG from raw rows in any libpng colour type and bit depth (16-bit samples
// big-endian), optionally interlaced, optionally with a palette.
struct RawPNG {
  int Width = 0, Height = 0;
  int ColorType = 0;  // PNG_COLOR_TYPE_*
  int BitDepth = 8;
  bool Interlaced = false;
  std::vector<std::array<uint8_t, 3>> Palette{};
  std::vector<uint8_t> PaletteAlpha{};  // tRNS for palette entries
  std::vector<std::vector<uint8_t>> Rows{};
};
std::string WriteRawPNG(const RawPNG& png);

// Positions of markers in a stream.
size_t FindMarker(std::string_view data, uint8_t code, size_t from = 0);
// The stream with the SOF height field set.
std::string WithFrameHeight(std::string data, int height);
// The stream with its final EOI removed.
std::string WithoutEOI(std::string_view data);
// A DNL segment (FF DC 00 04 hi lo).
std::string DNL(int lines);
// The stream with bytes inserted before the final EOI.
std::string InsertBeforeEOI(std::string_view data, std::string_view bytes);

// The sampling factors the stream's SOF declares for component 0.
struct Sampling {
  int Components = 0;
  int H0 = 0, V0 = 0, H1 = 0, V1 = 0;
};
Sampling ReadSampling(std::string_view jpeg);

int MaxChannelDiff(const Image& a, const Image& b, int rows);

}  // namespace tolvane::imaging::testing
