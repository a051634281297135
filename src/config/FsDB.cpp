#include "config/FsDB.h"

#include "config/Logging.h"

#include <Poco/Logger.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/wxsqlite3.h>

namespace Corvan {

// Traces every row change (ids and table names only, never values) at trace level on the root logger.
class SQLLogCallback : public wxSQLite3Hook {
public:
    void UpdateCallback(wxUpdateType type, const wxString& database, const wxString& table,
                        wxLongLong rowid) override {
        Poco::Logger& root = Poco::Logger::root();
        if (!root.trace())
            return;
        const char* op = type == SQLITE_INSERT   ? "INSERT row "
                         : type == SQLITE_UPDATE ? "UPDATE row "
                                                 : "DELETE row ";
        root.trace(std::string("SQL:") + op + rowid.ToString().ToStdString() + " in table " +
                   std::string(table.ToUTF8().data()) + " of database " +
                   std::string(database.ToUTF8().data()));
    }
};

namespace {

const char* kCreateConfig = "CREATE TABLE CONFIG \t\t\t\t\t\t\t\t\t (KEY TEXT, \t\t\t\t\t\t\t\t\t NAME TEXT, "
                            "\t\t\t\t\t\t\t\t\t VALUE TEXT, \t\t\t\t\t\t\t\t\t PRIMARY KEY(KEY, NAME));";
const char* kCreateVersion = "CREATE TABLE VERSION \t\t\t\t\t\t\t\t\t (VERSIONID INTEGER PRIMARY KEY, "
                             "\t\t\t\t\t\t\t\t\t STATUS TEXT, \t\t\t\t\t\t\t\t\t NOTES TEXT);";
const char* kDeleteVersion = "DELETE FROM VERSION;";
const char* kInsertVersion = "INSERT INTO VERSION (VERSIONID, STATUS, NOTES) VALUES (%d, '%q', '%q');";
const char* kSelectVersion = "select * from VERSION;";
const char* kRowExists = "select * from CONFIG where KEY='%q' \t\t\t\t\t\t  and NAME='%q';";
const char* kReadValue = "select * from CONFIG where KEY='%q' and NAME='%q';";
const char* kUpdateValue = "update CONFIG set VALUE='%q' \t\t\t\t\t\t  where KEY='%q' and NAME='%q';";
const char* kInsertValue = "insert into CONFIG (KEY, NAME, \t\t\t\t\t\t\t  VALUE) values ('%q', '%q', '%q');";

std::string messageOf(const wxSQLite3Exception& e) {
    return std::string(e.GetMessage().ToUTF8().data());
}

void logError(const char* function, const std::string& detail) {
    cbfsLog().error(std::string(function) + " : " + detail);
}

// wxSQLite3 needs wx initialised. Inside the GUI program the application object has done it; a
// process without one (the headless runner, tests) gets a console initialisation that lives
// until static destruction.
void ensureWxInitialised() {
    static std::once_flag once;
    static std::unique_ptr<wxInitializer> initializer;
    std::call_once(once, [] {
        if (!wxTheApp)
            initializer = std::make_unique<wxInitializer>();
    });
}

// The text column at `index` of the current row, byte for byte.
std::string columnBytes(wxSQLite3ResultSet& rs, int index) {
    if (rs.IsNull(index))
        return std::string();
    int len = 0;
    const unsigned char* data = rs.GetBlob(index, len);
    return data && len > 0 ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))
                           : std::string();
}

// All-or-nothing for a group of statements; savepoints nest, so callers may already be inside one.
class Savepoint {
public:
    explicit Savepoint(wxSQLite3Database& db) : m_db(db) { m_db.ExecuteUpdate("SAVEPOINT fsdb;"); }
    ~Savepoint() {
        if (m_released)
            return;
        try {
            m_db.ExecuteUpdate("ROLLBACK TO fsdb;");
            m_db.ExecuteUpdate("RELEASE fsdb;");
        } catch (...) {
        }
    }
    void release() {
        m_db.ExecuteUpdate("RELEASE fsdb;");
        m_released = true;
    }

private:
    wxSQLite3Database& m_db;
    bool m_released = false;
};

} // namespace

SqliteDB::SqliteDB() : m_logCallback(std::make_unique<SQLLogCallback>()) {}

SqliteDB::~SqliteDB() {
    close();
}

bool SqliteDB::open(const std::string& path, const std::string& key) {
    // Before the lock: wx keeps a lock of its own taken by its set-up, which must never be
    // ordered after ours.
    ensureWxInitialised();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    close();
    auto db = std::make_shared<wxSQLite3Database>();
    try {
        if (key.empty())
            db->Open(wxString::FromUTF8(path.c_str()));
        else
            db->Open(wxString::FromUTF8(path.c_str()), wxString::FromUTF8(key.c_str()));
        db->SetBusyTimeout(60000);
    } catch (const wxSQLite3Exception& e) {
        // The wrapper's exception is no std::exception; callers outside this file cannot name it.
        throw DatabaseError(messageOf(e));
    }
    db->SetUpdateHook(m_logCallback.get());
    m_db = db;
    return initialize();
}

