#pragma once
// The settings store: the account settings and client identity (CONFIG rows of the database) and
// the optional, read-only override file "config.xml" in the program's data folder.
//
// Use: Util::getSettings(db) returns one record with exactly these keys: url, profile, password,
// mountpoint, remoteans, sha1password, sha1remoteans, RMC_CLIENT_ID, RMC_CLIENT_DISP_NAME,
// RMC_CLIENT_APP_VERSION, RMC_CLIENT_OS_TYPE, RMC_CLIENT_OS_VERSION, friendlyname. Missing rows
// read as "". Util::setSettings(db, list) stores the first record's friendlyname, url, profile,
// mountpoint, password, remoteans and the SHA-1 digest of the password as sha1password.
//
// Credentials (password, sha1password, remoteans) are stored sealed with the per-user data
// protection and unsealed on reading; plain values from older databases are read as they are.
// When a credential cannot be sealed it is not written at all (the old row stays) and an error
// line says so: a credential is never stored in clear. No credential ever reaches the log.
//
// readConfigFile() parses the override file afresh on every call; a missing or malformed file
// gives an empty list (a malformed one logs the parser's error on the "root" logger).
//
// Thread safety: each database operation is atomic (FsDB's lock); a whole setSettings is not.

#include "config/FsDB.h"
#include "connector/XmlRecord.h"

#include <memory>

namespace Corvan {
namespace Util {

XmlRecordList getSettings(std::shared_ptr<FsDB> database);
// `list` should hold at least one record; an empty list is logged and changes nothing.
void setSettings(std::shared_ptr<FsDB> database, const XmlRecordList& list);
XmlRecordList readConfigFile();

} // namespace Util

using Util::readConfigFile;

} // namespace Corvan
