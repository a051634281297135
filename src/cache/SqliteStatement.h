#pragma once
// A prepared SQLite statement that finalises itself, for the cache's own tables (the upload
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

} // namespace Corvan
