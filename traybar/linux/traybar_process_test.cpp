// The program itself, driven over its standard streams as the desktop application drives it, with
// clicks and state read over the control socket.
#include <cairo.h>

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/util/base64.h"
#include "engine/util/json/write.h"
#include "testing/temp_dir.h"
#include "traybar/linux/cairo_status_ui.h"
#include "traybar/linux/traybar_process.h"

namespace traybar::stand_in {
namespace {

using engine::util::json::Value;
using testing::TraybarProcess;

std::string text(const Value& state, std::string_view slot) {
  const Value* t = state.find(slot)->find("text");
  return t->is_null() ? "(none)" : t->as_string();
}
bool hidden(const Value& state, std::string_view slot) { return state.find(slot)->find("hidden")->as_bool(); }
double length(const Value& state) { return state.find("length")->to_double(); }

// Every line on standard output must be an event line.
void expectOnlyEventLines(const std::string& out) {
  std::size_t from = 0;
  for (auto newline = out.find('\n'); newline != std::string::npos; newline = out.find('\n', from)) {
    const std::string line = out.substr(from, newline - from);
    EXPECT_TRUE(line.starts_with("menuItemClick|") || line.starts_with("otherClicked|")) << line;
    from = newline + 1;
  }
  EXPECT_EQ(from, out.size()) << "an unfinished line: " << out.substr(from);
}

TEST(TraybarProcess, CommandsChangeTheItemInOrder) {
  TraybarProcess p;
  auto s = p.waitForLines(0);
  EXPECT_EQ(length(s), 16);  // only the logo slot at first
  EXPECT_TRUE(hidden(s, "name"));

  // Two commands in one write, carried out in order.
  p.write("updateDetailVisibleStatus|visible\ncleanQuoteText\nupdateNameImage|AAPL\n");
  s = p.waitForLines(3);
  EXPECT_EQ(text(s, "name"), "AAPL");
  EXPECT_FALSE(hidden(s, "text"));
  EXPECT_TRUE(s.find("text")->find("runs")->as_array().empty());

  // Three parameters are not enough; with the fourth the quote shows in two runs.
  p.write("updateQuoteText|100.5|rgba(0,200,0,1)|+1.2%\n");
  EXPECT_TRUE(p.waitForError("Error: Missing parameters for updateQuoteText\n"));
  p.write("updateQuoteText|100.5|rgba(0,200,0,1)|+1.2%|rgba(0,200,0,1)\n");
  s = p.waitForLines(5);
  const auto& runs = s.find("text")->find("runs")->as_array();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].find("text")->as_string(), "100.5");
  EXPECT_EQ(runs[1].find("text")->as_string(), " +1.2%");
  EXPECT_DOUBLE_EQ(runs[1].find("color")->as_array()[1].to_double(), 200.0 / 255);

  // An empty trailing text removes the trailing image and the item shrinks.
  p.write("updateTrailingImage|X\n");
  const double withTrailing = length(p.waitForLines(6));
  p.write("updateTrailingImage|\n");
  s = p.waitForLines(7);
  EXPECT_TRUE(hidden(s, "trailing"));
  EXPECT_LT(length(s), withTrailing);

  // Anything but "visible" or "hidden" is refused and the item is still sized to what it shows.
  p.write("updateDetailVisibleStatus|Visible\n");
  EXPECT_TRUE(p.waitForError("Invalid visible status: Visible\n"));
  EXPECT_EQ(length(p.waitForLines(8)), length(s));
  EXPECT_EQ(p.terminate(), 0);
  EXPECT_EQ(p.remainingOutput(), "");
}

