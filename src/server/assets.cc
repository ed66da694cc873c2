// The dashboard's page and images. The images are drawn once, at first use, and encoded
// with libpng: the mark (an accent-coloured rounded square with a "V") and, for the
// wordmarks, the mark followed by a text bar in the scheme's colour.
#include "server/assets.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vesk::server::internal {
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

std::string Wordmark(int w, int h, Rgba ink) {
  Canvas c(w, h);
  int s = h * 3 / 4;
  int top = (h - s) / 2;
  c.Mark(top, top, s);
  int x = top * 2 + s;
  // The name, then a thinner tagline under it.
  c.RoundRect(x, top + s / 8, w - x - top, s * 2 / 5, s / 10, ink);
  Rgba faint = ink;
  faint.a = 0x99;
  c.RoundRect(x, top + s * 5 / 8, (w - x - top) * 2 / 3, s / 6, s / 14, faint);
  return c.Encode();
}

}  // namespace

const std::string& PageHtml() {
  static const std::string* page = new std::string(R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orvel Vesk</title>
<link rel="icon" href="/brand/vesk-icon.png">
<style>
body{margin:0;font:14px system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;background:#eef4ee;color:#0f1115}
main{max-width:960px;margin:48px auto;padding:0 24px}
.card{background:#fff;border-radius:13px;padding:20px;margin:16px 0}
@media (prefers-color-scheme:dark){body{background:#0a0d0a;color:#f9fafb}.card{background:#232324}}
</style>
</head>
<body>
<main>
<picture><source srcset="/brand/vesk-black.png" media="(prefers-color-scheme: light)"><img src="/brand/vesk-white.png" alt="Orvel Vesk" height="40"></picture>
<div class="card"><h2>This device</h2><p>Everything Vesk does runs here, on your machine. Nothing is uploaded unless you ask for it.</p><p id="state">Checking ...</p></div>
</main>
<script>
async function poll(){try{const r=await fetch('/api/status');const s=await r.json();document.getElementById('state').textContent=s.connected?'connected':(s.paused?'paused':'offline');}catch(e){document.getElementById('state').textContent='unreachable';}}
poll();setInterval(poll,3000);
</script>
</body>
</html>
)html");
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
