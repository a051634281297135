#pragma once
// The local SQLite database "corvandrive.db" (tables CONFIG and VERSION), through SQLite's own C
// interface (a wrapper over wxWidgets would pull the GUI toolkit into the headless program).
//
// Use: the cache makes one FsDB, calls open(Platform::databasePath(), "") and shares it by
// shared pointer; the settings store and the drive use configExists/getConfigValue/setConfigValue.
// open() returns false when the schema version is not 1 (a database written by another program);
// the connection stays open then and CONFIG reads and writes still work.
//
// Lock: one recursive mutex per object guards the connection and is held for the whole of every
// operation, so one operation may call another. Sequences of operations are not atomic. Lock
// order: the cache lock may be held when calling in; this lock is never held while calling out.
//
// Failures: open() throws DatabaseError (a std::runtime_error carrying SQLite's message) when
// the file itself cannot be opened. Every other operation catches SQLite's errors, logs them at error level
// on the "corvancbfs" logger and returns its neutral result (false, the default text, nothing, -1). An
// operation on a database that is not open behaves the same way.
//
// Texts are byte strings, stored and read back byte for byte.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

struct sqlite3;

namespace Corvan {

class SQLLogCallback;

// The database file could not be opened; what() is SQLite's message.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The connection and its lock; subclasses provide the schema through initialize().
class SqliteDB {
public:
    SqliteDB();
    virtual ~SqliteDB();
    SqliteDB(const SqliteDB&) = delete;
    SqliteDB& operator=(const SqliteDB&) = delete;

    // Closes a previous connection, opens `path` (created when missing, read-write) with `key`
    // (always empty: no encryption) and returns initialize(). Throws DatabaseError when the file
    // cannot be opened; the object is then closed.
    bool open(const std::string& path, const std::string& key);
    virtual bool initialize() = 0;
    // Closes the connection (also done by the destructor).
    void close();
    bool isOpen() const;

protected:
    mutable std::recursive_mutex connectionMutex; // guards connection; taken by every operation
    sqlite3* connection = nullptr;                // the connection; null until open
    std::unique_ptr<SQLLogCallback> logCallback;
};

class FsDB : public SqliteDB {
public:
    FsDB() = default;
    ~FsDB() override;

    // Creates CONFIG and VERSION (with the row 1, "OK", "") when missing; true when the
    // version is 1.
    bool initialize() override;

    bool configExists(const std::string& key, const std::string& name);
    std::string getConfigValue(const std::string& key, const std::string& name,
                               const std::string& defaultValue);
    // Updates the row when it exists, inserts it otherwise; a failure leaves the old value.
    void setConfigValue(const std::string& key, const std::string& name, const std::string& value);

    // Replaces the VERSION table's contents with one row.
    bool setVersion(int id, const std::string& status, const std::string& notes);
    // VERSIONID of the first VERSION row, or -1 when there is none or the query fails.
    int getVersion();
    int getVersion(std::string& status, std::string& notes);
};

} // namespace Corvan
