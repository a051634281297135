#pragma once
// The client's version, in the one place every part of the program takes it from: the settings
// record (RMC_CLIENT_APP_VERSION), the drive's getClientVersion, the About balloon, the start-up
// log line and the update check.

namespace Corvan {

constexpr const char* kClientVersion = "4.77.0.25919";

inline const char* getClientVersionText() {
    return kClientVersion;
}

} // namespace Corvan