TEST(TraybarProcess, ALineSplitAcrossWritesIsOneCommand) {
  TraybarProcess p;
  p.write("updateDetailVisibleStatus|hidden\nupdateNameIm");
  p.waitForLines(1);
  p.write("age|AAPL\n");
  const auto s = p.waitForLines(2);
  EXPECT_EQ(text(s, "name"), "AAPL");
  EXPECT_EQ(p.errors().find("Unknown command"), std::string::npos) << p.errors();

  // A logo line of several hundred KiB, handed over in small writes.
  const std::string logo = engine::util::base64_encode(std::string_view(testing::makePng(300, 300, true)));
  ASSERT_GT(logo.size(), 400u * 1024);
  const std::string line = "updateLogoImage|" + logo + "\n";
  for (std::size_t at = 0; at < line.size(); at += 4093) p.write(std::string_view(line).substr(at, 4093));
  EXPECT_EQ(p.waitForLines(3).find("logo")->find("image")->as_string(), "<PNG image 300x300 pixels>");

  // A PNG too large to be a logo, and bytes that are no PNG, keep the old logo.
  const std::string jpegish = engine::util::base64_encode(std::string_view("\xFF\xD8\xFF\xE0 not a png"));
  p.write("updateLogoImage|" + engine::util::base64_encode(std::string_view(testing::makePng(4000, 4000, false))) + "\nupdateLogoImage|" + jpegish + "\n");
  EXPECT_TRUE(p.waitForError("Failed to create image from Base64 string\n", 2)) << p.errors();
  EXPECT_EQ(p.waitForLines(5).find("logo")->find("image")->as_string(), "<PNG image 300x300 pixels>");
  EXPECT_EQ(p.terminate(), 0);
}

TEST(TraybarProcess, EveryBadLineIsReportedAndTheNextOneStillWorks) {
  TraybarProcess p;
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {std::string(5 * 1024 * 1024, 'A'), "Error: Input line longer than 4194304 bytes skipped\n"},
      {"updateNameImage|\xC3\x28", "Error: Invalid UTF-8 in input line\n"},
      {"CLEANQUOTETEXT", "Error: Unknown command 'CLEANQUOTETEXT'\n"},
      {"cleanQuoteText\r", "Error: Unknown command 'cleanQuoteText\r'\n"},
      {"updateNameImage", "Error: Missing parameters for updateNameImage\n"},
      {"updateMenuOptions|[{", "Error parsing JSON: "},
      {"updateLogoImage|", "Failed to create image from Base64 string\n"},
  };
  std::uint64_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    p.write(c.line + "\nupdateNameImage|OK" + std::to_string(lines) + "\n");
    EXPECT_TRUE(p.waitForError(c.error));
    lines += 2;
    EXPECT_EQ(text(p.waitForLines(lines), "name"), "OK" + std::to_string(lines - 2));
  }
  // The empty command says nothing.
  p.write("\n|\n");
  p.waitForLines(lines + 2);
  EXPECT_EQ(p.terminate(), 0);
  const std::string errors = p.errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), static_cast<long>(std::size(cases))) << errors;
}

TEST(TraybarProcess, ClicksBecomeEventLines) {
  TraybarProcess p({}, {"trayDebug=true"});
  // Before any options a logo click opens nothing; it never writes to standard output.
  EXPECT_EQ(p.control("click 0 4"), "ok logo");
  EXPECT_TRUE(p.waitForError("No menu options available\n"));

  p.write(R"(updateMenuOptions|[{"label":"Hide","id":"cmd:close-detail"},{"label":"Trade","id":"trade:AAPL"},{"label":"No id"}])"
          "\nupdateDetailVisibleStatus|visible\n");
  p.waitForLines(2);
  EXPECT_EQ(p.control("click 8 12"), "ok logo");
  auto s = p.state();
  ASSERT_FALSE(s.find("menu")->is_null());
  EXPECT_EQ(s.find("menu")->find("items")->as_array().size(), 3u);
  EXPECT_EQ(p.control("choose 1"), "ok");
  EXPECT_EQ(p.readEventLine(), "menuItemClick|trade:AAPL");
  p.control("click 8 12");
  EXPECT_EQ(p.control("choose 2"), "ok");
  EXPECT_EQ(p.readEventLine(), "menuItemClick|(null)");

  // "cmd:close-detail" reports itself, then hides the detail.
  p.control("click 8 12");
  EXPECT_EQ(p.control("choose 0"), "ok");
  EXPECT_EQ(p.readEventLine(), "menuItemClick|cmd:close-detail");
  s = p.state();
  EXPECT_TRUE(hidden(s, "text"));
  EXPECT_EQ(length(s), 16);
  EXPECT_EQ(p.control("choose 0"), "error: no menu is open");

  // Below the logo, inside the bar: elsewhere. The item's window is at (1200, 876) on the one
  // 900-point screen, so the item sits in its menu bar.
  EXPECT_EQ(p.control("click 8 2"), "ok other");
  EXPECT_EQ(p.readEventLine(), "otherClicked|1200|0");
  EXPECT_TRUE(p.waitForError("Debug Messag: Chromium coordinates: (1200.000000, 0.000000)\n"));

  // Input closed: the item keeps its state and still answers clicks.
  p.write("updateNameImage|LAST\n");
  p.closeInput();
  p.waitForLines(3);
  EXPECT_EQ(p.control("click 20 12"), "ok other");
  EXPECT_EQ(p.readEventLine(), "otherClicked|1200|0");
  EXPECT_EQ(text(p.state(), "name"), "LAST");

  EXPECT_EQ(p.terminate(), 0);
  expectOnlyEventLines(p.remainingOutput());
}

