/*
 * Reads, writes or deletes one named value under Platform::kRunKey. Each call opens the key again,
 * so no state is kept between calls.
 */
#include "app/Autostart.h"

#include "platform/Platform.h"

namespace Corvan {

namespace {
// What readValue leaves when the value does not exist.
constexpr const char* kNoResult = "__no_result_found";
} // namespace

// The quotes keep a folder name with spaces together as one program path.
std::string autostartCommand(const std::string& programFolder) {
    return "\"" + programFolder + "/CorvanDrive\" -s";
}

bool isAutostartEnabled() {
    Platform::RegistryKey key(Platform::kRunKey);
    if (!key.good())
        return false;
    std::string data;
    // The marker tells a missing value from one with empty data, which still counts as enabled.
    key.readValue(kAutostartValueName, data, kNoResult);
    return data != kNoResult;
}

void setAutostart(bool enabled) {
    Platform::RegistryKey key(Platform::kRunKey);
    if (!key.good())
        return;
    if (enabled)
        key.writeValue(kAutostartValueName, autostartCommand(Platform::getProgramFolder()));
    else
        key.deleteValue(kAutostartValueName);
}

} // namespace Corvan
