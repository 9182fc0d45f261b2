// Draws the program's artwork from this one description and writes it as files:
//   make_artwork LOGO.png ICON.ico
// The mark is a teal tile holding a white ID card with its chip; the logo sets the wordmark "ORVA"
// beside it, the icon is the mark alone at 16, 24, 32, 48, 64, 128 and 256 pixels (32-bit images,
// the largest PNG-compressed). Shapes are signed distance functions, so every size is drawn from
// the geometry itself with smooth edges, and the output depends on nothing but this file and zlib.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Colour {
  float r, g, b;
};
constexpr Colour kPrimary{0x00 / 255.f, 0xad / 255.f, 0x98 / 255.f};
constexpr Colour kDark{0x00 / 255.f, 0x7e / 255.f, 0x72 / 255.f};
constexpr Colour kWhite{1.f, 1.f, 1.f};
constexpr Colour kLight{0xb3 / 255.f, 0xe6 / 255.f, 0xe0 / 255.f};

struct Vec {
  float x, y;
};
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y}; }
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y}; }
Vec operator*(Vec a, float s) { return {a.x * s, a.y * s}; }
float dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }
float length(Vec a) { return std::sqrt(dot(a, a)); }

// Distance to the segment ab.
float segment(Vec p, Vec a, Vec b) {
  Vec pa = p - a, ba = b - a;
  float h = std::clamp(dot(pa, ba) / dot(ba, ba), 0.f, 1.f);
  return length(pa - ba * h);
}

// Signed distance to a rectangle of half size (hx, hy) around c with corner radius r.
float roundBox(Vec p, Vec c, float hx, float hy, float r) {
  Vec q{std::abs(p.x - c.x) - hx + r, std::abs(p.y - c.y) - hy + r};
  Vec outside{std::max(q.x, 0.f), std::max(q.y, 0.f)};
  return length(outside) + std::min(std::max(q.x, q.y), 0.f) - r;
}

// Premultiplied RGBA in floats; shapes are painted over it in order.
class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<size_t>(w) * h * 4, 0.f) {}
  int width() const { return w_; }
  int height() const { return h_; }

  // Paints colour where the signed distance (in pixels, negative inside) says, with a one-pixel
  // smooth edge.
  void paint(const std::function<float(Vec)>& sdf, Colour c) {
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        float a = std::clamp(0.5f - sdf({x + 0.5f, y + 0.5f}), 0.f, 1.f);
        if (a <= 0.f) continue;
        float* p = &px_[(static_cast<size_t>(y) * w_ + x) * 4];
        p[0] = c.r * a + p[0] * (1 - a);
        p[1] = c.g * a + p[1] * (1 - a);
        p[2] = c.b * a + p[2] * (1 - a);
        p[3] = a + p[3] * (1 - a);
      }
    }
  }

  // Straight (not premultiplied) 8-bit RGBA, rows top to bottom.
  std::vector<uint8_t> rgba() const {
    std::vector<uint8_t> out(px_.size());
    for (size_t i = 0; i < px_.size(); i += 4) {
      float a = px_[i + 3];
      for (int k = 0; k < 3; ++k) {
        float v = a > 0 ? px_[i + k] / a : 0.f;
        out[i + k] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.f, 1.f) * 255));
      }
      out[i + 3] = static_cast<uint8_t>(std::lround(std::clamp(a, 0.f, 1.f) * 255));
    }
    return out;
  }

 private:
  int w_, h_;
  std::vector<float> px_;
};

// The mark in a square of side s whose top-left corner is at o.
void drawMark(Canvas& c, Vec o, float s) {
  auto at = [&](float x, float y) { return o + Vec{x * s, y * s}; };
  Vec centre = at(0.5f, 0.5f);
  c.paint([&](Vec p) { return roundBox(p, centre, 0.5f * s, 0.5f * s, 0.22f * s); }, kPrimary);
  // The card, a little wider than high, like an ID card.
  c.paint([&](Vec p) { return roundBox(p, centre, 0.34f * s, 0.23f * s, 0.06f * s); }, kWhite);
  // Its chip on the left and two lines of text on the right.
  Vec chip = at(0.33f, 0.47f);
  c.paint([&](Vec p) { return roundBox(p, chip, 0.09f * s, 0.075f * s, 0.025f * s); }, kDark);
  const float w = 0.028f * s;
  c.paint([&](Vec p) { return segment(p, at(0.50f, 0.42f), at(0.74f, 0.42f)) - w; }, kLight);
  c.paint([&](Vec p) { return segment(p, at(0.50f, 0.56f), at(0.66f, 0.56f)) - w; }, kLight);
}

