/*
 * Feeds the delegate protocol text and clicks through a fake host and a fake status item, then
 * checks the shown elements, the item's length, the logs and the event output. Text goes in
 * through `send`, which also runs the queued main-thread work; clicks are called directly, and
 * whatever they queue waits for `runMain`. Expected lengths are sums: 16 for the logo slot, then 4
 * of spacing plus its own width for each shown element. `takeLogs` hands over the messages and
 * empties the list, so a check sees only what was logged since the previous one.
 */
#include "traybar/core/app_delegate.h"

#include <gtest/gtest.h>

#include "engine/util/base64.h"
#include "testing/scoped_env.h"
#include "traybar/core/fake_host.h"
#include "traybar/core/fake_status_ui.h"

namespace traybar::core {
namespace {

using testing::FakeHost;
using testing::FakeStatusUi;
using Element = StatusViewModel::Element;
using Logs = std::vector<std::string>;

// Each test starts from a launched application whose startup work has already run.
class AppDelegateTest : public ::testing::Test {
 protected:
  AppDelegateTest() {
    app.applicationDidFinishLaunching();
    // The first fitting and the hiding of the detail are queued, so without this run a test would
    // begin before they took effect.
    host.runMain();
  }

  // Reads `input` as one chunk and runs what it queued on the main thread.
  void send(std::string_view input) {
    app.readChunk(input);
    host.runMain();
  }

  std::string nameLabel() { return FakeStatusUi::labelOf(ui.view.nameImage()); }

