/*
 * Draws the status item and its open menu with cairo and lends the portable view model a text
 * measurer. Setters hand their value to the model and mark the state changed; updateStatusItemSize
 * then asks the model for the item's length, and render draws from the model's frames and that
 * stored length. The length is refreshed nowhere else, so a size update belongs between a change
 * of content and a render. One Fonts object serves measuring, text images and drawing, which keeps
 * measured and drawn text in step. An open menu is just a stored copy of its items, drawn below
 * the bar until closeMenu drops it.
 */
#include "traybar/linux/cairo_status_ui.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "traybar/linux/options.h"

namespace traybar::stand_in {

using core::AttributedText;
using core::ImageRef;
using core::Size;
using Element = core::StatusViewModel::Element;

namespace {

constexpr double kFontPoints = 12;
constexpr double kMenuRow = 22;
constexpr double kMenuPad = 5;
constexpr double kMenuGap = 5;  // the menu opens 5 points below the item's window
constexpr const char* kFace = "sans-serif";

// An image in two measures: `points` is what layout uses, while the surface has its own pixel
// size. It takes over the caller's reference to the surface and drops it in the destructor, so
// whoever creates one must not destroy the surface as well.
class CairoImage : public core::Image {
 public:
  CairoImage(cairo_surface_t* surface, Size points, std::string text, std::string description)
      : surface(surface), points(points), text(std::move(text)), desc(std::move(description)) {}
  ~CairoImage() override { cairo_surface_destroy(surface); }
  Size size() const override { return points; }
  std::string description() const override { return desc; }

  cairo_surface_t* surface;
  Size points;
  std::string text;
  std::string desc;
};

// Font settings belong to a single context, so each new context needs this call before it measures
// or shows text; otherwise drawn glyphs would not fill the width that was measured for them.
void useFont(cairo_t* cr) {
  cairo_select_font_face(cr, kFace, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kFontPoints);
  // Unhinted metrics, so a text measures the same in points at every pixel density.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
}

// NaN is handled first because std::clamp would pass it through: its comparisons with NaN are all
// false. So 1.7 gives 1 and NaN gives 0.
double clamp01(double v) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0); }

// Reads four bytes, most significant first, which the caller must have checked are there: 00 00 01
// 02 gives 258.
std::uint32_t bigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A read position in borrowed bytes. `at` never passes the end, so the subtraction in readPng
// cannot wrap.
struct PngSource {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

// Delivers the full length or nothing, as cairo expects of a read function: with 10 bytes left, a
// request for 12 fails and the position stays where it was.
cairo_status_t readPng(void* closure, unsigned char* data, unsigned int length) {
  auto* src = static_cast<PngSource*>(closure);
  if (src->bytes.size() - src->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, src->bytes.data() + src->at, length);
  src->at += length;
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Cairo needs a context to measure with, so this keeps a 1 × 1 surface for that alone. It is never
// scaled, which makes its results points at any pixel density.
struct CairoStatusUi::Fonts {
  Fonts() : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1)), cr(cairo_create(surface)) {
    useFont(cr);
    cairo_font_extents(cr, &extents);
  }
  ~Fonts() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  // The advance, not the inked width, so spaces at the end count and one run can start where the
  // last stopped.
  double advance(const std::string& text) const {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    return e.x_advance;
  }
  double lineHeight() const { return extents.ascent + extents.descent; }

  cairo_surface_t* surface;
  cairo_t* cr;
  cairo_font_extents_t extents;
};

// `fonts_` is declared before `view_`, so it exists before the model gets a measurer that uses it
// and is destroyed after the model. The measurer captures `this`, which ties the model to this
// object's address.
CairoStatusUi::CairoStatusUi(double scale, std::string appearance, double barHeight, core::LogSink& log)
    : scale_(scale),
      appearance_(std::move(appearance)),
      barHeight_(barHeight),
      fonts_(std::make_unique<Fonts>()),
      view_([this](const AttributedText& title) { return measure(title); },
            std::make_shared<CairoImage>(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1), Size{1, 1}, "",
                                         "<blank image 1x1 points>"),
            core::DebugLog(log)) {}

// Defined here because the unique_ptr can delete Fonts only where that type is complete.
CairoStatusUi::~CairoStatusUi() = default;

// Runs are joined because colour does not affect width. The height is the font's line height
// whatever the text, so an empty title is 0 wide but still a line high.
Size CairoStatusUi::measure(const AttributedText& title) const {
  std::string all;
  for (const auto& run : title) all += run.text;
  return Size{fonts_->advance(all), fonts_->lineHeight()};
}

void CairoStatusUi::setLogoImage(ImageRef image) {
  view_.setLogoImage(std::move(image));
  changed_ = true;
}
void CairoStatusUi::setNameImage(ImageRef image) {
  view_.setNameImage(std::move(image));
  changed_ = true;
}
void CairoStatusUi::setAttributedTitle(AttributedText title) {
  view_.setAttributedTitle(std::move(title));
  changed_ = true;
}
void CairoStatusUi::setTrailingImage(ImageRef image) {
  view_.setTrailingImage(std::move(image));
  changed_ = true;
}
void CairoStatusUi::setSubviewsVisible(bool visible) {
  view_.setSubviewsVisible(visible);
  changed_ = true;
}
void CairoStatusUi::updateStatusItemSize() {
  length_ = view_.fit(barHeight_);
  changed_ = true;
}

