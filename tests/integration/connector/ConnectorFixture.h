#pragma once
// Shared set-up of the connector's integration tests: a reference server on a free loopback
// port serving its own temporary folder, settings that log in as its main account, and a capture
// of the connector's log lines. Everything is removed when the test ends.

#include "LogCapture.h"
#include "connector/CorvanConnector.h"
#include "connector/Sha1.h"
#include "devserver/DevServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace CorvanTest {

inline const std::string clientId = "8c1f3e2a-5b7d-4e69-9a0b-1d2c3e4f5a6b";

struct Account {
    std::string profile = "alice";
    std::string password = "alice-password";
    std::string remoteAnswer;
};

inline Corvan::XmlRecordList settingsFor(const std::string& url, const Account& account = Account()) {
    Corvan::XmlRecord r = Corvan::makeRecord();
    (*r)["url"] = url;
    (*r)["profile"] = account.profile;
    (*r)["password"] = account.password;
    (*r)["sha1password"] = Corvan::sha1Hex(account.password);
    (*r)["remoteans"] = account.remoteAnswer;
    (*r)["RMC_CLIENT_ID"] = clientId;
    (*r)["RMC_CLIENT_DISP_NAME"] = "build-host";
    (*r)["RMC_CLIENT_APP_VERSION"] = "4.77.0.25919";
    (*r)["RMC_CLIENT_OS_TYPE"] = "LINUX";
    (*r)["RMC_CLIENT_OS_VERSION"] = "Debian-12";
    return {r};
}

class ConnectorTest : public ::testing::Test {
protected:
    std::unique_ptr<CorvanDev::Server> server;
    std::unique_ptr<Corvan::CorvanConnector> connector;
    LogCapture logs;

    void startServer(CorvanDev::Scenario scenario = CorvanDev::Scenario()) {
        server = std::make_unique<CorvanDev::Server>(std::move(scenario));
    }
    Corvan::CorvanConnector& connect(const Account& account = Account()) {
        connector = std::make_unique<Corvan::CorvanConnector>(settingsFor(server->baseUrl(), account), false,
                                                              "Corvan Drive");
        return *connector;
    }
    // Starts a default server and logs in as its main account; the journal starts empty after it.
    Corvan::CorvanConnector& loggedIn(CorvanDev::Scenario scenario = CorvanDev::Scenario()) {
        startServer(std::move(scenario));
        connect();
        EXPECT_TRUE(connector->Authenticate(false));
        journalFor("/core/loginprofile", 1);
        server->journal().clear();
        logs.clear();
        return *connector;
    }

    // The server journals a request once its reply is out, which can be a moment after the
    // client has read that reply; wait (bounded) until `count` entries for `path` are there.
    std::vector<CorvanDev::Request> journalFor(const std::string& path, std::size_t count) const {
        auto entries = server->journal().forPath(path);
        for (int i = 0; i < 400 && entries.size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            entries = server->journal().forPath(path);
        }
        return entries;
    }
    CorvanDev::Request only(const std::string& path) const {
        auto entries = journalFor(path, 1);
        EXPECT_EQ(entries.size(), 1u) << path;
        return entries.empty() ? CorvanDev::Request() : entries.front();
    }
    std::size_t errorCount() const { return logs.errors().size(); }
    std::string firstError() const {
        auto e = logs.errors();
        return e.empty() ? std::string() : e.front();
    }
};

} // namespace CorvanTest
