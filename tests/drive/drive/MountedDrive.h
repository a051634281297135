#pragma once
// The drive mounted for real against an in-process reference server: the fixture the drive
// tests share. start() gives each test its own server, account (and so cache tree) and mount.

#include "DriveTestEnv.h"

#include "cache/Cache.h"
#include "config/Settings.h"
#include "connector/XmlRecord.h"
#include "devserver/DevServer.h"
#include "drive/CorvanCbfs.h"
#include "kit/CallbackFileSystem.h"
#include "kit/DriveLetters.h"
#include "uploads/UploadQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

// Download requests the server received for `serverPath`, ranged ones or whole ones.
inline std::size_t downloadsOf(const CorvanDev::Server& server, const std::string& serverPath, bool ranged) {
    std::size_t n = 0;
    for (const auto& r : server.journal().forPath("/core/downloadfile"))
        if (r.param("filepath") == serverPath && r.hasHeader("Range") == ranged)
            ++n;
    return n;
}

class MountedDrive : public ::testing::Test {
protected:
    // Starts a server with the standard tree, a fresh account (so each test has its own cache
    // tree) and the drive mounted on it.
    void start(CorvanDev::Scenario scenario = CorvanDev::Scenario(),
               CorvanDev::ServerOptions options = CorvanDev::ServerOptions()) {
        static int accounts = 0;
        const std::string account = "user" + std::to_string(++accounts);
        scenario.accounts = {{account, account + "-password", {}}};
        scenario.mainProfile = account;
        scenario.readOnlyPaths.push_back("/Locked");
        server = std::make_unique<CorvanDev::Server>(scenario, options);
        server->writeFile("Docs/a.txt", "hello drive\n");
        server->writeFile("Docs/sub/deep.txt", "deep inside\n");
        server->writeFile("Locked/ro.txt", "keep me\n");
        server->makeFolder("Media");

        auto record = Corvan::makeRecord();
        (*record)["url"] = server->baseUrl();
        (*record)["profile"] = account;
        (*record)["password"] = account + "-password";
        (*record)["mountpoint"] = "";
        Corvan::Util::setSettings(Corvan::Cache::instance().database(), {record});

        drive = std::make_unique<Corvan::CorvanCbfs>();
        ASSERT_FALSE(drive->needsConfiguration());
        std::string message;
        ASSERT_TRUE(drive->setupServerConnection(message)) << message;
        ASSERT_TRUE(drive->hasExplorerApp());
        ASSERT_TRUE(drive->setupStorage());
        ASSERT_TRUE(drive->addMountPoint());
        ASSERT_TRUE(drive->mountMedia());
        mount = Corvan::Kit::processKit().mountingPointFolder(0);
        ASSERT_TRUE(Corvan::Kit::isMountPoint(mount));
        EXPECT_TRUE(drive->isMounted());
    }

    void TearDown() override {
        Corvan::Cache::instance().listings().setListingFreshness(Corvan::Cache::defaultListingFreshness());
        Corvan::Cache::instance().listings().setListingPrefetch(
            Corvan::FolderListings::defaultPrefetchFolders(), 8);
        if (drive) {
            drive->unMountRemoteCorvan();
            EXPECT_FALSE(drive->isMounted());
        }
        if (!mount.empty()) {
            EXPECT_FALSE(Corvan::Kit::isMountPoint(mount)) << "stale mount left at " << mount;
        }
        drive.reset();
        server.reset();
    }

    std::string at(const std::string& relative) const { return mount + "/" + relative; }

    // Bounded: every file and folder closed so far has been released to the drive (a file is
    // sent at its last release, which the kernel hands over after close() has returned), then
    // the queue reports idle; or the wait gives up and the test fails. A test that holds
    // descriptors open names how many (`stillOpen`).
    void drainUploads(std::size_t stillOpen = 0) {
        ASSERT_TRUE(openItemsFallTo(stillOpen)) << "the drive still holds closed files open";
        ASSERT_TRUE(Corvan::Cache::instance().uploadQueue().waitUntilIdle(std::chrono::seconds(120)))
            << "upload queue did not drain";
    }

    static bool openItemsFallTo(std::size_t count) {
        return eventuallyShows([&] { return Corvan::Kit::processKit().openItemCount() <= count; });
    }

    // A change made on the server shows once the drive's listing of its folder is no longer
    // fresh (a few seconds): `shows` is asked again, for at most 60 s, until it holds.
    template <typename Probe> static bool eventuallyShows(Probe shows) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!shows()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return true;
    }

    std::string serverFile(const std::string& relative) const {
        return server->exists(relative) ? server->readFile(relative) : std::string("<missing>");
    }

    std::unique_ptr<CorvanDev::Server> server;
    std::unique_ptr<Corvan::CorvanCbfs> drive;
    std::string mount;
};