// The wordmark "ORVA" in strokes of half width hw between the centre lines top and bottom,
// starting at x; returns where the last stroke ends.
float drawWordmark(Canvas& c, float x, float top, float bottom, float hw, float gap) {
  const float h = bottom - top;
  auto stroke = [&](const std::function<float(Vec)>& centreLine) {
    c.paint([&](Vec p) { return centreLine(p) - hw; }, kDark);
  };
  // O: a stadium ring.
  {
    const float r = 0.37f * h;
    const float cx = x + hw + r;
    stroke([=](Vec p) { return std::abs(segment(p, {cx, top + r}, {cx, bottom - r}) - r); });
    x = cx + r + hw + gap;
  }
  // R: stem, a bowl of straight sides and a half circle, and the leg.
  {
    const float sx = x + hw;
    const float rb = 0.25f * h;
    const float bx = sx + 0.22f * h;
    const float mid = top + 2 * rb;
    const float legEnd = bx + rb + 0.02f * h;
    stroke([=](Vec p) {
      float d = segment(p, {sx, top}, {sx, bottom});
      d = std::min(d, segment(p, {sx, top}, {bx, top}));
      d = std::min(d, segment(p, {sx, mid}, {bx, mid}));
      Vec arcCentre{bx, top + rb};
      if (p.x >= bx) d = std::min(d, std::abs(length(p - arcCentre) - rb));
      d = std::min(d, segment(p, {bx - 0.04f * h, mid}, {legEnd, bottom}));
      return d;
    });
    x = legEnd + hw + gap;
  }
  // V and A: two strokes meeting at a point, A with its bar.
  const float vw = 0.78f * h;
  {
    const float l = x + hw;
    stroke([=](Vec p) {
      return std::min(segment(p, {l, top}, {l + vw / 2, bottom}), segment(p, {l + vw / 2, bottom}, {l + vw, top}));
    });
    x = l + vw + hw + gap * 0.4f;  // V and A lean towards each other
  }
  {
    const float l = x + hw;
    const float barY = top + 0.66f * h;
    const float t = (barY - top) / h;  // how far down the legs the bar sits
    stroke([=](Vec p) {
      float d = std::min(segment(p, {l, bottom}, {l + vw / 2, top}), segment(p, {l + vw / 2, top}, {l + vw, bottom}));
      return std::min(d, segment(p, {l + vw / 2 - t * vw / 2, barY}, {l + vw / 2 + t * vw / 2, barY}));
    });
    x = l + vw + hw;
  }
  return x;
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32BE(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32BE(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32BE(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                           static_cast<uInt>(body.size()))));
}

// RGBA, 8 bits per channel, every row with the "sub" filter (smaller for flat artwork).
std::string encodePNG(const Canvas& c) {
  const auto px = c.rgba();
  const size_t stride = static_cast<size_t>(c.width()) * 4;
  std::string raw;
  for (int y = 0; y < c.height(); ++y) {
    raw.push_back(1);
    const uint8_t* row = &px[y * stride];
    for (size_t i = 0; i < stride; ++i) raw.push_back(static_cast<char>(row[i] - (i >= 4 ? row[i - 4] : 0)));
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  packed.resize(size);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32BE(ihdr, static_cast<uint32_t>(c.width()));
  put32BE(ihdr, static_cast<uint32_t>(c.height()));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

// A 32-bit icon image: BITMAPINFOHEADER (height doubled for the mask), BGRA rows bottom up, and an
// all-clear AND mask (the alpha channel decides).
std::string encodeIconBitmap(const Canvas& c) {
  const int s = c.width();
  const auto px = c.rgba();
  const uint32_t maskRow = static_cast<uint32_t>((s + 31) / 32 * 4);
  std::string out;
  put32(out, 40);
  put32(out, static_cast<uint32_t>(s));
  put32(out, static_cast<uint32_t>(2 * s));
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);  // BI_RGB
  put32(out, static_cast<uint32_t>(s * s * 4) + maskRow * s);
  for (int i = 0; i < 4; ++i) put32(out, 0);
  for (int y = s - 1; y >= 0; --y) {
    for (int x = 0; x < s; ++x) {
      const uint8_t* p = &px[(static_cast<size_t>(y) * s + x) * 4];
      out.push_back(static_cast<char>(p[2]));
      out.push_back(static_cast<char>(p[1]));
      out.push_back(static_cast<char>(p[0]));
      out.push_back(static_cast<char>(p[3]));
    }
  }
  out.append(maskRow * s, '\0');
  return out;
}

std::string encodeIcon(const std::vector<int>& sizes) {
  std::vector<std::string> images;
  for (int s : sizes) {
    Canvas c(s, s);
    const float margin = s / 32.f;
    drawMark(c, {margin, margin}, s - 2 * margin);
    images.push_back(s >= 256 ? encodePNG(c) : encodeIconBitmap(c));
  }
  std::string ico;
  put16(ico, 0);
  put16(ico, 1);  // icon
  put16(ico, static_cast<uint16_t>(sizes.size()));
  uint32_t offset = static_cast<uint32_t>(6 + 16 * sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    ico.push_back(static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]));
    ico.push_back(static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]));
    ico.push_back(0);  // no palette
    ico.push_back(0);
    put16(ico, 1);   // planes
    put16(ico, 32);  // bits per pixel
    put32(ico, static_cast<uint32_t>(images[i].size()));
    put32(ico, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const std::string& img : images) ico += img;
  return ico;
}

std::string drawLogo() {
  Canvas c(480, 159);
  const float markSide = 127;
  const float markTop = (159 - markSide) / 2;
  drawMark(c, {12, markTop}, markSide);
  const float hw = 8;
  drawWordmark(c, 160, 36 + hw, 123 - hw, hw, 16);
  return encodePNG(c);
}

bool writeFile(const char* path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_artwork LOGO.png ICON.ico\n");
    return 2;
  }
  if (!writeFile(argv[1], drawLogo())) {
    std::fprintf(stderr, "make_artwork: cannot write %s\n", argv[1]);
    return 1;
  }
  if (!writeFile(argv[2], encodeIcon({16, 24, 32, 48, 64, 128, 256}))) {
    std::fprintf(stderr, "make_artwork: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
