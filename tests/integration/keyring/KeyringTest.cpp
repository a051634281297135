// The password, its digest and the remote answer in the desktop's keyring: a real Secret Service
// (gnome-keyring-daemon, unlocked with a known password) on a private session bus, reached
// through the settings store as the dialog and `--configure` reach it. Afterwards every byte of
// the data folder is searched for the secrets and for anything that could open them.

#include "config/FsDB.h"
#include "config/Settings.h"
#include "connector/Sha1.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "PrivateDesktopBus.h"
#include "TempFolder.h"

namespace fs = std::filesystem;
using namespace Corvan;
using CorvanTest::PrivateDesktopBus;

namespace {

const std::string kPassword = "Pw-keyring-8Lq!w2";
const std::string kNewPassword = "Pw-keyring-new-3Zt";
const std::string kAnswer = "Answer-kr-77jd";

CorvanTest::TempFolder* busFolder = nullptr;
PrivateDesktopBus* bus = nullptr;

class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        busFolder = new CorvanTest::TempFolder("keyring-bus");
        bus = new PrivateDesktopBus(busFolder->path());
    }
    void TearDown() override {
        delete bus;
        delete busFolder;
    }
};
const auto* registered = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The files below `folder` whose bytes contain `needle`.
std::vector<std::string> filesHolding(const std::string& folder, const std::string& needle) {
    std::vector<std::string> hits;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && readAll(e.path()).find(needle) != std::string::npos)
            hits.push_back(e.path().string());
    return hits;
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// What the keyring itself holds for a secret of this data folder ("" when nothing).
std::string keyringItem(const std::string& name) {
    return run("secret-tool search --all folder '" + Platform::dataFolder() + "' name " + name + " 2>&1");
}

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus->up()) << "no private session bus";
        setenv("APPDATA", appData.path().c_str(), 1);
        ASSERT_TRUE(Platform::ensurePrivateFolder(Platform::dataFolder()));
        db = std::make_shared<FsDB>();
        ASSERT_TRUE(db->open(Platform::databasePath(), ""));
    }
    void TearDown() override { bus->stopKeyring(); }

    void store(const std::string& password) {
        XmlRecord rec = makeRecord();
        (*rec)["url"] = "http://127.0.0.1:8123/";
        (*rec)["profile"] = "alice";
        (*rec)["password"] = password;
        (*rec)["remoteans"] = kAnswer;
        (*rec)["mountpoint"] = "H:";
        Util::setSettings(db, XmlRecordList{rec});
    }
    XmlRecordMap read() { return *Util::getSettings(db).front(); }
    std::string row(const std::string& name) { return db->getConfigValue("config", name, ""); }
    bool keyFileExists() { return fs::exists(Platform::protectionKeyPath()); }

    // Nothing in the data folder is a secret or opens one.
    void expectNothingSecretIn(const std::string& password) {
        EXPECT_FALSE(keyFileExists()) << "the key file is still there";
        for (const std::string& needle : {password, sha1Hex(password), kAnswer})
            EXPECT_EQ(filesHolding(appData.path(), needle), std::vector<std::string>()) << needle;
        for (const char* name : {"password", "sha1password", "remoteans"})
            EXPECT_TRUE(Platform::isKeyringReference(row(name))) << name << " is " << row(name);
    }

    CorvanTest::TempFolder appData{"keyring-appdata"};
    std::shared_ptr<FsDB> db;
};

TEST_F(Keyring, SettingsStoredWhileAKeyringAnswersGoThereUnderAClearLabelAndComeBack) {
    ASSERT_TRUE(bus->startKeyring());
    store(kPassword);
    EXPECT_EQ(Util::secretPlace(db), Platform::SecretPlace::Keyring);
    expectNothingSecretIn(kPassword);

    XmlRecordMap back = read();
    EXPECT_EQ(back["password"], kPassword);
    EXPECT_EQ(back["sha1password"], sha1Hex(kPassword));
    EXPECT_EQ(back["remoteans"], kAnswer);

    const std::string item = keyringItem("password");
    EXPECT_NE(item.find("label = CorvanDrive password for alice at 127.0.0.1"), std::string::npos) << item;
    EXPECT_NE(item.find("secret = " + kPassword), std::string::npos) << item;
    EXPECT_NE(keyringItem("sha1password").find("label = CorvanDrive password digest for alice at 127.0.0.1"),
              std::string::npos);
}

