#include "pairqr/pairqr.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include "testing/temp_dir.h"

namespace vesk::pairqr {
namespace {

using vesk::testing::TempDir;

// Decodes an image file with zbarimg; the payload, or "" when nothing was found.
std::string Zbar(const std::string& file) {
  std::string cmd = "zbarimg --raw -q '" + file + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

uint32_t Be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

TEST(PairqrTest, Payload) {
  struct Case {
    std::string base, code, name, want;
  } cases[] = {
      {"https://host:8443/ignored/path?x=1#f", "  ab-1 ", "My PC",
       "https://host:8443/vesk/pair?code=AB-1&name=My+PC"},
      {"https://platform.example/", "xy", "", "https://platform.example/vesk/pair?code=XY"},
      {"http://127.0.0.1:9", "c", "   ", "http://127.0.0.1:9/vesk/pair?code=C"},
      {"HTTPS://Host.Example", "c", " Ana & Bo's/PC? ",
       "https://Host.Example/vesk/pair?code=C&name=Ana+%26+Bo%27s%2FPC%3F"},
      {"https://user:secret@platform.example/x", "c", "",
       "https://platform.example/vesk/pair?code=C"},
      {"  https://h  ", "c", "", "https://h/vesk/pair?code=C"},
  };
  for (const Case& c : cases) {
    auto got = Payload(c.base, c.code, c.name);
    ASSERT_TRUE(got) << c.base << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base;
  }

  struct Bad {
    std::string base, code, want;
  } bad[] = {
      {"", "c", "the platform address is not known yet"},
      {" \n ", "c", "the platform address is not known yet"},
      {"https://h/a b", "c", "the platform address contains whitespace"},
      {"https://h/a\tb", "c", "the platform address contains whitespace"},
      {"ftp://h", "c", "the platform address must be http or https, got \"ftp\""},
      {"platform.example", "c", "the platform address must be http or https, got \"\""},
      {"https:///path", "c", "the platform address has no host"},
      {"https://h", "  ", "there is no pairing code to show yet"},
  };
  for (const Bad& b : bad) {
    auto got = Payload(b.base, b.code, "n");
    ASSERT_FALSE(got) << b.base;
    EXPECT_EQ(got.error().message(), b.want) << b.base;
  }
  auto not_url = Payload("https://h\x01x", "c", "");
  ASSERT_FALSE(not_url);
  EXPECT_EQ(not_url.error().message().rfind("the platform address is not a URL: parse ", 0), 0u)
      << not_url.error().message();
}

TEST(PairqrTest, PngDecodesToThePayloadAtTheRuledSize) {
  TempDir dir;
  const std::string payload = "https://host:8443/vesk/pair?code=AB-1&name=My+PC";
  struct Case {
    int size, want;
  } cases[] = {{0, 384}, {100, 128}, {-5, 128}, {128, 128}, {500, 500}, {5000, 1024}};
  for (const Case& c : cases) {
    auto png = PNG("  " + payload + "\n", c.size);
    ASSERT_TRUE(png) << png.error().message();
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(1, 3), "PNG");
    EXPECT_EQ(Be32(*png, 16), uint32_t(c.want)) << c.size;
    EXPECT_EQ(Be32(*png, 20), uint32_t(c.want)) << c.size;
    std::string file = dir.WriteFile("qr" + std::to_string(c.size) + ".png", *png);
    EXPECT_EQ(Zbar(file), payload) << c.size;
  }
}

TEST(PairqrTest, BigCodesGrowPastTheRequestedSize) {
  TempDir dir;
  std::string payload = "https://h/vesk/pair?code=" + std::string(2000, 'A') + "&name=x";
  auto png = PNG(payload, 128);
  ASSERT_TRUE(png) << png.error().message();
  auto term = Terminal(payload);
  ASSERT_TRUE(term);
  size_t modules = term->find('\n') / 7;  // the first row: 7 bytes a module, then 5
  EXPECT_GT(modules, 128u);
  EXPECT_EQ(Be32(*png, 16), modules);
  EXPECT_EQ(Zbar(dir.WriteFile("big.png", *png)), payload);
}

TEST(PairqrTest, TerminalDrawingDecodesAfterRendering) {
  TempDir dir;
  const std::string payload = "https://platform.example/vesk/pair?code=XY-12&name=Studio";
  auto term = Terminal(payload + "  ");
  ASSERT_TRUE(term) << term.error().message();

  // Read the drawing back into modules, checking its exact layout on the way.
  std::vector<std::vector<bool>> dark;
  size_t pos = 0;
  while (pos < term->size()) {
    size_t end = term->find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string row = term->substr(pos, end - pos);
    pos = end + 1;
    ASSERT_GE(row.size(), 4u);
    ASSERT_EQ(row.substr(row.size() - 4), "\x1b[0m");
    row.resize(row.size() - 4);
    ASSERT_EQ(row.size() % 7, 0u);
    std::vector<bool> line;
    for (size_t i = 0; i < row.size(); i += 7) {
      std::string cell = row.substr(i, 7);
      ASSERT_TRUE(cell == "\x1b[40m  " || cell == "\x1b[47m  ") << i;
      line.push_back(cell == "\x1b[40m  ");
    }
    dark.push_back(line);
  }
  const size_t n = dark.size();
  ASSERT_GT(n, 8u);
  EXPECT_EQ(term->size(), n * (7 * n + 5));
  for (const auto& line : dark) ASSERT_EQ(line.size(), n);
  // Quiet zone: four light modules on every side; the finder pattern starts inside it.
  for (size_t i = 0; i < n; ++i) {
    for (size_t q = 0; q < 4; ++q) {
      EXPECT_FALSE(dark[q][i] || dark[n - 1 - q][i] || dark[i][q] || dark[i][n - 1 - q]);
    }
  }
  EXPECT_TRUE(dark[4][4]);
  EXPECT_EQ((n - 8 - 21) % 4, 0u) << "a QR symbol is 21 + 4k modules wide";

  // Render it as the terminal shows it (a module is two character cells wide, about as wide
  // as tall) into a greyscale image, and let zbarimg read it.
  const size_t px = 6;
  std::string pgm = "P5\n" + std::to_string(n * px) + " " + std::to_string(n * px) + "\n255\n";
  for (size_t y = 0; y < n * px; ++y) {
    for (size_t x = 0; x < n * px; ++x) pgm.push_back(dark[y / px][x / px] ? '\0' : '\xff');
  }
  EXPECT_EQ(Zbar(dir.WriteFile("term.pgm", pgm)), payload);
}

TEST(PairqrTest, RenderingFailures) {
  for (const std::string empty : {"", "  \n\t"}) {
    auto png = PNG(empty, 384);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().message(), "nothing to encode");
    auto term = Terminal(empty);
    ASSERT_FALSE(term);
    EXPECT_EQ(term.error().message(), "nothing to encode");
  }
  std::string too_long = "https://h/vesk/pair?code=" + std::string(4000, 'x');
  auto png = PNG(too_long, 384);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message(), "could not render the pairing code: content too long to encode");
  auto term = Terminal(too_long);
  ASSERT_FALSE(term);
  EXPECT_EQ(term.error().message(),
            "could not render the pairing code: content too long to encode");
}

}  // namespace
}  // namespace vesk::pairqr