std::string CairoStatusUi::logoFrameDescription() { return core::describe(view_.frameOf(Element::logo)); }

ImageRef CairoStatusUi::templateImageFromText(std::string_view text) {
  const std::string s(text);
  const Size points{fonts_->advance(s), fonts_->lineHeight()};
  const int width = std::max(1, static_cast<int>(std::ceil(points.width * scale_)));
  const int height = std::max(1, static_cast<int>(std::ceil(points.height * scale_)));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale_, scale_);
  useFont(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  // Cairo places text by its baseline, so moving down by the ascent puts the top of the line at 0.
  cairo_move_to(cr, 0, fonts_->extents.ascent);
  cairo_show_text(cr, s.c_str());
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return std::make_shared<CairoImage>(
      surface, points, s, fmt::format("<text image {:?} {:g}x{:g} points, {}x{} pixels>", s, points.width, points.height, width, height));
}

ImageRef CairoStatusUi::imageFromData(std::span<const std::uint8_t> bytes) {
  // PNG only: the signature, then the header chunk with the dimensions, checked before decoding.
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The length is tested first, since the later reads go up to byte 23: signature 0–7, chunk
  // length 8–11, chunk type 12–15, width 16–19, height 20–23.
  if (bytes.size() < 24 || std::memcmp(bytes.data(), kSignature, 8) != 0 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    return nullptr;
  }
  const std::uint32_t width = bigEndian32(bytes.data() + 16);
  const std::uint32_t height = bigEndian32(bytes.data() + 20);
  if (width == 0 || height == 0 || width > kMaxLogoPixels || height > kMaxLogoPixels) return nullptr;
  PngSource source{bytes};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(readPng, &source);
  // Cairo reports failure through an error surface rather than a null pointer, so the status has
  // to be asked for.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  return std::make_shared<CairoImage>(surface, Size{double(w), double(h)}, "", fmt::format("<PNG image {}x{} pixels>", w, h));
}

// Returns at once with copies of the items and the name; the choice arrives later through
// closeMenu. A menu already open is replaced.
void CairoStatusUi::popUpMenu(const std::vector<core::MenuOption>& items, std::string_view appearanceName) {
  menu_ = OpenMenu{items, std::string(appearanceName)};
  changed_ = true;
}

// The chosen item is copied out before reset destroys the list. No index, or one past the end,
// closes the menu without a choice; with no menu open nothing is marked changed.
std::optional<core::MenuOption> CairoStatusUi::closeMenu(std::optional<std::size_t> index) {
  if (!menu_) return std::nullopt;
  std::optional<core::MenuOption> chosen;
  if (index && *index < menu_->items.size()) chosen = menu_->items[*index];
  menu_.reset();
  changed_ = true;
  return chosen;
}

// Cairo goes first because its cached fonts refer to fontconfig data.
void releaseDrawingCaches() {
  cairo_debug_reset_static_data();
  FcFini();
}

// The cast yields null for a null image as well as for one of another class, so both give an empty
// text.
std::string CairoStatusUi::textOf(const ImageRef& image) {
  const auto* img = dynamic_cast<const CairoImage*>(image.get());
  return img != nullptr ? img->text : "";
}

Size CairoStatusUi::pixelsOf(const ImageRef& image) {
  const auto* img = dynamic_cast<const CairoImage*>(image.get());
  if (img == nullptr) return {};
  return {double(cairo_image_surface_get_width(img->surface)), double(cairo_image_surface_get_height(img->surface))};
}