TEST_F(Keyring, ASealedPasswordFoundWhileAKeyringAnswersMovesIntoItWithItsKeyRemoved) {
    store(kPassword); // no keyring yet: today's sealed file
    EXPECT_EQ(Util::secretPlace(db), Platform::SecretPlace::SealedFile);
    EXPECT_TRUE(Platform::isProtected(row("password")));
    EXPECT_TRUE(keyFileExists());
    EXPECT_EQ(read()["password"], kPassword);

    ASSERT_TRUE(bus->startKeyring());
    XmlRecordMap moved = read();
    EXPECT_EQ(moved["password"], kPassword);
    EXPECT_EQ(moved["remoteans"], kAnswer);
    EXPECT_EQ(Util::secretPlace(db), Platform::SecretPlace::Keyring);
    expectNothingSecretIn(kPassword);
    EXPECT_EQ(read()["password"], kPassword) << "read again from the keyring";
}

TEST_F(Keyring, AKeyringThatStopsAnsweringKeepsThePasswordAndANewOneWaitsSealedUntilItIsBack) {
    ASSERT_TRUE(bus->startKeyring());
    store(kPassword);
    bus->stopKeyring();

    // Unreadable now, but left where it is: the rows still point into the keyring.
    XmlRecordMap during = read();
    EXPECT_EQ(during["password"], "");
    EXPECT_EQ(row("password"), std::string(Platform::kKeyringMark) + "password");

    // A password entered meanwhile is sealed, never lost and never written in clear.
    store(kNewPassword);
    EXPECT_EQ(Util::secretPlace(db), Platform::SecretPlace::SealedFile);
    EXPECT_EQ(read()["password"], kNewPassword);
    EXPECT_EQ(filesHolding(appData.path(), kNewPassword), std::vector<std::string>());

    // The keyring comes back (same keyrings, same unlock password): the old item was kept there
    // all along, and the newer sealed password now takes its place.
    ASSERT_TRUE(bus->startKeyring());
    EXPECT_NE(keyringItem("password").find("secret = " + kPassword), std::string::npos);
    EXPECT_EQ(read()["password"], kNewPassword);
    expectNothingSecretIn(kNewPassword);
    EXPECT_NE(keyringItem("password").find("secret = " + kNewPassword), std::string::npos);
}

// `--configure` as a user runs it: it says where the password went, and leaves nothing in the
// data folder that is, or opens, a secret.
TEST_F(Keyring, ConfigureSaysThePasswordWentIntoTheKeyring) {
    ASSERT_TRUE(bus->startKeyring());
    CorvanTest::TempFolder mountRoot{"keyring-mnt"};
    const std::string out =
        run("printf '" + kPassword + "\\n\\n' | CORVANDRIVE_MOUNT_ROOT='" + mountRoot.path() +
            "' ./corvandrive-headless --configure --offline --url http://127.0.0.1:9/ "
            "--account alice 2>&1");
    EXPECT_NE(out.find("The password is kept in the desktop keyring."), std::string::npos) << out;
    db->close();
    ASSERT_TRUE(db->open(Platform::databasePath(), ""));
    expectNothingSecretIn(kPassword);
    EXPECT_EQ(read()["password"], kPassword);
}

TEST_F(Keyring, ConfigureWithoutAKeyringSaysThePasswordIsSealed) {
    CorvanTest::TempFolder mountRoot{"keyring-mnt"};
    const std::string out =
        run("printf '" + kPassword + "\\n\\n' | CORVANDRIVE_MOUNT_ROOT='" + mountRoot.path() +
            "' ./corvandrive-headless --configure --offline --url http://127.0.0.1:9/ "
            "--account alice 2>&1");
    EXPECT_NE(
        out.find("No desktop keyring answered: the password is kept sealed in " + Platform::dataFolder()),
        std::string::npos)
        << out;
    EXPECT_TRUE(keyFileExists());
    EXPECT_EQ(filesHolding(appData.path(), kPassword), std::vector<std::string>());
}

TEST_F(Keyring, WithoutASessionBusThePasswordIsSealedAsBefore) {
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", appData.path().c_str(), 1); // no user bus there either
    store(kPassword);
    EXPECT_EQ(Util::secretPlace(db), Platform::SecretPlace::SealedFile);
    EXPECT_TRUE(keyFileExists());
    EXPECT_EQ(filesHolding(appData.path(), kPassword), std::vector<std::string>());
    EXPECT_EQ(read()["password"], kPassword);
    EXPECT_EQ(read()["sha1password"], sha1Hex(kPassword));
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

} // namespace
