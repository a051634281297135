/*
 * Keeps settings and a schema version in a SQLite file, reached through one connection guarded by
 * a recursive mutex. An FsDB operation takes the lock, checks the connection, runs its SQL through
 * Query and turns an SqlError into a log line and a neutral result. Formatted and Query free their
 * SQLite resources on leaving scope, so a throw leaves no statement behind. Savepoint groups the
 * schema steps and nests when initialize calls setVersion. The other operations do no database
 * work until open has connected, and open runs initialize itself.
 */
#include "config/FsDB.h"

#include "config/Logging.h"

#include <Poco/Logger.h>

#include <sqlite3.h>

#include <cstdint>

namespace Corvan {

// Traces every row change (ids and table names only, never values) at trace level on the root logger.
class SQLLogCallback {
public:
    // SQLite calls this from inside the step that changes the row, so it must not use the
    // connection itself.
    static void onUpdate(void*, int type, const char* database, const char* table, sqlite3_int64 rowid) {
        Poco::Logger& root = Poco::Logger::root();
        if (!root.trace())
            return;
        const char* op = type == SQLITE_INSERT   ? "INSERT row "
                         : type == SQLITE_UPDATE ? "UPDATE row "
                                                 : "DELETE row ";
        root.trace(std::string("SQL:") + op + std::to_string(rowid) + " in table " + (table ? table : "") +
                   " of database " + (database ? database : ""));
    }
};

namespace {

const char* kCreateConfig = "CREATE TABLE CONFIG \t\t\t\t\t\t\t\t\t (KEY TEXT, \t\t\t\t\t\t\t\t\t NAME TEXT, "
                            "\t\t\t\t\t\t\t\t\t VALUE TEXT, \t\t\t\t\t\t\t\t\t PRIMARY KEY(KEY, NAME));";
const char* kCreateVersion = "CREATE TABLE VERSION \t\t\t\t\t\t\t\t\t (VERSIONID INTEGER PRIMARY KEY, "
                             "\t\t\t\t\t\t\t\t\t STATUS TEXT, \t\t\t\t\t\t\t\t\t NOTES TEXT);";
const char* kDeleteVersion = "DELETE FROM VERSION;";
const char* kInsertVersion = "INSERT INTO VERSION (VERSIONID, STATUS, NOTES) VALUES (%d, '%q', '%q');";
// Columns are read by position in getVersion, so the order in kCreateVersion matters: 0 is
// VERSIONID, 1 STATUS, 2 NOTES.
const char* kSelectVersion = "select * from VERSION;";
const char* kRowExists = "select * from CONFIG where KEY='%q' \t\t\t\t\t\t  and NAME='%q';";
const char* kReadValue = "select * from CONFIG where KEY='%q' and NAME='%q';";
const char* kUpdateValue = "update CONFIG set VALUE='%q' \t\t\t\t\t\t  where KEY='%q' and NAME='%q';";
const char* kInsertValue = "insert into CONFIG (KEY, NAME, \t\t\t\t\t\t\t  VALUE) values ('%q', '%q', '%q');";

// A failed statement: SQLite's message. Caught in this file only.
class SqlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void logError(const char* function, const std::string& detail) {
    cbfsLog().error(std::string(function) + " : " + detail);
}

// A statement text made with SQLite's own formatting (%q doubles every single quote), freed
// on leaving scope.
class Formatted {
public:
    // The arguments pass through C varargs, so they must be ints and C strings, never a
    // std::string. SQLite copies the characters before the constructor returns.
    template <typename... Args>
    explicit Formatted(const char* format, Args... args) : text(sqlite3_mprintf(format, args...)) {
        if (!text)
            throw SqlError("out of memory");
    }
    ~Formatted() { sqlite3_free(text); }
    Formatted(const Formatted&) = delete;
    Formatted& operator=(const Formatted&) = delete;
    const char* c_str() const { return text; }

private:
    char* text;
};

// One statement, prepared, stepped row by row and finalised on leaving scope.
class Query {
public:
    Query(sqlite3* db, const char* sql) : connection(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
            // The message is copied before sqlite3_finalize, since later SQLite calls may
            // overwrite it. A throwing constructor gets no destructor call, so the statement is
            // finalised here.
            const std::string why = sqlite3_errmsg(db);
            sqlite3_finalize(statement);
            throw SqlError(why);
        }
    }
    ~Query() { sqlite3_finalize(statement); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    void bind(int index, const std::string& text) {
        // Parameters count from 1, while result columns count from 0. SQLITE_TRANSIENT makes
        // SQLite copy the text, which tableExists needs: its C string becomes a temporary that is
        // gone once bind returns.
        if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK)
            throw SqlError(sqlite3_errmsg(connection));
    }
    // True while a row is there; false at the end.
    bool step() {
        if (!statement)
            return false; // an empty statement (only blanks or a comment)
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw SqlError(sqlite3_errmsg(connection));
    }
    bool isNull(int index) { return sqlite3_column_type(statement, index) == SQLITE_NULL; }
    int intAt(int index, int nullValue) {
        return isNull(index) ? nullValue : sqlite3_column_int(statement, index);
    }
    // The column at `index` of the current row, byte for byte.
    std::string bytesAt(int index) {
        if (isNull(index))
            return std::string();
        const void* data = sqlite3_column_blob(statement, index);
        const int len = sqlite3_column_bytes(statement, index);
        // SQL NULL and a zero-length value both come back as an empty string.
        return data && len > 0 ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(len))
                               : std::string();
    }

private:
    sqlite3* connection;
    sqlite3_stmt* statement = nullptr;
};

