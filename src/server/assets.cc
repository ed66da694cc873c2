// The dashboard's page and images. The page is dashboard.html, compiled in at build time.
// The images are drawn once, at first use, and encoded with libpng: the mark (an
// accent-coloured rounded square with a "V") and, for the wordmarks, the mark followed by
// the product's name and a tagline in a blocky pixel lettering of the scheme's colour.
#include "server/assets.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk::server::internal {

// Defined in the source file generated from dashboard.html.
std::string_view DashboardSource();

namespace {

struct Rgba {
  uint8_t r, g, b, a;
};

constexpr Rgba kAccent{0xFF, 0x74, 0x1F, 0xFF};

class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<size_t>(w) * h * 4, 0) {}

  void Put(int x, int y, Rgba c) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    uint8_t* p = &px_[(static_cast<size_t>(y) * w_ + x) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }

  // A rounded rectangle.
  void RoundRect(int x0, int y0, int w, int h, int radius, Rgba c) {
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) {
        int dx = std::max({x0 + radius - x, 0, x - (x0 + w - 1 - radius)});
        int dy = std::max({y0 + radius - y, 0, y - (y0 + h - 1 - radius)});
        if (dx * dx + dy * dy <= radius * radius) Put(x, y, c);
      }
    }
  }

  // A thick segment from (x0, y0) to (x1, y1).
  void Line(double x0, double y0, double x1, double y1, double width, Rgba c) {
    int minx = static_cast<int>(std::min(x0, x1) - width),
        maxx = static_cast<int>(std::max(x0, x1) + width);
    int miny = static_cast<int>(std::min(y0, y1) - width),
        maxy = static_cast<int>(std::max(y0, y1) + width);
    double vx = x1 - x0, vy = y1 - y0, len2 = vx * vx + vy * vy;
    for (int y = miny; y <= maxy; ++y) {
      for (int x = minx; x <= maxx; ++x) {
        double t = std::clamp(((x - x0) * vx + (y - y0) * vy) / len2, 0.0, 1.0);
        double px = x0 + t * vx - x, py = y0 + t * vy - y;
        if (px * px + py * py <= width * width / 4) Put(x, y, c);
      }
    }
  }

  // The mark: a rounded square of side s at (x, y) with a white "V".
  void Mark(int x, int y, int s) {
    RoundRect(x, y, s, s, s / 5, kAccent);
    Rgba white{0xFF, 0xFF, 0xFF, 0xFF};
    Line(x + s * 0.27, y + s * 0.28, x + s * 0.5, y + s * 0.74, s * 0.12, white);
    Line(x + s * 0.73, y + s * 0.28, x + s * 0.5, y + s * 0.74, s * 0.12, white);
  }

  std::string Encode() const {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(w_);
    img.height = static_cast<png_uint_32>(h_);
    img.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, px_.data(), 0, nullptr)) return "";
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, px_.data(), 0, nullptr)) return "";
    out.resize(size);
    return out;
  }

 private:
  int w_, h_;
  std::vector<uint8_t> px_;
};

// A 5 x 7 lettering with the letters the wordmarks need.
struct Glyph {
  char c;
  const char* rows[7];
};
constexpr Glyph kGlyphs[] = {
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'C', {".####", "#....", "#....", "#....", "#....", "#....", ".####"}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".####", "#....", "#....", "#.###", "#...#", "#...#", ".###."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
};

const Glyph* Find(char c) {
  for (const Glyph& g : kGlyphs)
    if (g.c == c) return &g;
  return nullptr;  // a blank
}

// Columns a text takes: 6 per letter (5 and a gap), less the last gap.
int Columns(std::string_view text) { return static_cast<int>(text.size()) * 6 - 1; }

// Draws `text` with its top-left corner at (x, y), each dot `cell` pixels square.
void Letters(Canvas& c, int x, int y, int cell, std::string_view text, Rgba ink) {
  int radius = cell / 4;
  for (char ch : text) {
    if (const Glyph* g = Find(ch)) {
      for (int row = 0; row < 7; ++row)
        for (int col = 0; col < 5; ++col)
          if (g->rows[row][col] == '#')
            c.RoundRect(x + col * cell, y + row * cell, cell, cell, radius, ink);
    }
    x += 6 * cell;
  }
}

std::string Wordmark(int w, int h, Rgba ink) {
  constexpr std::string_view kName = "ORVEL VESK";
  constexpr std::string_view kTagline = "LOCAL AGENT FOR TOVEMARK";
  Canvas c(w, h);
  int s = h * 3 / 4;
  int top = (h - s) / 2;
  c.Mark(top, top, s);
  int x = top * 2 + s;
  int room = w - x - top;
  int big = std::min(room / Columns(kName), s * 45 / 100 / 7);
  int small = std::max(2, std::min(room / Columns(kTagline), big * 2 / 5));
  int gap = big * 2;
  int y = top + (s - 7 * big - gap - 7 * small) / 2;
  Letters(c, x, y, big, kName, ink);
  Rgba faint = ink;
  faint.a = 0xB3;
  Letters(c, x, y + 7 * big + gap, small, kTagline, faint);
  return c.Encode();
}

}  // namespace

const std::string& PageHtml() {
  static const std::string* page = new std::string(DashboardSource());
  return *page;
}

const std::string& WordmarkWhitePng() {
  static const std::string* png = new std::string(Wordmark(986, 253, {0xF9, 0xFA, 0xFB, 0xFF}));
  return *png;
}

const std::string& WordmarkBlackPng() {
  static const std::string* png = new std::string(Wordmark(1032, 242, {0x0F, 0x11, 0x15, 0xFF}));
  return *png;
}

const std::string& IconPng() {
  static const std::string* png = [] {
    Canvas c(256, 256);
    c.Mark(8, 8, 240);
    return new std::string(c.Encode());
  }();
  return *png;
}

}  // namespace vesk::server::internal