  // Declared first so that it is in force while `app` is built and launched; a "trayDebug" of
  // "true" in the caller's environment would add lines to the exact log comparisons.
  mc::testing::ScopedEnv noDebug{"trayDebug", std::nullopt};
  FakeHost host;
  FakeStatusUi ui{host};
  // Holds references to `host` and `ui`, so it must stay declared after them: it is then built
  // last and destroyed first.
  AppDelegate app{host, ui};
};

// The hiding done at launch is no input line, so the count is still 0.
TEST_F(AppDelegateTest, StartsWithOnlyTheLogoSlot) {
  EXPECT_EQ(ui.length, 16);
  EXPECT_TRUE(ui.view.isHidden(Element::name));
  EXPECT_EQ(ui.view.logoImage(), nullptr);
  EXPECT_TRUE(host.takeLogs().empty());
  EXPECT_EQ(app.linesDispatched(), 0u);
}

// "updateQuoteText" needs all four parameters: the first line has three and is refused just like
// the one with none.
TEST_F(AppDelegateTest, EveryCommandChecksItsRequiredParameters) {
  send(
      "updateQuoteText|100.5|rgba(0,200,0,1)|+1.2%\n"
      "updateQuoteText\n"
      "updateTrailingImage\n"
      "updateNameImage\n"
      "updateLogoImage\n"
      "updateMenuOptions\n"
      "updateDetailVisibleStatus\n"
      "cleanQuoteText\n");  // needs none
  EXPECT_EQ(host.takeLogs(), (Logs{
                                 "Error: Missing parameters for updateQuoteText",
                                 "Error: Missing parameters for updateQuoteText",
                                 "Error: Missing parameters for updateTrailingImage",
                                 "Error: Missing parameters for updateNameImage",
                                 "Error: Missing parameters for updateLogoImage",
                                 "Error: Missing parameters for updateMenuOptions",
                                 "Error: Missing parameters for updateDetailVisibleStatus",
                             }));
  // Seven refused lines and one that ran: a rejected line counts too.
  EXPECT_EQ(app.linesDispatched(), 8u);
  EXPECT_FALSE(ui.view.isHidden(Element::text));  // only cleanQuoteText ran
  EXPECT_TRUE(ui.view.title().empty());
}

// Command names match by exact case, and a "\r" stays part of the name. Both "" and "|x|y" have an
// empty command, which is dropped without a log but still counted, so six lines leave four errors.
TEST_F(AppDelegateTest, UnknownCommandsAreNamedAndTheEmptyOneIsIgnored) {
  send("CLEANQUOTETEXT\ncleanQuoteText\r\n\n|x|y\nupdateNameIm\nage|AAPL\n");
  EXPECT_EQ(host.takeLogs(), (Logs{"Error: Unknown command 'CLEANQUOTETEXT'", "Error: Unknown command 'cleanQuoteText\r'",
                                   "Error: Unknown command 'updateNameIm'", "Error: Unknown command 'age'"}));
  EXPECT_EQ(app.linesDispatched(), 6u);
  EXPECT_TRUE(ui.view.isHidden(Element::text));
}

TEST_F(AppDelegateTest, QuoteTextIsTwoColouredRuns) {
  // The fifth parameter lies beyond the four that are kept. The space between the two runs belongs
  // to the second one and takes its colour.
  send("updateQuoteText|100.5|rgba(0,200,0,1)|+1.2%|rgba(255,0,0,0.5)|ignored\n");
  const AttributedText expected{{"100.5", {0, 200.0 / 255, 0, 1}}, {" +1.2%", {1, 0, 0, 0.5}}};
  ASSERT_EQ(ui.view.title().size(), 2u);
  EXPECT_EQ(ui.view.title()[0].text, "100.5");
  EXPECT_DOUBLE_EQ(ui.view.title()[0].color.green, 200.0 / 255);
  EXPECT_EQ(ui.view.title()[1].text, " +1.2%");
  EXPECT_EQ(ui.view.title()[1].color, (Color{1, 0, 0, 0.5}));
  // "100.5" is 5 bytes and " +1.2%" is 6, hence 11.
  EXPECT_EQ(ui.length, 16 + 4 + 11 * FakeStatusUi::kPointsPerByte);  // the text alone shows

  // An empty colour splits into one piece instead of four, which reads as opaque black.
  send("updateQuoteText||||\n");  // four empty parameters: one space, both runs black
  EXPECT_EQ(ui.view.title(), (AttributedText{{"", {0, 0, 0, 1}}, {" ", {0, 0, 0, 1}}}));
  send("cleanQuoteText|x\n");
  EXPECT_TRUE(ui.view.title().empty());
  EXPECT_EQ(ui.length, 16 + 4);  // the empty text keeps its spacing
}

TEST_F(AppDelegateTest, TextImagesComeAndGoWithTheirText) {
  send("updateNameImage|AAPL\n");
  EXPECT_EQ(nameLabel(), "AAPL");
  EXPECT_EQ(ui.length, 16 + 4 + 24);
  send("updateTrailingImage|\xE2\x96\xB2\n");
  EXPECT_EQ(FakeStatusUi::labelOf(ui.view.trailingImage()), "\xE2\x96\xB2");
  // The triangle is one character but three bytes in UTF-8, and the fake measures bytes: 3 at 6
  // each is 18, as "AAPL" is 4 at 6.
  EXPECT_EQ(ui.length, 16 + 4 + 24 + 4 + 18);
  send("updateTrailingImage|\n");  // empty: removed, and the item shrinks
  EXPECT_TRUE(ui.view.isHidden(Element::trailing));
  EXPECT_EQ(ui.length, 16 + 4 + 24);
  EXPECT_TRUE(host.takeLogs().empty());
}

// Hiding the detail affects the elements shown at that moment; a later update shows its own
// element again and leaves the others hidden.
TEST_F(AppDelegateTest, DetailVisibilityIsNotSticky) {
  send("updateDetailVisibleStatus|visible\n");
  // Name and trailing image have no content yet and measure 1 each, the empty text 0; each of the
  // three still brings its spacing of 4.
  EXPECT_EQ(ui.length, 16 + 4 + 1 + 4 + 0 + 4 + 1);
  send("updateDetailVisibleStatus|hidden\nupdateNameImage|AB\n");
  EXPECT_FALSE(ui.view.isHidden(Element::name));
  EXPECT_TRUE(ui.view.isHidden(Element::text));
  EXPECT_EQ(ui.length, 16 + 4 + 12);

  // Anything else is refused, and the item is still resized to what it shows.
  ui.length = -1;
  send("updateDetailVisibleStatus|Visible\n");
  EXPECT_EQ(host.takeLogs(), Logs{"Invalid visible status: Visible"});
  EXPECT_EQ(ui.length, 16 + 4 + 12);
}

// A failed decode logs one message and touches neither the shown logo nor the item's length.
TEST_F(AppDelegateTest, ALogoThatDoesNotDecodeKeepsTheOldOne) {
  const std::string good = engine::util::base64_encode(std::string_view("IMG-one"));
  // Wrapped Base64 is read; characters outside the alphabet are skipped.
  send("updateLogoImage|" + good.substr(0, 6) + " \t" + good.substr(6) + "\n");
  ASSERT_NE(ui.view.logoImage(), nullptr);
  EXPECT_EQ(FakeStatusUi::labelOf(ui.view.logoImage()), "IMG-one");
  for (std::string_view bad : {"", "***", "Zm9v", "IMG"}) {  // empty, no bytes, not an image, bad Base64
    send("updateLogoImage|" + std::string(bad) + "\n");
    EXPECT_EQ(host.takeLogs(), Logs{"Failed to create image from Base64 string"}) << bad;
    EXPECT_EQ(FakeStatusUi::labelOf(ui.view.logoImage()), "IMG-one");
  }
  EXPECT_EQ(ui.length, 16);
}

TEST_F(AppDelegateTest, TheLogoMenuOpensWithTheLastValidOptions) {
  // With no valid options yet, a click logs and opens nothing; this differs from the empty list
  // below.
  app.handleLogoClick();
  EXPECT_EQ(host.takeLogs(), Logs{"No menu options available"});
  EXPECT_TRUE(ui.menus.empty());

  send("updateMenuOptions|[]\n");
  app.handleLogoClick();
  ASSERT_EQ(ui.menus.size(), 1u);
  EXPECT_TRUE(ui.menus[0].items.empty());  // an empty list still opens a menu

  send("updateMenuOptions|[{\"label\":\"Open\",\"id\":\"cmd:open-detail\"},{\"label\":\"No id\"}]\n");
  send("updateMenuOptions|[{\n");  // does not parse: the previous options stay
  // The parameter ends at the bar, so the parser gets only `[{"label":"a`.
  send("updateMenuOptions|[{\"label\":\"a|b\",\"id\":\"x\"}]\n");  // "|" cuts the JSON short
  const Logs logs = host.takeLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[0].starts_with("Error parsing JSON: ")) << logs[0];
  EXPECT_TRUE(logs[1].starts_with("Error parsing JSON: ")) << logs[1];