std::optional<std::string> CairoStatusUi::render(const std::string& path) const {
  const bool dark = isDarkAppearance(appearance_);
  const double barW = length_ + 2 * kStripMargin;
  double canvasW = barW;
  double canvasH = barHeight_;
  double menuW = 0;
  double menuH = 0;
  if (menu_) {
    for (const auto& item : menu_->items) menuW = std::max(menuW, fonts_->advance(item.label));
    // 14 points on either side of the widest label, and at least 120 in all: a label of 80 makes
    // 108 and is raised to 120, one of 100 makes 128.
    menuW = std::max(menuW + 2 * 14, 120.0);
    // Two items give 2 × 5 + 2 × 22 = 54, and with a bar of 24 a canvas 24 + 5 + 54 + 8 = 91
    // points high.
    menuH = 2 * kMenuPad + kMenuRow * static_cast<double>(menu_->items.size());
    canvasW = std::max(canvasW, kStripMargin + menuW + kStripMargin);
    canvasH = barHeight_ + kMenuGap + menuH + kStripMargin;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(canvasW * scale_)),
                                                        static_cast<int>(std::ceil(canvasH * scale_)));
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale_, scale_);

  // The desktop below the bar (seen only around an open menu), then the bar.
  cairo_set_source_rgb(cr, 0.36, 0.42, 0.52);
  cairo_paint(cr);
  if (dark) {
    cairo_set_source_rgb(cr, 0.16, 0.16, 0.17);
  } else {
    cairo_set_source_rgb(cr, 0.93, 0.93, 0.94);
  }
  cairo_rectangle(cr, 0, 0, barW, barHeight_);
  cairo_fill(cr);
  const double tint = dark ? 1.0 : 0.0;
  const double tintAlpha = dark ? 0.92 : 0.85;
  const double x0 = kStripMargin;
  const double viewH = view_.frame().height;

  if (menu_) {  // the pressed item is highlighted while its menu is open
    cairo_set_source_rgba(cr, tint, tint, tint, 0.18);
    cairo_rectangle(cr, x0 - 2, 2, length_ + 4, barHeight_ - 4);
    cairo_fill(cr);
  }

  // A template image: its alpha channel tinted for the bar, drawn into `box` (top-down, points),
  // scaled proportionally and centred.
  auto drawTemplate = [&](const ImageRef& image, double x, double y, double w, double h) {
    const auto* img = dynamic_cast<const CairoImage*>(image.get());
    if (img == nullptr) return;
    const double pw = cairo_image_surface_get_width(img->surface);
    const double ph = cairo_image_surface_get_height(img->surface);
    // The smaller ratio fits both sides: a 32 × 16 image in a 16 × 16 box gets 0.5 and is drawn 16
    // × 8, moved down by 4. Moving comes before scaling, so the offset is in points.
    const double s = std::min(w / pw, h / ph);
    cairo_save(cr);
    cairo_translate(cr, x + (w - pw * s) / 2, y + (h - ph * s) / 2);
    cairo_scale(cr, s, s);
    cairo_set_source_rgba(cr, tint, tint, tint, tintAlpha);
    // Only the image's alpha is used here, so its own colours have no effect.
    cairo_mask_surface(cr, img->surface, 0, 0);
    cairo_restore(cr);
  };
  // Turns the view's y-up frames into cairo's y-down ones: in a view 24 high, a frame at y 0 and
  // 10 high starts 14 from the top.
  auto top = [&](const core::Rect& f) { return viewH - (f.y + f.height); };

  const core::Rect logo = view_.frameOf(Element::logo);
  if (view_.logoImage()) drawTemplate(view_.logoImage(), x0 + logo.x, top(logo), logo.width, logo.height);
  for (auto e : {Element::name, Element::trailing}) {
    if (view_.isHidden(e)) continue;
    const core::Rect f = view_.frameOf(e);
    drawTemplate(e == Element::name ? view_.nameImage() : view_.trailingImage(), x0 + f.x, top(f), f.width, f.height);
  }
  if (!view_.isHidden(Element::text)) {
    const core::Rect f = view_.frameOf(Element::text);
    useFont(cr);
    // One move is enough for all runs, since showing text leaves the current point at the end of
    // the run. Unlike the images, the text keeps its own colours.
    cairo_move_to(cr, x0 + f.x, top(f) + fonts_->extents.ascent);
    for (const auto& run : view_.title()) {
      cairo_set_source_rgba(cr, clamp01(run.color.red), clamp01(run.color.green), clamp01(run.color.blue), clamp01(run.color.alpha));
      cairo_show_text(cr, run.text.c_str());
    }
  }

  if (menu_) {
    const bool menuDark = isDarkAppearance(menu_->appearance);
    const double mx = x0;
    const double my = barHeight_ + kMenuGap;
    if (menuDark) {
      cairo_set_source_rgb(cr, 0.20, 0.20, 0.21);
    } else {
      cairo_set_source_rgb(cr, 0.98, 0.98, 0.98);
    }
    cairo_rectangle(cr, mx, my, menuW, menuH);
    // The path is kept after filling so that the stroke can outline the same rectangle.
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0.5, 0.5, 0.5, 0.6);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    useFont(cr);
    const double fg = menuDark ? 0.95 : 0.1;
    cairo_set_source_rgb(cr, fg, fg, fg);
    for (std::size_t i = 0; i < menu_->items.size(); ++i) {
      const double rowTop = my + kMenuPad + kMenuRow * static_cast<double>(i);
      cairo_move_to(cr, mx + 14, rowTop + (kMenuRow - fonts_->lineHeight()) / 2 + fonts_->extents.ascent);
      cairo_show_text(cr, menu_->items[i].label.c_str());
    }
  }

  cairo_destroy(cr);
  const std::string temporary = path + ".tmp";
  const cairo_status_t status = cairo_surface_write_to_png(surface, temporary.c_str());
  // Released before the status is looked at, so the failing path frees it too.
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    ::unlink(temporary.c_str());
    return std::string("cannot write ") + temporary + ": " + cairo_status_to_string(status);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace traybar::stand_in
