// The artwork built into the service: a well-formed 480 x 159 RGBA PNG logo, and an icon file with
// the seven 32-bit images whose largest is PNG-compressed, each drawn (not blank).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "service/artwork.h"

namespace orva::service {
namespace {

// Reads a big-endian number, the byte order of PNG. Each char goes through uint8_t because char
// may be signed, and a byte such as 0x89 would then fill the higher bits with ones. The bytes 00
// 00 01 E0 give 480. Indexing is unchecked, so the caller must know that four bytes follow at.
uint32_t be32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}
uint32_t le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  // The test runs before the decrement, so the body sees 3, 2, 1, 0 and the unsigned index never
  // has to go below zero.
  for (size_t i = 4; i-- > 0;) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}
uint16_t le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

struct Png {
  uint32_t width = 0, height = 0;
  int depth = 0, colourType = 0;
  std::string pixels;  // the inflated IDAT data: one filter byte and the row, per row
};

// Walks the chunks, checking every CRC, and inflates the image data.
Png readPng(std::string_view png) {
  Png out;
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  size_t at = 8;
  bool ended = false;
  // Twelve bytes are the smallest chunk: length, type and CRC, four each, around empty data.
  while (at + 12 <= png.size() && !ended) {
    uint32_t len = be32(png, at);
    std::string_view type = png.substr(at + 4, 4);
    std::string_view data = png.substr(at + 8, len);
    // The CRC covers the type and the data but not the length field, hence the start at + 4 and
    // the len + 4 bytes.
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), static_cast<uInt>(len + 4)));
    EXPECT_EQ(be32(png, at + 8 + len), crc) << type;
    if (type == "IHDR") {
      out.width = be32(data, 0);
      out.height = be32(data, 4);
      out.depth = static_cast<uint8_t>(data[8]);
      out.colourType = static_cast<uint8_t>(data[9]);
    } else if (type == "IDAT") {
      idat.append(data);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + len;
  }
  EXPECT_TRUE(ended);
  // Holds only if nothing follows the IEND chunk.
  EXPECT_EQ(at, png.size());
  // Four bytes per pixel and one filter byte per row: the 480 x 159 logo needs 159 * 1921 = 305439
  // bytes.
  out.pixels.resize(static_cast<size_t>(out.height) * (1 + out.width * 4));
  // Goes in as the room available and comes back as the bytes written, so data that is too long
  // fails the call and data that is too short fails the comparison after it.
  uLongf size = out.pixels.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.pixels.data()), &size,
                       reinterpret_cast<const Bytef*>(idat.data()), static_cast<uLong>(idat.size())),
            Z_OK);
  EXPECT_EQ(size, out.pixels.size());
  return out;
}

TEST(ArtworkTest, LogoIsA480By159RgbaPng) {
  Png logo = readPng(artwork::logoPNG());
  EXPECT_EQ(logo.width, 480u);
  EXPECT_EQ(logo.height, 159u);
  EXPECT_EQ(logo.depth, 8);
  EXPECT_EQ(logo.colourType, 6);
  for (uint32_t row = 0; row < logo.height; ++row) {
    // PNG defines the row filters 0 to 4.
    EXPECT_LE(static_cast<uint8_t>(logo.pixels[row * (1 + logo.width * 4)]), 4) << "filter of row " << row;
  }
}

TEST(ArtworkTest, IconHoldsTheSevenSizesIn32Bits) {
  std::string_view ico = artwork::appIcon();
  // Stops the test here on a short file, since the reads below are unchecked. The header takes 6
  // bytes and each directory entry 16, 118 in all.
  ASSERT_GE(ico.size(), 6u + 7 * 16);
  EXPECT_EQ(le16(ico, 0), 0);
  EXPECT_EQ(le16(ico, 2), 1);
  ASSERT_EQ(le16(ico, 4), 7);
  const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  size_t expectedOffset = 6 + 7 * 16;
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(sizes[i]);
    const size_t e = 6 + 16 * static_cast<size_t>(i);
    const int s = sizes[i];
    // The width and height fields are one byte each, so 256 is stored as 0.
    EXPECT_EQ(static_cast<uint8_t>(ico[e]), s == 256 ? 0 : s);
    EXPECT_EQ(static_cast<uint8_t>(ico[e + 1]), s == 256 ? 0 : s);
    EXPECT_EQ(le16(ico, e + 4), 1);   // planes
    EXPECT_EQ(le16(ico, e + 6), 32);  // bits per pixel
    const uint32_t size = le32(ico, e + 8), offset = le32(ico, e + 12);
    // The images must follow each other without gaps in directory order, the first at 118.
    EXPECT_EQ(offset, expectedOffset);
    ASSERT_LE(offset + size, ico.size());
    expectedOffset = offset + size;
    std::string_view image = ico.substr(offset, size);
    if (s == 256) {
      Png png = readPng(image);
      EXPECT_EQ(png.width, 256u);
      EXPECT_EQ(png.height, 256u);
      EXPECT_EQ(png.colourType, 6);
      continue;
    }
    ASSERT_EQ(le32(image, 0), 40u);  // BITMAPINFOHEADER
    EXPECT_EQ(le32(image, 4), static_cast<uint32_t>(s));
    // An icon bitmap states twice its height because the mask's rows follow the image's.
    EXPECT_EQ(le32(image, 8), static_cast<uint32_t>(2 * s));  // image and mask
    EXPECT_EQ(le16(image, 14), 32);
    // Mask rows hold one bit per pixel, padded to four bytes: 48 pixels take 8 bytes. A 16-pixel
    // image is thus 40 + 1024 + 64 = 1128 bytes.
    const size_t maskRow = (static_cast<size_t>(s) + 31) / 32 * 4;
    EXPECT_EQ(image.size(), 40 + static_cast<size_t>(s) * s * 4 + maskRow * s);
    // Drawn, not blank: a clear corner and an opaque middle (the white card).
    auto alphaAt = [&](int x, int y) { return static_cast<uint8_t>(image[40 + ((s - 1 - y) * s + x) * 4 + 3]); };
    // Bitmap rows run from the bottom up and alpha is a pixel's fourth byte, so the top left
    // corner of a 16-pixel image is at 40 + 240 * 4 + 3 = 1003.
    EXPECT_EQ(alphaAt(0, 0), 0);
    EXPECT_EQ(alphaAt(s / 2, s / 2), 255);
  }
  EXPECT_EQ(expectedOffset, ico.size());
}

}  // namespace
}  // namespace orva::service
