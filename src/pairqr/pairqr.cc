#include "pairqr/pairqr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "pair/pair.h"

namespace vesk::pairqr {
namespace {

constexpr int kQuietZone = 4;
constexpr int kDefaultSize = 384;
constexpr int kMinSize = 128;
constexpr int kMaxSize = 1024;

// The module bitmap with its quiet zone: true for a dark module.
struct Bitmap {
  int size = 0;
  std::vector<bool> dark;
  bool At(int x, int y) const { return dark[static_cast<size_t>(y) * size + x]; }
};

Result<Bitmap> Encode(std::string_view payload) {
  std::string data(payload);
  errno = 0;
  QRcode* qr =
      data.find('\0') == std::string::npos
          ? QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
          : QRcode_encodeData(static_cast<int>(data.size()),
                              reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M);
  if (qr == nullptr) {
    int err = errno;
    std::string cause = err == ERANGE ? "content too long to encode"
                        : err != 0    ? ErrnoText(err)
                                      : "encoding failed";
    return Fail("could not render the pairing code: " + cause);
  }
  std::unique_ptr<QRcode, decltype(&QRcode_free)> guard(qr, QRcode_free);
  Bitmap bm;
  bm.size = qr->width + 2 * kQuietZone;
  bm.dark.assign(static_cast<size_t>(bm.size) * bm.size, false);
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      if (qr->data[y * qr->width + x] & 1) {
        bm.dark[static_cast<size_t>(y + kQuietZone) * bm.size + x + kQuietZone] = true;
      }
    }
  }
  return bm;
}

void PngWrite(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}
void PngFlush(png_structp) {}

// A 1-bit greyscale PNG of `pixels` x `pixels`; each pixel shows the module it falls on.
Result<std::string> WritePng(const Bitmap& bm, int pixels) {
  std::vector<std::vector<png_byte>> rows(static_cast<size_t>(pixels),
                                          std::vector<png_byte>((pixels + 7) / 8, 0));
  for (int y = 0; y < pixels; ++y) {
    int my = static_cast<int>(static_cast<double>(y) * bm.size / pixels);
    for (int x = 0; x < pixels; ++x) {
      int mx = static_cast<int>(static_cast<double>(x) * bm.size / pixels);
      if (!bm.At(mx, my)) rows[y][x / 8] |= static_cast<png_byte>(0x80 >> (x % 8));  // white
    }
  }
  std::vector<png_bytep> row_ptrs;
  for (auto& r : rows) row_ptrs.push_back(r.data());

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return Fail("could not render the pairing code: png writer unavailable");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Fail("could not render the pairing code: png write failed");
  }
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(pixels), static_cast<png_uint_32>(pixels), 1,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, row_ptrs.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

Result<std::string> Payload(std::string_view platform_base, std::string_view code,
                            std::string_view device_name) {
  std::string_view base = text::TrimSpace(platform_base);
  if (base.empty()) return Fail("the platform address is not known yet");
  if (base.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Fail("the platform address contains whitespace");
  }
  auto url = ParseUrl(base);
  if (!url) return Fail(url.error().Wrap("the platform address is not a URL"));
  if (url->scheme != "https" && url->scheme != "http") {
    return Fail("the platform address must be http or https, got " + text::Quote(url->scheme));
  }
  if (url->host.empty()) return Fail("the platform address has no host");
  std::string the_code = pair::ToUpper(text::TrimSpace(code));
  if (the_code.empty()) return Fail("there is no pairing code to show yet");
  QueryValues query{{"code", {the_code}}};
  std::string name(text::TrimSpace(device_name));
  if (!name.empty()) query["name"] = {name};
  // Only where the platform is: a password written into the base stays out of the code.
  url->userinfo.clear();
  url->has_userinfo = false;
  url->path.clear();
  url->raw_path.clear();
  url->raw_query.clear();
  url->force_query = false;
  url->fragment.clear();
  std::string out = url->String();
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out + "/vesk/pair?" + EncodeQuery(query);
}

Result<std::string> PNG(std::string_view payload, int size) {
  std::string_view text = text::TrimSpace(payload);
  if (text.empty()) return Fail("nothing to encode");
  if (size == 0) size = kDefaultSize;
  if (size < kMinSize) size = kMinSize;
  if (size > kMaxSize) size = kMaxSize;
  auto bm = Encode(text);
  if (!bm) return Fail(bm.error());
  return WritePng(*bm, std::max(size, bm->size));
}

Result<std::string> Terminal(std::string_view payload) {
  std::string_view text = text::TrimSpace(payload);
  if (text.empty()) return Fail("nothing to encode");
  auto bm = Encode(text);
  if (!bm) return Fail(bm.error());
  if (bm->size == 0) return Fail("could not render the pairing code");
  std::string out;
  out.reserve(static_cast<size_t>(bm->size) * (7 * bm->size + 5));
  for (int y = 0; y < bm->size; ++y) {
    for (int x = 0; x < bm->size; ++x) out += bm->At(x, y) ? "\x1b[40m  " : "\x1b[47m  ";
    out += "\x1b[0m\n";
  }
  return out;
}

}  // namespace vesk::pairqr
