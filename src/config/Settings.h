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
// Credentials (password, sha1password, remoteans) are kept in the desktop keyring when one
// answers (the database then holds only a reference), else sealed with the per-user data
// protection; plain values from older databases are read as they are. Reading settings while a
// keyring answers moves sealed or plain credentials into it and removes the key file once
// nothing sealed needs it. A credential that cannot be read (its keyring does not answer) reads
// as "" with an error line and is left where it is. When a credential can be stored nowhere it is
// not written at all (the old row stays) and an error line says so: a credential is never stored
// in clear. No credential ever reaches the log.
//
// readConfigFile() parses the override file afresh on every call; a missing or malformed file
// gives an empty list (a malformed one logs the parser's error on the "root" logger). A number
// in it that is unparsable or out of range is dropped (dropUnusableNumbers): its reader then
// uses its default.
//
// Thread safety: each database operation is atomic (FsDB's lock); a whole setSettings is not.

#include "config/FsDB.h"
#include "connector/XmlRecord.h"
#include "platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Corvan {

constexpr const char* kUrlUserInfoText =
    "Invalid Device URL specified! The URL must not contain a user name or password (user:password@); "
    "enter the account and the password in their own fields";
constexpr const char* kUrlNoHostText = "Invalid Device URL specified! The URL names no server";
constexpr const char* kUrlPortText =
    "Invalid Device URL specified! The port after the server's name must be a number";
constexpr const char* kUrlBlankText =
    "Invalid Device URL specified! The URL must not contain spaces or control characters";
constexpr const char* kAccountCharactersText =
    "Invalid account name specified, Account name cannot contain \"/\", \"\\\", \"..\" or control "
    "characters";

namespace Util {

XmlRecordList getSettings(std::shared_ptr<FsDB> database);
// `list` should hold at least one record; an empty list is logged and changes nothing.
void setSettings(std::shared_ptr<FsDB> database, const XmlRecordList& list);
// Where the stored credentials are, from the database alone (no keyring is asked): Keyring when
// every stored one is in it, SealedFile when any is sealed or plain, None when none is stored.
Platform::SecretPlace secretPlace(std::shared_ptr<FsDB> database);
XmlRecordList readConfigFile();

// ---- inputs checked where they enter ----------------------------------------------------------
// The settings form (dialog and `--configure`) refuses what could never work or would leak: a
// server address carrying a user name or password (it would be stored, shown and logged in
// clear), an account name that could climb out of the cache folder or split a log line.

/// Why `url` (which already starts with "http://" or "https://") cannot be the server address,
/// or "" when it can: user information ("user:password@"), no host, a port that is not a number,
/// blanks or control characters.
/// The text never repeats the URL, which may hold a password.
std::string serverUrlProblem(const std::string& url);
/// Why `account` cannot be an account name, or "": "/", "\", ".." or control characters.
std::string accountProblem(const std::string& account);
/// `url` with any user information replaced by "***@", for a log line or a status report of a
/// URL stored before the check existed.
std::string redactUrl(const std::string& url);

/// A number of the override file or of the stored settings, and the range it must be in.
struct NumberSetting {
    const char* key;
    std::uint64_t min;
    std::uint64_t max;
};
/// Sizes in MiB go up to 2^30 MiB (1 PiB): far beyond any disk, and their byte counts still fit
/// in 64 bits; rates in KiB/s the same.
constexpr std::uint64_t kMaxMiB = 1ULL << 30;
/// The numeric keys: maxdownloadsizeinmb, cachesizelimitmb, cachefreespacemb, uploadlimitkbps,
/// downloadlimitkbps, keepconnections (0 or 1).
const std::vector<NumberSetting>& numberSettings();
/// True, with `value`, when `text` is a whole decimal number (a "+" before it allowed, no blanks)
/// within the range of `key`; a key not in the table takes any whole number that fits in 64 bits.
bool parseNumberSetting(const std::string& key, const std::string& text, std::uint64_t& value);
/// Writes every usable numeric key of the first record as plain digits, and removes every one
/// whose value is unparsable or out of range, so
/// that its reader uses its default (the override file's word is taken whole or not at all), and
/// logs each one once per process, naming the key and the range. Returns how many were removed.
std::size_t dropUnusableNumbers(XmlRecordList& overrides);

} // namespace Util

using Util::readConfigFile;

} // namespace Corvan
