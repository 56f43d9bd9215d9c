/*
 * Turns the argument list into an Options value or a one-line error. A single pass starts from the
 * defaults and lets later options overwrite earlier ones, except that screens accumulate. Numeric
 * values go through strict helpers that accept the whole text or nothing. The screen index is
 * checked only once every argument has been read.
 */
#include "traybar/linux/options.h"

#include <charconv>
#include <cmath>

namespace traybar::stand_in {

namespace {

// The end pointer must reach the end of the text, so "12x" and an empty string both fail.
// from_chars also reads "inf" and "nan", which the finite check turns away.
std::optional<double> number(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Reads at most one number more than count, which is enough to tell that a list is too long: with
// count 4, "0,0,10,10,5" yields five numbers and fails the size check. A trailing comma leaves an
// empty last piece, which number refuses.
std::optional<std::vector<double>> numbers(std::string_view text, std::size_t count) {
  std::vector<double> out;
  for (std::size_t from = 0; out.size() <= count;) {
    const auto comma = text.find(',', from);
    auto v = number(text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (!v) return std::nullopt;
    out.push_back(*v);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

}  // namespace

bool isDarkAppearance(const std::string& name) { return name.find("Dark") != std::string::npos; }

std::expected<Options, std::string> parseOptions(const std::vector<std::string>& args) {
  Options o;
  bool screensGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advances i past the value, so the loop goes on with the next option. The reference a still
    // names the option itself, which is what bad puts in its message, as in "traybar: 1 or 2 is
    // needed for --scale".
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto bad = [&](std::string_view what) { return std::unexpected("traybar: " + std::string(what) + " for " + a); };
    if (a == "--headless") {
      o.headless = true;
    } else if (a == "--no-item-window") {
      o.itemWindowOrigin.reset();
    } else if (a == "--png" || a == "--control") {
      auto v = value();
      if (!v || v->empty()) return bad("a path is needed");
      (a == "--png" ? o.pngPath : o.controlPath) = *v;
    } else if (a == "--scale") {
      auto v = value();
      if (!v || (*v != "1" && *v != "2")) return bad("1 or 2 is needed");
      o.scale = *v == "1" ? 1 : 2;
    } else if (a == "--appearance") {
      auto v = value();
      if (!v) return bad("a name is needed");
      o.appearance = *v == "light" ? "NSAppearanceNameAqua" : *v == "dark" ? "NSAppearanceNameDarkAqua" : *v;
    } else if (a == "--screen") {
      auto v = value();
      auto n = v ? numbers(*v, 4) : std::nullopt;
      if (!n || (*n)[2] <= 0 || (*n)[3] <= 0) return bad("X,Y,W,H with a positive size is needed");
      // The first --screen replaces the default screen and later ones are added, so indexes follow
      // the order on the command line.
      if (!screensGiven) o.screens.clear();
      screensGiven = true;
      o.screens.push_back({(*n)[0], (*n)[1], (*n)[2], (*n)[3]});
    } else if (a == "--main-screen") {
      auto v = value();
      auto n = v ? number(*v) : std::nullopt;
      if (!n || *n < 0 || *n != std::floor(*n)) return bad("a screen index is needed");
      o.mainScreen = static_cast<std::size_t>(*n);
    } else if (a == "--item-window") {
      auto v = value();
      auto n = v ? numbers(*v, 2) : std::nullopt;
      if (!n) return bad("X,Y is needed");
      o.itemWindowOrigin = core::Point{(*n)[0], (*n)[1]};
    } else if (a == "--bar-height") {
      auto v = value();
      auto n = v ? number(*v) : std::nullopt;
      if (!n || *n < 16 || *n > 200) return bad("a height from 16 to 200 is needed");
      o.barHeight = *n;
    } else {
      return std::unexpected("traybar: unknown option " + a);
    }
  }
  // Checked after the loop because --main-screen may come before the --screen options it counts.
  // LinuxHost::mainScreen indexes the list with this value.
  if (o.mainScreen >= o.screens.size()) return std::unexpected(std::string("traybar: --main-screen names no screen"));
  return o;
}

}  // namespace traybar::stand_in
