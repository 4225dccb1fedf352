/*
 * Switches the process to other product names and checks that the data folder, the single-instance
 * lock and data protection follow them, and that with no names there is neither a folder nor a
 * lock. A scoped holder brings the earlier names back.
 */
#include "platform/product_identity.h"

#include "platform/data_protection.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <span>

namespace {

using platform::ProductIdentity;

// Gives the process other names for the scope, the agent's coming back after.
class ScopedProductIdentity {
  public:
    // Saves the current identity before replacing it, so the destructor can restore it.
    explicit ScopedProductIdentity(ProductIdentity identity) : saved_(platform::Product()) {
        platform::SetProductIdentity(std::move(identity));
    }
    // Copying is deleted so that only one holder restores the saved names.
    ScopedProductIdentity(const ScopedProductIdentity&) = delete;
    ScopedProductIdentity& operator=(const ScopedProductIdentity&) = delete;
    ~ScopedProductIdentity() { platform::SetProductIdentity(saved_); }

  private:
    ProductIdentity saved_;
};

class ProductNames : public ::testing::Test {
  protected:
    // Declared before store_, so the folder exists when the store is placed under it and is
    // removed only after the store.
    testsupport::TempDir dir_;
    testsupport::ScopedConfigStore store_{dir_.path() / "store"};
};

TEST_F(ProductNames, TheDataFolderLockAndKeyAreTheOnesTheProductNames) {
    const ScopedProductIdentity other({.dataFolder = u"Other Product Data",
                                       .instanceMutex = u"Local\\OtherProductTestInstance",
                                       .instanceLock = u"other-product.lock",
                                       .keyFile = u"other-product.key",
                                       .logFile = u"other-product.log",
                                       .eventSource = u"OtherProductTest"});
    // The data folder must be the common application-data folder joined with dataFolder, and it
    // must already exist as a directory.
    const auto appData = platform::CommonAppDataFolder();
    ASSERT_TRUE(appData.has_value());
    const auto folder = platform::ProductDataFolder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, platform::JoinPath(*appData, u"Other Product Data"));
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(*folder)));

    // The lock is held by this process for good: a second taker finds it held.
    EXPECT_EQ(platform::AcquireInstanceLock(), platform::InstanceLock::Acquired);
    EXPECT_EQ(platform::AcquireInstanceLock(), platform::InstanceLock::HeldElsewhere);

    const std::byte secret[] = {std::byte{1}, std::byte{2}, std::byte{3}};
    // Sealing and opening three bytes must give them back unchanged under the switched names.
    const auto sealed = platform::ProtectData(secret);
    ASSERT_TRUE(sealed.bytes.has_value());
    const auto opened = platform::UnprotectData(*sealed.bytes);
    ASSERT_EQ(opened.outcome, platform::Unprotection::Opened);
    EXPECT_TRUE(std::ranges::equal(opened.plain, std::span(secret)));
}

TEST_F(ProductNames, WithoutNamesThereIsNoDataFolderAndNoLock) {
    // An empty identity gives no data folder, and the lock cannot be taken at all (Failed, not
    // HeldElsewhere).
    const ScopedProductIdentity none({});
    EXPECT_EQ(platform::ProductDataFolder(), std::nullopt);
    EXPECT_EQ(platform::AcquireInstanceLock(), platform::InstanceLock::Failed);
}

}  // namespace