  // The vibrant dark appearance of the host is turned into the plain dark one for the menu.
  host.appearance = "NSAppearanceNameVibrantDark";
  app.handleLogoClick();
  ASSERT_EQ(ui.menus.size(), 2u);
  EXPECT_EQ(ui.menus[1].items, (std::vector<MenuOption>{{"Open", "cmd:open-detail"}, {"No id", std::nullopt}}));
  EXPECT_EQ(ui.menus[1].appearance, "NSAppearanceNameDarkAqua");
  EXPECT_EQ(host.out, "");  // a logo click writes nothing
}

// The event line is written during the call, while the change of the detail is only queued, so the
// output is complete before the item changes.
TEST_F(AppDelegateTest, MenuItemsReportTheirIdAndTheDetailChangesAfterTheEvent) {
  send("updateDetailVisibleStatus|visible\n");
  app.menuItemSelected("cmd:close-detail");
  EXPECT_EQ(host.out, "menuItemClick|cmd:close-detail\n");
  EXPECT_FALSE(ui.view.isHidden(Element::text));  // queued behind the event line
  host.runMain();
  EXPECT_TRUE(ui.view.isHidden(Element::text));
  EXPECT_EQ(ui.length, 16);

  app.menuItemSelected("cmd:open-detail");
  host.runMain();
  EXPECT_FALSE(ui.view.isHidden(Element::text));
  // An item without an id still reports its click, with "(null)" in the id's place.
  app.menuItemSelected(std::nullopt);
  app.menuItemSelected("quote:AAPL");
  EXPECT_EQ(host.out,
            "menuItemClick|cmd:close-detail\nmenuItemClick|cmd:open-detail\nmenuItemClick|(null)\nmenuItemClick|quote:AAPL\n");
}

// Screen coordinates grow upwards from the bottom left, so the reported y is the reference
// screen's height minus the window's top edge: 900 - (876 + 24) = 0.
TEST_F(AppDelegateTest, OtherClicksReportTheItemsTopLeftCorner) {
  host.screenList = {{0, 0, 1440, 900}};
  host.window = {1203.5, 876, 20, 24};
  app.handleOtherClick();
  // Two screens, the second left of the first and taller: the one at (0, 0) is the reference.
  host.screenList = {{-1920, -180, 1920, 1080}, {0, 0, 1440, 900}};
  host.main = {-1920, -180, 1920, 1080};
  // Taking the main screen's height of 1080 would report 180 instead of 0. The x of -700.5 becomes
  // -700; rounding halves away from zero would give -701.
  host.window = {-700.5, 876, 20, 24};
  app.handleOtherClick();
  // No screen at the origin: the main screen's height counts.
  host.screenList = {{10, 10, 1000, 800}};
  host.main = {10, 10, 1000, 800};
  // Only the height enters, not the screen's own y of 10: 800 - (786 + 24) = -10.
  host.window = {500, 786, 20, 24};
  app.handleOtherClick();
  EXPECT_EQ(host.out, "otherClicked|1204|0\notherClicked|-700|0\notherClicked|500|-10\n");
}

// Two events fail but one message appears; commands from standard input go on changing the item.
TEST_F(AppDelegateTest, AFailedEventWriteIsReportedOnceAndTheItemKeepsWorking) {
  host.stdoutOpen = false;
  app.handleOtherClick();
  app.menuItemSelected("x");
  EXPECT_EQ(host.takeLogs(), Logs{"Error: Failed to write an event to standard output"});
  send("updateNameImage|AB\n");
  EXPECT_EQ(nameLabel(), "AB");
}

TEST_F(AppDelegateTest, BadLinesAreReportedAndCounted) {
  // The first line holds a byte that is not valid UTF-8; it is dropped with an error, and the line
  // after it in the same chunk still runs.
  send("updateNameImage|\xFF\nupdateNameImage|OK\n");
  app.readChunk("updateNameImage|par");
  host.runMain();
  EXPECT_EQ(app.linesDispatched(), 2u);  // the unfinished line waits
  // The end of input completes the pending line, which then runs like one that ended in a line
  // break.
  app.endOfInput();
  host.runMain();
  EXPECT_EQ(app.linesDispatched(), 3u);
  EXPECT_EQ(nameLabel(), "par");
  EXPECT_EQ(host.takeLogs(), Logs{"Error: Invalid UTF-8 in input line"});
}

TEST_F(AppDelegateTest, DebugLinesFollowTheEnvironment) {
  // Setting the variable after launch is enough, because it is looked up for each message.
  mc::testing::ScopedEnv debug("trayDebug", "true");
  send("updateDetailVisibleStatus|visible\n");
  app.handleLogoClick();
  // The first message quotes the chunk with its own line break, then adds another and "end". The
  // last entry has no prefix because it is an ordinary log line.
  EXPECT_EQ(host.takeLogs(), (Logs{"Debug Messag: readFromStdin updateDetailVisibleStatus|visible\n\nend",
                                   "Debug Messag: setSubviewsVisible is YES", "Debug Messag: Logo clicked",
                                   "Debug Messag: showMenuForLogo", "No menu options available"}));
}

}  // namespace
}  // namespace traybar::core
