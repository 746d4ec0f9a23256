#include "internal/server/favicon.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "internal/server/fake_http.hpp"

namespace mailgauge::server {
namespace {

using fake::MakeRequest;
using mailgauge::testing::RecordingWriter;

uint32_t le(std::string_view b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

TEST(FaviconTest, ServesTheIconToAnyRequest) {
  const Favicon icon = NewFavicon();
  for (const char* method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    RecordingWriter w;
    icon.ServeHTTP(w, MakeRequest(method, "/favicon.ico", "v=2"));
    EXPECT_EQ(w.Status(), 200);
    ASSERT_EQ(w.Sent().Fields().size(), 1u) << "only Content-Type is set";
    EXPECT_EQ(w.Sent().Get("Content-Type"), "image/x-icon");
    EXPECT_EQ(w.Body(), icon.Body);
  }
}

TEST(FaviconTest, IsOne32x32BitmapIcon) {
  const std::string_view ico = NewFavicon().Body;
  ASSERT_EQ(ico.size(), 4286u);
  struct Field {
    const char* name;
    size_t offset;
    int width;
    uint32_t want;
  };
  const Field fields[] = {
      {"reserved", 0, 2, 0},
      {"type icon", 2, 2, 1},
      {"image count", 4, 2, 1},
      {"width", 6, 1, 32},
      {"height", 7, 1, 32},
      {"palette", 8, 1, 0},
      {"entry reserved", 9, 1, 0},
      {"planes", 10, 2, 1},
      {"bits per pixel", 12, 2, 32},
      {"image bytes", 14, 4, 4264},
      {"image offset", 18, 4, 22},
      {"info size", 22, 4, 40},
      {"dib width", 26, 4, 32},
      {"dib height (with mask)", 30, 4, 64},
      {"dib planes", 34, 2, 1},
      {"dib bits", 36, 2, 32},
      {"compression", 38, 4, 0},
      {"pixel bytes", 42, 4, 4096},
      {"x pixels per metre", 46, 4, 8504},
      {"y pixels per metre", 50, 4, 8504},
      {"colours used", 54, 4, 0},
      {"important colours", 58, 4, 0},
  };
  for (const auto& f : fields) {
    EXPECT_EQ(le(ico, f.offset, f.width), f.want) << f.name;
  }
}

// A picture, not a blank: transparent rounded corners, an opaque middle, several
// colours, and an AND mask that marks exactly the fully transparent pixels.
TEST(FaviconTest, HoldsARealPicture) {
  const std::string_view ico = NewFavicon().Body;
  ASSERT_EQ(ico.size(), 4286u);
  constexpr size_t kPixels = 62;
  constexpr size_t kMask = kPixels + 4096;
  auto pixel = [&](int x, int y) {  // y from the top; rows are stored bottom-up
    return ico.substr(kPixels + static_cast<size_t>((31 - y) * 32 + x) * 4, 4);
  };
  auto masked = [&](int x, int y) {
    const auto byte =
        static_cast<unsigned char>(ico[kMask + static_cast<size_t>(31 - y) * 4 + static_cast<size_t>(x / 8)]);
    return (byte >> (7 - x % 8) & 1) == 1;
  };
  EXPECT_EQ(static_cast<unsigned char>(pixel(0, 0)[3]), 0) << "top-left corner";
  EXPECT_EQ(static_cast<unsigned char>(pixel(31, 31)[3]), 0) << "bottom-right corner";
  EXPECT_EQ(static_cast<unsigned char>(pixel(16, 16)[3]), 255) << "middle";

  std::set<std::string_view> colours;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const auto p = pixel(x, y);
      colours.insert(p);
      ASSERT_EQ(masked(x, y), p[3] == 0) << "mask at " << x << "," << y;
    }
  }
  EXPECT_GT(colours.size(), 20u);
}

}  // namespace
}  // namespace mailgauge::server
