#pragma once
// Autostart: the "CorvanDrive" value of the per-user Run key, which on Linux is the XDG
// autostart entry (RegistryKey, platform/). Its data names this copy's executable with the
// silent switch: "\"<program folder>/CorvanDrive\" -s" - the folder separator is the native
// "/" so that the desktop can run it.
//
// Failure: a key that cannot be opened makes isAutostartEnabled false and setAutostart a
// no-op; nothing is shown to the user.

#include <string>

namespace Corvan {

constexpr const char* kAutostartValueName = "CorvanDrive";

/// The entry's data for a program folder.
std::string autostartCommand(const std::string& programFolder);
/// Whether the value "CorvanDrive" exists, whatever its data.
bool isAutostartEnabled();
/// true writes the entry for the running copy; false deletes the value.
void setAutostart(bool enabled);

} // namespace Corvan
