#pragma once
// Version comparison for the update check and the minimum-server-version gate.
//
// Versions are four dot-separated decimal numbers ("4.77.0.25919"). Pieces are trimmed and
// read by their leading digits (none gives 0; absurdly long numbers saturate instead of
// wrapping). Any text that does not give exactly four numbers never compares as newer.
// Pure function; never throws.

#include <string>

namespace Corvan {

/// With newerWanted true: whether candidate is strictly newer than current. With newerWanted
/// false the roles swap (whether candidate is strictly older). Equal texts, an empty current,
/// and malformed versions give false.
bool isNewerVersion(const std::string& current, const std::string& candidate, bool newerWanted);

/// The oldest server version the client refuses: a server must report something newer.
constexpr const char* kMinimumServerVersion = "2.32.0.0";

} // namespace Corvan