TEST(TraybarProcess, PositionIsMeasuredFromTheScreenAtTheOrigin) {
  // A second, taller screen left of the main one; the item's window is on the second screen.
  TraybarProcess p({"--screen", "-1920,0,1920,1200", "--screen", "0,0,1440,900", "--main-screen", "0", "--item-window",
                    "-500.5,1176"});
  EXPECT_EQ(p.control("click 30 12"), "ok other");
  EXPECT_EQ(p.readEventLine(), "otherClicked|-500|-300");
  EXPECT_EQ(p.terminate(), 0);

  // No screen at the origin: the main screen (the second) is the reference.
  TraybarProcess q({"--screen", "100,50,800,600", "--screen", "900,50,1000,700", "--main-screen", "1", "--item-window",
                    "1000.5,726"});
  q.control("click 30 12");
  EXPECT_EQ(q.readEventLine(), "otherClicked|1000|-50");
  EXPECT_EQ(q.terminate(), 0);
}

TEST(TraybarProcess, AClosedStandardOutputIsReportedOnceAndTheItemKeepsWorking) {
  TraybarProcess p;
  p.closeOutput();
  EXPECT_EQ(p.control("click 30 12"), "ok other");
  EXPECT_EQ(p.control("click 30 12"), "ok other");
  EXPECT_TRUE(p.waitForError("Error: Failed to write an event to standard output\n"));
  p.write("updateNameImage|STILL\n");
  EXPECT_EQ(text(p.waitForLines(1), "name"), "STILL");
  EXPECT_EQ(p.terminate(), 0);
  const std::string errors = p.errors();
  EXPECT_EQ(errors, "Error: Failed to write an event to standard output\n");
}

TEST(TraybarProcess, EndsOnSigtermAlsoWhileNobodyReadsItsEvents) {
  TraybarProcess p;
  ASSERT_EQ(p.setOutputCapacity(4096), 4096);
  // 300 events of 20 bytes do not fit: the program comes to wait on its full standard output,
  // whenever the signal arrives.
  std::string clicks;
  for (int i = 0; i < 300; ++i) clicks += "click 30 12\n";
  p.sendControl(clicks);
  ASSERT_EQ(p.readControlAnswer(), "ok other");
  EXPECT_EQ(p.terminate(), 0);
  EXPECT_LE(p.remainingOutput().size(), 4096u);
  expectOnlyEventLines(p.remainingOutput());
}

// Width and height of a PNG file, from its header.
std::pair<int, int> pngSize(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << path;
  const std::pair<int, int> size{cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
  cairo_surface_destroy(s);
  return size;
}

TEST(TraybarProcess, DrawsTheItemAfterEveryChangeAndWhenAsked) {
  const double margin = CairoStatusUi::kStripMargin;
  for (int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    mc::testing::TempDir dir("traybar-png");
    const std::string live = (dir / "live.png").string();
    TraybarProcess p({"--png", live, "--scale", std::to_string(scale)}, {}, false);
    p.state();
    p.state();  // the strip is drawn once the queue is empty, before the next command is read
    EXPECT_EQ(pngSize(live), std::make_pair(static_cast<int>((16 + 2 * margin) * scale), 24 * scale));

    p.write("updateNameImage|AAPL\n");
    p.waitForLines(1);
    const double length = p.state().find("length")->to_double();
    EXPECT_GT(length, 16 + 4 + 20);
    EXPECT_EQ(pngSize(live).first, static_cast<int>(std::ceil((length + 2 * margin) * scale)));

    const std::string asked = (dir / "asked.png").string();
    EXPECT_EQ(p.control("render " + asked), "ok");
    EXPECT_EQ(pngSize(asked), pngSize(live));
    EXPECT_EQ(p.control("render " + (dir / "missing" / "x.png").string()).rfind("error: cannot write ", 0), 0u);
    EXPECT_EQ(p.terminate(), 0);
  }
}

}  // namespace
}  // namespace traybar::stand_in