void execute(sqlite3* db, const char* sql) {
    Query q(db, sql);
    while (q.step()) {
    }
}

bool tableExists(sqlite3* db, const char* table) {
    // LIKE ignores ASCII case, as SQLite does for table names, so an existing "config" counts as
    // CONFIG. An underscore or percent sign in the name would act as a wildcard.
    Query q(db, "select count(*) from sqlite_master where type='table' and name like ?");
    q.bind(1, table);
    return q.step() && q.intAt(0, 0) > 0;
}

// All-or-nothing for a group of statements; savepoints nest, so callers may already be inside one.
class Savepoint {
public:
    // With no transaction open, the savepoint starts one, and releasing it commits. Nested
    // savepoints share the name fsdb; SQLite resolves it to the newest, so the inner one ends
    // without ending the outer.
    explicit Savepoint(sqlite3* db) : connection(db) { execute(connection, "SAVEPOINT fsdb;"); }
    ~Savepoint() {
        if (released)
            return;
        // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it
        // and, at the outermost level, ends the transaction. Errors are swallowed because the
        // destructor may be running during another exception.
        try {
            execute(connection, "ROLLBACK TO fsdb;");
            execute(connection, "RELEASE fsdb;");
        } catch (...) {
        }
    }
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    void release() {
        execute(connection, "RELEASE fsdb;");
        // Set only after RELEASE worked: if the commit throws, the destructor still rolls back.
        released = true;
    }

private:
    sqlite3* connection;
    bool released = false;
};

} // namespace

SqliteDB::SqliteDB() : logCallback(std::make_unique<SQLLogCallback>()) {}

// Defined where SQLLogCallback is complete, as the unique_ptr needs to delete it. close unhooks
// the callback before that happens.
SqliteDB::~SqliteDB() {
    close();
}

bool SqliteDB::open(const std::string& path, const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(connectionMutex);
    // Comes first, so a refused key or a failed open also leaves the previous connection closed.
    // close and initialize lock again, which the recursive mutex allows.
    close();
    if (!key.empty()) // this build of SQLite has no encryption
        throw DatabaseError("encryption is not available for " + path);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw DatabaseError(why + " (" + path + ")");
    }
    // A statement that meets another connection's lock retries for up to 60000 ms, one minute,
    // before failing; connectionMutex stays held meanwhile, so other threads using this object
    // wait too.
    sqlite3_busy_timeout(db, 60000);
    sqlite3_update_hook(db, &SQLLogCallback::onUpdate, logCallback.get());
    connection = db;
    return initialize();
}

void SqliteDB::close() {
    std::lock_guard<std::recursive_mutex> lock(connectionMutex);
    if (!connection)
        return;
    sqlite3_update_hook(connection, nullptr, nullptr);
    // sqlite3_close refuses while statements are unfinalised, so a Query must not outlive the
    // operation that made it.
    if (sqlite3_close(connection) != SQLITE_OK)
        logError("Corvan::SqliteDB::close", sqlite3_errmsg(connection));
    connection = nullptr;
}

bool SqliteDB::isOpen() const {
    std::lock_guard<std::recursive_mutex> lock(connectionMutex);
    return connection != nullptr;
}

FsDB::~FsDB() {
    close();
}

