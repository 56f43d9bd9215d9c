/*
 * Renders the cairo status item into PNG files and reads the pixels back, next to direct checks of
 * image sizes, logo decoding and the menu's life. The parameterized fixture runs at densities 1
 * and 2 with an application delegate feeding the item, while the plain tests build their own item
 * at density 1. Pixel checks count what differs from the bar's colour inside a frame reported by
 * the view model, which ties the layout to what is really drawn.
 */
#include "traybar/linux/cairo_status_ui.h"

#include <cairo.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "traybar/core/app_delegate.h"
#include "traybar/core/fake_host.h"
#include "traybar/core/fake_status_ui.h"
#include "traybar/linux/traybar_process.h"

namespace traybar::stand_in {
namespace {

using core::testing::FakeHost;
using Element = core::StatusViewModel::Element;

// The font caches live for the whole program; they are let go at its end, after every test.
class ReleaseCaches : public ::testing::Environment {
 public:
  void TearDown() override { releaseDrawingCaches(); }
};
// The variable exists to make the registration run during static initialization, before the tests
// start. Googletest owns the environment and deletes it.
[[maybe_unused]] const auto* const kReleaseCaches = ::testing::AddGlobalTestEnvironment(new ReleaseCaches);

struct Png {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // premultiplied ARGB
  // Row by row without a bounds check: in a picture 32 wide, (3, 2) is entry 2 × 32 + 3 = 67.
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

Png load(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << path;
  Png png{cairo_image_surface_get_width(s), cairo_image_surface_get_height(s), {}};
  const int stride = cairo_image_surface_get_stride(s);
  const auto* data = cairo_image_surface_get_data(s);
  for (int y = 0; y < png.height; ++y) {
    // The stride is in bytes and may include padding, so the pointer moves as bytes before the
    // cast and just `width` pixels of the row are copied.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    png.pixels.insert(png.pixels.end(), row, row + png.width);
  }
  cairo_surface_destroy(s);
  return png;
}

// Pixels inside a rectangle (in points at `scale`, relative to the item) that differ from the
// bar's colour at the strip's left edge.
int inkIn(const Png& png, double scale, const core::Rect& r, double barHeight) {
  // Pixel (0, 0) lies in the 8-point margin, where no element is drawn, so it holds the plain bar
  // colour.
  const std::uint32_t bar = png.at(0, 0);
  int ink = 0;
  const double x0 = (CairoStatusUi::kStripMargin + r.x) * scale;
  // Frames count y from the bottom, pictures from the top. The logo at (0, 4, 16, 16) in a bar of
  // 24 at scale 2 starts at pixel (16, 8) and covers 32 × 32.
  const double y0 = (barHeight - (r.y + r.height)) * scale;
  for (int y = static_cast<int>(y0); y < static_cast<int>(y0 + r.height * scale); ++y) {
    for (int x = static_cast<int>(x0); x < static_cast<int>(x0 + r.width * scale); ++x) ink += png.at(x, y) != bar;
  }
  return ink;
}

// Member order matters: the environment is set before the item and the delegate are built, and the
// delegate comes last because it takes the host and the item.
class CairoStatusUiTest : public ::testing::TestWithParam<double> {
 protected:
  double scale() const { return GetParam(); }
  mc::testing::ScopedEnv noDebug{"trayDebug", std::nullopt};
  mc::testing::TempDir dir{"traybar-png"};
  FakeHost host;
  CairoStatusUi ui{scale(), "NSAppearanceNameDarkAqua", 24, host};
  core::AppDelegate app{host, ui};
};

TEST_P(CairoStatusUiTest, TheStripIsTheItemsWidthAtThePixelDensity) {
  app.applicationDidFinishLaunching();
  host.runMain();
  ASSERT_EQ(ui.length(), 16);
  const std::string path = (dir / "logo-only.png").string();
  ASSERT_EQ(ui.render(path), std::nullopt);
  Png png = load(path);
  // 16 + 2 × 8 = 32 points, so 32 × 24 pixels at density 1 and 64 × 48 at density 2.
  EXPECT_EQ(png.width, (16 + 2 * CairoStatusUi::kStripMargin) * scale());
  EXPECT_EQ(png.height, 24 * scale());

  app.readChunk("updateNameImage|AAPL\nupdateQuoteText|189.25|rgba(52,199,89,1)|+1.3%|rgba(255,59,48,1)\n");
  host.runMain();
  const core::Rect name = ui.view().frameOf(Element::name);
  const core::Rect text = ui.view().frameOf(Element::text);
  // The sum has no term for the trailing image: if that slot were shown, even blank, it would add
  // its width and another 4 points.
  EXPECT_EQ(ui.length(), 16 + 4 + name.width + 4 + text.width);
  ASSERT_EQ(ui.render(path), std::nullopt);
  png = load(path);
  EXPECT_EQ(png.width, static_cast<int>(std::ceil((ui.length() + 2 * CairoStatusUi::kStripMargin) * scale())));
  // Glyphs show in both the name image and the quote text; the empty logo slot shows nothing.
  EXPECT_GT(inkIn(png, scale(), name, 24), 20 * scale() * scale());
  // Inked pixels grow with the square of the density, so the bound does too: 60 pixels at 1 and
  // 240 at 2.
  EXPECT_GT(inkIn(png, scale(), text, 24), 60 * scale() * scale());
  EXPECT_EQ(inkIn(png, scale(), ui.view().frameOf(Element::logo), 24), 0);
  // The quote's change run is drawn red.
  bool red = false;
  // The bar is opaque, so premultiplied channels equal the plain ones. The green run has red at 52
  // and the light tint has green far above 120, so neither can pass for red.
  for (auto p : png.pixels) red |= ((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) < 120 && (p & 0xFF) < 120;
  EXPECT_TRUE(red);
}

TEST_P(CairoStatusUiTest, TextImagesHaveTheSameSizeInPointsAtEveryDensity) {
  const auto image = ui.templateImageFromText("AAPL");
  const core::Size points = image->size();
  const core::Size pixels = CairoStatusUi::pixelsOf(image);
  // The bounds are loose because the font behind "sans-serif" differs between machines.
  EXPECT_GT(points.width, 20);
  EXPECT_LT(points.width, 40);
  EXPECT_EQ(pixels.width, std::ceil(points.width * scale()));
  EXPECT_EQ(pixels.height, std::ceil(points.height * scale()));
  // Equal sizes here rely on unhinted metrics and on keeping the point size unrounded.
  CairoStatusUi other(1, "NSAppearanceNameAqua", 24, host);
  EXPECT_EQ(other.templateImageFromText("AAPL")->size(), points);
}

INSTANTIATE_TEST_SUITE_P(Scales, CairoStatusUiTest, ::testing::Values(1.0, 2.0));

TEST(CairoStatusUi, LogosArePngOnlyWithCappedDimensions) {
  FakeHost host;
  CairoStatusUi ui(1, "NSAppearanceNameAqua", 24, host);
  auto png = [](int w, int h) {
    const std::string bytes = testing::makePng(w, h, false);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  const auto ok = ui.imageFromData(png(32, 16));
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->size(), (core::Size{32, 16}));
  EXPECT_EQ(ok->description(), "<PNG image 32x16 pixels>");
  // The cap is inclusive and holds for each side: 2048 passes, 2049 is refused as a width or as a
  // height.
  EXPECT_NE(ui.imageFromData(png(CairoStatusUi::kMaxLogoPixels, 1)), nullptr);
  EXPECT_EQ(ui.imageFromData(png(CairoStatusUi::kMaxLogoPixels + 1, 1)), nullptr);
  EXPECT_EQ(ui.imageFromData(png(1, CairoStatusUi::kMaxLogoPixels + 1)), nullptr);

  auto truncated = png(32, 32);
  // Half the file still holds the 24 bytes of the header check, so this one fails later, when the
  // decoder runs out of data.
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(ui.imageFromData(truncated), nullptr);
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  EXPECT_EQ(ui.imageFromData(std::vector<std::uint8_t>(gif.begin(), gif.end())), nullptr);
  EXPECT_EQ(ui.imageFromData({}), nullptr);
}

TEST(CairoStatusUi, AnOpenMenuIsDrawnBelowTheItem) {
  mc::testing::TempDir dir("traybar-png");
  FakeHost host;
  CairoStatusUi ui(1, "NSAppearanceNameAqua", 24, host);
  ui.updateStatusItemSize();
  const std::string path = (dir / "menu.png").string();
  ui.popUpMenu({{"Show detail", "cmd:open-detail"}, {"Hide detail", "cmd:close-detail"}}, "NSAppearanceNameAqua");
  ASSERT_EQ(ui.render(path), std::nullopt);
  const Png png = load(path);
  // The canvas is 24 + 5 + 54 + 8 = 91 high, above the 68 that the bar and two rows take alone.
  EXPECT_GT(png.height, 24 + 2 * 22);
  EXPECT_EQ(ui.closeMenu(1), (core::MenuOption{"Hide detail", "cmd:close-detail"}));
  EXPECT_FALSE(ui.menu().has_value());
  ASSERT_EQ(ui.render(path), std::nullopt);
  // With the menu gone the canvas shrinks back to the bar.
  EXPECT_EQ(load(path).height, 24);
}

}  // namespace
}  // namespace traybar::stand_in
