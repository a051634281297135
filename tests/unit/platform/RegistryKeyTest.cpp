/*
 * Exercises RegistryKey, which keeps each named value as a .desktop file in the autostart folder
 * under XDG_CONFIG_HOME, or under HOME/.config when that is unset. The data passed to writeValue
 * becomes the Exec line, and readValue takes it back from there. The tests also read the files
 * directly, because the desktop session sees only the file. Failures show as false results, with
 * the caller's default put into the output of readValue.
 */
#include "TempAppData.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>

using namespace Corvan;

namespace {

class RunKey : public ::testing::Test {
protected:
    CorvanTest::TempAppData env;
    // The path is built independently of RegistryKey, so the tests notice if the file layout
    // changes.
    std::string file(const std::string& name) { return env.xdg() + "/autostart/" + name + ".desktop"; }
};

} // namespace

TEST_F(RunKey, ValueIsAnAutostartFileWhoseExecLineHoldsTheData) {
    Platform::RegistryKey key;
    ASSERT_TRUE(key.good());
    EXPECT_EQ(env.xdg() + "/autostart", key.folder());
    // The program path contains a space, so it needs its quotes in Exec; TryExec carries the same
    // path without quotes or arguments.
    const std::string data = "\"/opt/corvan drive/CorvanDrive\" -s";
    ASSERT_TRUE(key.writeValue("CorvanDrive", data));

    const std::string text = CorvanTest::readFile(file("CorvanDrive"));
    EXPECT_EQ(0u, text.find("[Desktop Entry]\n"));
    EXPECT_NE(std::string::npos, text.find("\nExec=" + data + "\n"));
    EXPECT_NE(std::string::npos, text.find("\nType=Application\n"));
    // Once the program is removed, the session must skip the entry rather than run nothing.
    EXPECT_NE(std::string::npos, text.find("\nTryExec=/opt/corvan drive/CorvanDrive\n"));

    std::string read;
    // A fresh object has to find the value on disk, not in the memory of the one that wrote it.
    EXPECT_TRUE(Platform::RegistryKey().readValue("CorvanDrive", read, "__no_result_found"));
    EXPECT_EQ(data, read);

    ASSERT_TRUE(key.writeValue("CorvanDrive", "other -s")); // overwrite
    EXPECT_TRUE(key.readValue("CorvanDrive", read, "x"));
    EXPECT_EQ("other -s", read);
    // A bare name is looked up in PATH by the session; only an absolute program becomes TryExec.
    EXPECT_EQ(std::string::npos, CorvanTest::readFile(file("CorvanDrive")).find("TryExec="));
    ASSERT_TRUE(key.writeValue("CorvanDrive", "/usr/bin/CorvanDrive -s"));
    EXPECT_NE(std::string::npos,
              CorvanTest::readFile(file("CorvanDrive")).find("\nTryExec=/usr/bin/CorvanDrive\n"));

    EXPECT_TRUE(key.deleteValue("CorvanDrive"));
    EXPECT_FALSE(Poco::File(file("CorvanDrive")).exists());
    // The default is stored in the output even though the call returns false, and it replaces the
    // value read earlier.
    EXPECT_FALSE(key.readValue("CorvanDrive", read, "__no_result_found"));
    EXPECT_EQ("__no_result_found", read);
    EXPECT_FALSE(key.deleteValue("CorvanDrive"));
}

TEST_F(RunKey, ForeignEntryIsReadAsItStands) {
    Poco::File(env.xdg() + "/autostart").createDirectories();
    // An entry with no Type or TryExec line, unlike those writeValue makes: reading must depend on
    // Exec alone.
    CorvanTest::writeFile(file("CorvanDrive"), "[Desktop Entry]\nName=Someone\nExec=/usr/bin/other --flag\n");
    std::string read;
    Platform::RegistryKey key;
    EXPECT_TRUE(key.readValue("CorvanDrive", read, "__no_result_found"));
    EXPECT_EQ("/usr/bin/other --flag", read);
}

TEST_F(RunKey, HostileNamesAndDataAreRefused) {
    Platform::RegistryKey key;
    ASSERT_TRUE(key.good());
    // The name becomes part of a file name: "../escape" would land at xdg/escape.desktop, one
    // level above the autostart folder, which is checked after the loop.
    for (const std::string name : {"", ".", "..", "../escape", "a/b", "bad\nname"}) {
        std::string read;
        EXPECT_FALSE(key.writeValue(name, "x")) << name;
        EXPECT_FALSE(key.readValue(name, read, "dflt")) << name;
        EXPECT_EQ("dflt", read);
        EXPECT_FALSE(key.deleteValue(name)) << name;
    }
    EXPECT_FALSE(Poco::File(env.xdg() + "/escape.desktop").exists());
    // A line break in the data would add a second Exec line to the entry, so the whole value is
    // refused and no file is made.
    EXPECT_FALSE(key.writeValue("CorvanDrive", "/bin/true\nExec=/bin/evil"));
    EXPECT_FALSE(Poco::File(file("CorvanDrive")).exists());
}

TEST_F(RunKey, UnusableKeyDoesNothingAndReportsFailure) {
    // With a regular file as the configuration folder, no autostart folder can be created below
    // it.
    CorvanTest::writeFile(env.root() + "/file", "x");
    ::setenv("XDG_CONFIG_HOME", (env.root() + "/file").c_str(), 1);
    Platform::RegistryKey blocked;
    // A key path other than the default one is unusable too, and must fail in the same way as the
    // blocked folder.
    Platform::RegistryKey otherKey("Software\\Other");
    for (Platform::RegistryKey* key : {&blocked, &otherKey}) {
        EXPECT_FALSE(key->good());
        std::string read;
        EXPECT_FALSE(key->readValue("CorvanDrive", read, "__no_result_found"));
        EXPECT_EQ("__no_result_found", read);
        EXPECT_FALSE(key->writeValue("CorvanDrive", "x"));
        EXPECT_FALSE(key->deleteValue("CorvanDrive"));
    }
}

TEST_F(RunKey, DefaultFolderIsBelowHome) {
    // The fixture saves XDG_CONFIG_HOME but not HOME, so HOME needs its own guard here.
    CorvanTest::SavedEnv home("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", env.root().c_str(), 1);
    Platform::RegistryKey key;
    EXPECT_EQ(env.root() + "/.config/autostart", key.folder());
    EXPECT_TRUE(key.good());
}
