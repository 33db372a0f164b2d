// The install state and current version FlashComponent takes from its image
// list: the path Initialize takes after loading the packages.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flash/flash_component.h"

namespace {

// Fills the image list directly and exposes ApplyImageList and the error text, so the state logic
// can be driven without loading any package.
class StateComponent : public FlashComponent {
 public:
  void Add(uint32_t installState, const char* currentVersion) {
    auto image = std::make_unique<FwImage>();
    image->installState = installState;
    // When the version text does not parse, the image is left holding a default FwVersion.
    if (!ParseVersionText(image->currentVersion, currentVersion)) image->currentVersion = FwVersion{};
    images.images.push_back(std::move(image));
  }
  // The loaded count is set apart from the images pushed, so a row can say more packages were
  // loaded than images were kept.
  void SetLoadedCount(uint32_t n) { images.loadedCount = n; }
  using FlashComponent::ApplyImageList;
  std::string Message() { return GetError(); }
};

// In the rows, an empty list is refused with state 6, version Unknown and the no-firmware message.
// One image with one loaded gives that image's version. Once more than one package was loaded the
// version is n/a, even with a single image kept. With several images the expected state is the
// largest of theirs.
TEST(FlashComponentState, FromTheImageList) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, const char*>> images;
    uint32_t loaded;
    bool kept;
    uint32_t state;
    const char* current;
    const char* message;
  } cases[] = {
      {"no image", {}, 0, false, 6, "Unknown", "This component does not contain firmware for this system."},
      {"no image of the two loaded", {}, 2, false, 6, "Unknown",
       "This component does not contain firmware for this system."},
      {"one, same version", {{1, "2.10"}}, 1, true, 1, "2.10", ""},
      {"one, upgrade", {{2, "2.09"}}, 1, true, 2, "2.09", ""},
      {"one kept of two loaded", {{1, "2.10"}}, 2, true, 1, "n/a", ""},
      {"same and upgrade", {{1, "2.10"}, {2, "1.00"}}, 2, true, 2, "n/a", ""},
      {"upgrade, downgrade, same", {{2, "1.00"}, {3, "3.00"}, {1, "2.10"}}, 3, true, 3, "n/a", ""},
  };
  // A fresh component per row, so no image or error carries over to the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateComponent component;
    for (const auto& [state, version] : c.images) component.Add(state, version);
    component.SetLoadedCount(c.loaded);
    EXPECT_EQ(component.ApplyImageList(), c.kept);
    EXPECT_EQ(component.CurrentInstallState(), c.state);
    EXPECT_EQ(component.VersionCurrent(), c.current);
    // The error text stays empty whenever an image was kept.
    EXPECT_EQ(component.Message(), c.message);
  }
}

}  // namespace
