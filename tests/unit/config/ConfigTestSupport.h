#pragma once
// Shared helpers of the settings, log and database tests: a private data folder with the log
// set up in it, and raw access to the database file the way another program would see it.

#include "../platform/TempAppData.h"
#include "config/Logging.h"
#include "platform/Platform.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace CorvanTest {

// A private APPDATA with the program's log set up in it; the log is closed before the folder goes.
class LoggedAppData {
public:
    explicit LoggedAppData(const Corvan::XmlRecordList& overrides = {}) { Corvan::setupLogging(overrides); }
    ~LoggedAppData() { Corvan::shutdownLogging(); }
    std::string log() const { return readFile(Corvan::Platform::logFilePath()); }
    const TempAppData& folder() const { return m_env; }

private:
    TempAppData m_env;
};

// Raw SQLite access to a database file, independent of the code under test.
class RawDb {
public:
    explicit RawDb(const std::string& path) {
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
    }
    ~RawDb() { sqlite3_close(m_db); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(msg + " in " + sql);
        }
    }
    // First column of the first row as text, or "<none>" when there is no row.
    std::string scalar(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(m_db));
        std::string out = "<none>";
        if (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            out = t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, 0)) : "<null>";
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* m_db = nullptr;
};

} // namespace CorvanTest
