/*
 * Checks the sizes and characters of the built-in secrets, and that lookup by name agrees with the
 * named accessor.
 */
#include "engine/config/build_settings.h"

#include <gtest/gtest.h>

namespace engine::config {
namespace {

TEST(BuildSettings, StoreSecretsHaveTheFormsTheCiphersNeed) {
  EXPECT_EQ(store_cipher_key().size(), 32u);
  EXPECT_EQ(keyed_blob_password().size(), 30u);
  // Printable ASCII without the space.
  for (char c : keyed_blob_password()) EXPECT_TRUE(c > 0x20 && c < 0x7f);
}

TEST(BuildSettings, FileSettingsCarryTheFileBytes) {
  auto table = white_label_table();
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(table.front(), '[');
  EXPECT_EQ(build_setting("white_label_table"), table);
  // Only the contents are a setting; this name yields nothing.
  EXPECT_FALSE(build_setting("white_label_table_file").has_value());
  EXPECT_FALSE(build_setting("no_such_setting").has_value());
}

}  // namespace
}  // namespace engine::config
