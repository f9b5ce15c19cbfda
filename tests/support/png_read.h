// Reads a PNG into grey pixels, for tests that look at drawn images.
#pragma once
#include <png.h>

#include <string>
#include <vector>

namespace testing_support {

struct GrayImage {
  int width = 0, height = 0;
  std::vector<unsigned char> px;  // row by row, 0 black to 255 white
  bool Dark(int x, int y) const { return px[static_cast<size_t>(y) * width + x] < 128; }
};

// The image, or an empty one when data is not a PNG.
inline GrayImage ReadPng(const std::string& data) {
  GrayImage g;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return g;
  img.format = PNG_FORMAT_GRAY;
  g.px.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, g.px.data(), 0, nullptr)) return GrayImage{};
  g.width = static_cast<int>(img.width);
  g.height = static_cast<int>(img.height);
  return g;
}

}  // namespace testing_support
