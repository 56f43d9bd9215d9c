#include "traybar/core/status_view_model.h"

#include <gtest/gtest.h>

#include "traybar/core/fake_host.h"
#include "traybar/core/fake_status_ui.h"

namespace traybar::core {
namespace {

using testing::FakeHost;
using testing::FakeImage;
using testing::FakeStatusUi;
using Element = StatusViewModel::Element;
using Click = StatusViewModel::ClickTarget;

ImageRef image(double width, double height = 14) { return std::make_shared<FakeImage>("img", Size{width, height}); }

class StatusViewModelTest : public ::testing::Test {
 protected:
  FakeHost host;
  FakeStatusUi ui{host};
  StatusViewModel& view = ui.view;
};

TEST_F(StatusViewModelTest, WidthIsTheShownElementsAndTheirSpacing) {
  // Fresh: logo 16, blank name 1, empty text 0, blank trailing 1, three gaps of 4.
  EXPECT_EQ(view.fittingSize().width, 16 + 4 + 1 + 4 + 0 + 4 + 1);
  view.setSubviewsVisible(false);
  EXPECT_EQ(view.fit(24), 16);  // only the logo

  view.setNameImage(image(30));  // shows the name again, alone with the logo
  EXPECT_EQ(view.fit(24), 16 + 4 + 30);
  EXPECT_TRUE(view.isHidden(Element::text));
  EXPECT_TRUE(view.isHidden(Element::trailing));

  view.setAttributedTitle({});  // an empty text still takes its 4 points of spacing
  EXPECT_EQ(view.fit(24), 16 + 4 + 30 + 4 + 0);
  view.setAttributedTitle({{"100.5", {}}, {" +1%", {}}});
  EXPECT_EQ(view.fit(24), 16 + 4 + 30 + 4 + 9 * FakeStatusUi::kPointsPerByte);

  view.setTrailingImage(image(12));
  EXPECT_EQ(view.fit(24), 16 + 4 + 30 + 4 + 54 + 4 + 12);
  view.setNameImage(nullptr);  // no image hides the slot and its spacing
  EXPECT_EQ(view.fit(24), 16 + 4 + 54 + 4 + 12);
  view.setLogoImage(image(64, 64));  // the logo stays 16 × 16 whatever it shows
  EXPECT_EQ(view.fit(24), 16 + 4 + 54 + 4 + 12);
  view.setSubviewsVisible(true);  // shows the name slot again, empty
  EXPECT_EQ(view.fit(24), 16 + 4 + 0 + 4 + 54 + 4 + 12);
}

TEST_F(StatusViewModelTest, ElementsAreCentredInTheButtonHeight) {
  view.setSubviewsVisible(false);
  view.setNameImage(image(30, 14));
  view.fit(24);
  EXPECT_EQ(view.frame(), (Rect{0, 0, 50, 24}));
  EXPECT_EQ(view.frameOf(Element::logo), (Rect{0, 4, 16, 16}));
  EXPECT_EQ(view.frameOf(Element::name), (Rect{20, 5, 30, 14}));
  EXPECT_EQ(view.frameOf(Element::text), Rect{});  // hidden
}

TEST_F(StatusViewModelTest, ClicksOnTheLogoCountLeftAndBottomEdgesIn) {
  view.setSubviewsVisible(false);
  view.setNameImage(image(30));
  view.fit(24);  // logo at (0, 4, 16, 16)
  const struct {
    Point at;
    Click target;
  } cases[] = {
      {{0, 4}, Click::logo},        // left and bottom edges
      {{15.99, 19.99}, Click::logo},
      {{8, 12}, Click::logo},
      {{16, 12}, Click::other},     // right edge
      {{8, 20}, Click::other},      // top edge
      {{8, 3.99}, Click::other},    // below the logo, inside the bar
      {{8, 22}, Click::other},      // above it
      {{-0.01, 12}, Click::other},
      {{30, 12}, Click::other},     // on the name image
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.at));
    EXPECT_EQ(view.mouseDown(c.at), c.target);
  }
}

}  // namespace
}  // namespace traybar::core
