/*
 * Checks the icon reply and then the icon's own bytes. One test sends requests through the
 * handler, one reads the directory and bitmap header with a little-endian helper, and one looks at
 * single pixels. The last relies on the fixed 32 by 32 layout, so an icon of another size needs
 * new offsets there.
 */
#include "internal/server/favicon.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "internal/server/fake_http.hpp"
#include "support/temp_dir.hpp"

namespace mailgauge::server {
namespace {

using fake::MakeRequest;
using mailgauge::testing::RecordingWriter;

// Goes from the last byte down to the first, so the bytes 16 00 (hex) give 22. The cast keeps
// bytes above 7f from being sign-extended. Width may be at most 4, and the caller makes sure the
// bytes exist.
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

// The program serves the asset it is built from, and that asset decodes as one
// 32-bit icon whose directory, bitmap header and sizes agree with one another.
TEST(FaviconTest, IsTheAssetAndDecodesAsOneIcon) {
  const std::string_view ico = NewFavicon().Body;
  EXPECT_EQ(ico, testing::ReadFile(std::string(MAILGAUGE_SOURCE_DIR) + "/assets/favicon.ico"));
  // 62 is 6 bytes of file header, 16 of directory entry and 40 of bitmap header; the fixed reads
  // below stay within it.
  ASSERT_GE(ico.size(), 62u);
  EXPECT_EQ(le(ico, 0, 2), 0u) << "reserved";
  EXPECT_EQ(le(ico, 2, 2), 1u) << "type: icon";
  ASSERT_EQ(le(ico, 4, 2), 1u) << "one image";
  // The directory has one byte for each side, and the format writes 256 as 0.
  const uint32_t width = le(ico, 6, 1) == 0 ? 256 : le(ico, 6, 1);
  const uint32_t height = le(ico, 7, 1) == 0 ? 256 : le(ico, 7, 1);
  const uint32_t bytes = le(ico, 14, 4), offset = le(ico, 18, 4);
  ASSERT_EQ(offset, 22u) << "the image right after its one directory entry";
  EXPECT_EQ(size_t{offset} + bytes, ico.size()) << "the image runs to the end of the file";
  ASSERT_EQ(le(ico, offset, 4), 40u) << "a BITMAPINFOHEADER";
  EXPECT_EQ(le(ico, offset + 4, 4), width);
  EXPECT_EQ(le(ico, offset + 8, 4), 2 * height) << "colour rows and mask rows";
  EXPECT_EQ(le(ico, offset + 14, 2), le(ico, 12, 2)) << "bits per pixel as the directory says";
  ASSERT_EQ(le(ico, offset + 14, 2), 32u);
  EXPECT_EQ(le(ico, offset + 16, 4), 0u) << "uncompressed";
  // Mask rows hold one bit per pixel, padded to 4 bytes. For 32 by 32 that is 4096 colour bytes
  // and 128 mask bytes, and 22 + 40 + 4096 + 128 gives the 4286 of the next test.
  const uint32_t colour = width * height * 4, mask = (width + 31) / 32 * 4 * height;
  EXPECT_EQ(bytes, 40 + colour + mask) << "header, colour rows and mask rows fill the image";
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
  // The leftmost pixel is the highest bit: x = 10 is in byte 1, shifted right by 5.
  auto masked = [&](int x, int y) {
    const auto byte =
        static_cast<unsigned char>(ico[kMask + static_cast<size_t>(31 - y) * 4 + static_cast<size_t>(x / 8)]);
    return (byte >> (7 - x % 8) & 1) == 1;
  };
  EXPECT_EQ(static_cast<unsigned char>(pixel(0, 0)[3]), 0) << "top-left corner";
  EXPECT_EQ(static_cast<unsigned char>(pixel(31, 31)[3]), 0) << "bottom-right corner";
  EXPECT_EQ(static_cast<unsigned char>(pixel(16, 16)[3]), 255) << "middle";

  // The views compare by content, so the set counts distinct four-byte values, alpha included.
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
