#pragma once
// What both programs check once at start, as soon as the log exists (the drive object's
// constructor sets it up), so that a problem found here reaches the log.
//
// closeDataToOthers: the program's folder (override file, log, database, key file, the cache in
// its default place) and a cache moved with <cachelocation> hold the user's files; anything in
// them that an earlier version or another umask left open to other users is closed (0700
// folders, 0600 files), with one log line saying how many entries changed. New files are
// private already (Platform::usePrivateFileModes).
//
// caFileProblem: the override file's <cafile> must exist, be readable and hold PEM certificates;
// otherwise the connection to the server will fail later with a certificate error whose cause
// would be far from the setting.
//
// Failure: nothing throws; problems are logged and returned as text for the caller to show.

#include <string>

namespace Corvan {

/// Closes the program's folder and, when the override file moves the cache, the account
/// `profile`'s folder there. Returns "" or the first entry that could not be closed.
std::string closeDataToOthers(const std::string& profile);

/// "" when no CA file is configured or it is usable; otherwise what is wrong (logged as well).
std::string caFileProblem();

} // namespace Corvan
