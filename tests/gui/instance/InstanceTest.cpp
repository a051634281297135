// A second copy of the program for the same user is refused before it touches the running
// copy's log or database, and shows the "Error" box.
#include "GuiTestSupport.h"

#include "app/MyApp.h"
#include "app/ShellCore.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>

using namespace Corvan;
using namespace CorvanTest;

TEST(SingleInstance, SecondCopyIsRefusedBeforeTheLogOrDatabaseIsTouched) {
    TestWorld world;
    Platform::SingleInstanceLock running("CorvanDrive"); // the first copy
    ASSERT_TRUE(running.tryLock());

    AppHarness second;
    EXPECT_FALSE(second.onInitResult());
    auto shown = second.prompts().recordsOf(PromptRecord::Kind::Box);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Error");
    EXPECT_EQ(shown[0].text,
              "Another instance of CorvanDrive is already running. Stop that first before running again!");
    EXPECT_EQ(shown[0].icon, PromptIcon::Warning);
    EXPECT_EQ(shown[0].buttons, PromptButtons::Ok);
    EXPECT_EQ(second.app().drive(), nullptr);
    EXPECT_EQ(settingsDialog, nullptr);
    EXPECT_FALSE(fileExists(world.logFile()));
    EXPECT_FALSE(fileExists(world.databaseFile()));
    EXPECT_FALSE(fileExists(world.mountRoot.path() + "/H"));
}