void SqliteDB::close() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_db)
        return;
    try {
        m_db->SetUpdateHook(nullptr);
        m_db->Close();
    } catch (const wxSQLite3Exception& e) {
        logError("Corvan::SqliteDB::close", messageOf(e));
    }
    m_db.reset();
}

bool SqliteDB::isOpen() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_db && m_db->IsOpen();
}

FsDB::~FsDB() {
    close();
}

bool FsDB::initialize() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_db) {
        logError("Corvan::FsDB::initialize", "database is not open");
        return false;
    }
    try {
        // Schema and its version row are made together: a half-made schema would leave a VERSION
        // table without a row, which no later start could ever accept.
        Savepoint sp(*m_db);
        if (!m_db->TableExists(wxT("CONFIG")))
            m_db->ExecuteUpdate(kCreateConfig);
        if (!m_db->TableExists(wxT("VERSION"))) {
            m_db->ExecuteUpdate(kCreateVersion);
            if (!setVersion(1, "OK", ""))
                return false;
        }
        sp.release();
        return getVersion() == 1;
    } catch (const wxSQLite3Exception& e) {
        logError("Corvan::FsDB::initialize", messageOf(e));
        return false;
    }
}

bool FsDB::setVersion(int id, const std::string& status, const std::string& notes) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_db) {
        logError("Corvan::FsDB::setVersion", "database is not open");
        return false;
    }
    try {
        // The delete and the insert succeed or fail together: never a VERSION table left empty.
        Savepoint sp(*m_db);
        m_db->ExecuteUpdate(kDeleteVersion);
        wxSQLite3StatementBuffer sql;
        m_db->ExecuteUpdate(sql.Format(kInsertVersion, id, status.c_str(), notes.c_str()));
        sp.release();
        return true;
    } catch (const wxSQLite3Exception& e) {
        logError("Corvan::FsDB::setVersion", messageOf(e));
        return false;
    }
}

int FsDB::getVersion() {
    std::string status, notes;
    return getVersion(status, notes);
}

int FsDB::getVersion(std::string& status, std::string& notes) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_db) {
        logError("Corvan::FsDB::getVersion", "database is not open");
        return -1;
    }
    try {
        wxSQLite3ResultSet rs = m_db->ExecuteQuery(kSelectVersion);
        if (rs.Eof())
            return -1;
        int id = rs.GetInt(0, -1);
        status = columnBytes(rs, 1);
        notes = columnBytes(rs, 2);
        return id;
    } catch (const wxSQLite3Exception& e) {
        logError("Corvan::FsDB::getVersion", messageOf(e));
        return -1;
    }
}

bool FsDB::configExists(const std::string& key, const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_db) {
        logError("Corvan::FsDB::configExists", "database is not open");
        return false;
    }
    try {
        wxSQLite3StatementBuffer sql;
        wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql.Format(kRowExists, key.c_str(), name.c_str()));
        return !rs.Eof();
    } catch (const wxSQLite3Exception& e) {
        logError("Corvan::FsDB::configExists", messageOf(e));
        return false;
    }
}

std::string FsDB::getConfigValue(const std::string& key, const std::string& name,
                                 const std::string& defaultValue) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_db) {
        logError("Corvan::FsDB::getConfigValue", "database is not open");
        return defaultValue;
    }
    try {
        wxSQLite3StatementBuffer sql;
        wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql.Format(kReadValue, key.c_str(), name.c_str()));
        if (rs.Eof())
            return defaultValue;
        return columnBytes(rs, 2);
    } catch (const wxSQLite3Exception& e) {
        logError("Corvan::FsDB::getConfigValue", messageOf(e));
        return defaultValue;
    }
}

void FsDB::setConfigValue(const std::string& key, const std::string& name, const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_db) {
        logError("Corvan::FsDB::setConfigValue", "database is not open");
        return;
    }
    try {
        wxSQLite3StatementBuffer sql;
        if (configExists(key, name))
            m_db->ExecuteUpdate(sql.Format(kUpdateValue, value.c_str(), key.c_str(), name.c_str()));
        else
            m_db->ExecuteUpdate(sql.Format(kInsertValue, key.c_str(), name.c_str(), value.c_str()));
    } catch (const wxSQLite3Exception& e) {
        logError("Corvan::FsDB::setConfigValue", messageOf(e));
    }
}

} // namespace Corvan