bool FsDB::initialize() {
    std::lock_guard<std::recursive_mutex> lock(connectionMutex);
    if (!connection) {
        logError("Corvan::FsDB::initialize", "database is not open");
        return false;
    }
    try {
        // Schema and its version row are made together: a half-made schema would leave a VERSION
        // table without a row, which no later start could ever accept.
        Savepoint sp(connection);
        if (!tableExists(connection, "CONFIG"))
            execute(connection, kCreateConfig);
        if (!tableExists(connection, "VERSION")) {
            execute(connection, kCreateVersion);
            // setVersion nests its own savepoint in sp. If it fails, this return leaves sp
            // unreleased and its destructor undoes the new tables as well.
            if (!setVersion(1, "OK", ""))
                return false;
        }
        sp.release();
        // A new file has just received version 1 and yields true; a file that has both tables and
        // a VERSIONID of 2 is left unchanged and yields false.
        return getVersion() == 1;
    } catch (const SqlError& e) {
        logError("Corvan::FsDB::initialize", e.what());
        return false;
    }
}

bool FsDB::setVersion(int id, const std::string& status, const std::string& notes) {
    std::lock_guard<std::recursive_mutex> lock(connectionMutex);
    if (!connection) {
        logError("Corvan::FsDB::setVersion", "database is not open");
        return false;
    }
    try {
        // The delete and the insert succeed or fail together: never a VERSION table left empty.
        Savepoint sp(connection);
        execute(connection, kDeleteVersion);
        execute(connection, Formatted(kInsertVersion, id, status.c_str(), notes.c_str()).c_str());
        sp.release();
        return true;
    } catch (const SqlError& e) {
        logError("Corvan::FsDB::setVersion", e.what());
        return false;
    }
}

int FsDB::getVersion() {
    std::string status, notes;
    return getVersion(status, notes);
}

int FsDB::getVersion(std::string& status, std::string& notes) {
    std::lock_guard<std::recursive_mutex> lock(connectionMutex);
    if (!connection) {
        logError("Corvan::FsDB::getVersion", "database is not open");
        return -1;
    }
    try {
        Query rs(connection, kSelectVersion);
        if (!rs.step())
            return -1;
        int id = rs.intAt(0, -1);
        // The two outputs are written only once a row was read; when the database is closed, the
        // table is empty or the query fails, they keep the caller's values.
        status = rs.bytesAt(1);
        notes = rs.bytesAt(2);
        return id;
    } catch (const SqlError& e) {
        logError("Corvan::FsDB::getVersion", e.what());
        return -1;
    }
}

bool FsDB::configExists(const std::string& key, const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(connectionMutex);
    if (!connection) {
        logError("Corvan::FsDB::configExists", "database is not open");
        return false;
    }
    try {
        Formatted sql(kRowExists, key.c_str(), name.c_str());
        Query rs(connection, sql.c_str());
        return rs.step();
    } catch (const SqlError& e) {
        logError("Corvan::FsDB::configExists", e.what());
        return false;
    }
}

std::string FsDB::getConfigValue(const std::string& key, const std::string& name,
                                 const std::string& defaultValue) {
    std::lock_guard<std::recursive_mutex> lock(connectionMutex);
    if (!connection) {
        logError("Corvan::FsDB::getConfigValue", "database is not open");
        return defaultValue;
    }
    try {
        Formatted sql(kReadValue, key.c_str(), name.c_str());
        Query rs(connection, sql.c_str());
        if (!rs.step())
            return defaultValue;
        // A row with an empty or NULL value gives an empty string, not defaultValue; the default
        // stands for a missing row or a failure.
        return rs.bytesAt(2);
    } catch (const SqlError& e) {
        logError("Corvan::FsDB::getConfigValue", e.what());
        return defaultValue;
    }
}

void FsDB::setConfigValue(const std::string& key, const std::string& name, const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(connectionMutex);
    if (!connection) {
        logError("Corvan::FsDB::setConfigValue", "database is not open");
        return;
    }
    try {
        // The lock keeps other threads on this object from adding the row between check and write.
        // If the check fails and reports false for an existing row, the insert violates the
        // primary key on KEY and NAME and is logged, so the old value stays.
        if (configExists(key, name))
            execute(connection, Formatted(kUpdateValue, value.c_str(), key.c_str(), name.c_str()).c_str());
        else
            execute(connection, Formatted(kInsertValue, key.c_str(), name.c_str(), value.c_str()).c_str());
    } catch (const SqlError& e) {
        logError("Corvan::FsDB::setConfigValue", e.what());
    }
}

} // namespace Corvan
