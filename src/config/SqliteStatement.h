#pragma once
// A prepared SQLite statement that finalises itself, for the program's own tables (the upload
// journal, the kept times). `stmt` is null when the statement could not be prepared (or `db` is
// null); callers check it before stepping.

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace Corvan {

struct SqliteStatement {
    sqlite3_stmt* stmt = nullptr;
    SqliteStatement(sqlite3* db, const char* sql) {
        if (db && sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            stmt = nullptr;
    }
    ~SqliteStatement() { sqlite3_finalize(stmt); }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    void bind(int i, const std::string& v) {
        sqlite3_bind_text(stmt, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt, i, v); }
};

/// Opens (creating it if needed) the database `file` for use from several threads, with a busy
/// timeout of 10 s, applies `pragmas` (where the file system allows them) and runs `createTable`.
/// Null, with the reason in `why`, when the file cannot be opened or the table made.
inline sqlite3* openSqliteTable(const std::string& file, const char* pragmas, const char* createTable,
                                std::string& why) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        why = "cannot open " + file + " : " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr);
    char* err = nullptr;
    if (sqlite3_exec(db, createTable, nullptr, nullptr, &err) != SQLITE_OK) {
        why = std::string("table unusable: ") + (err ? err : "?");
        sqlite3_free(err);
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

} // namespace Corvan
