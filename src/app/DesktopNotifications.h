#pragma once
// Desktop notifications: the shell's notices (uploads done, offline and back online, files the
// server refused and that stay on the drive, the About text) as the desktop's own
// notifications, through org.freedesktop.Notifications on the session bus.
//
// Use: sendDesktopNotification(...) from the GUI thread; false when no notification server
// answers on the session bus (or it refused), and the caller then shows the notice its own way.
// Failure: never throws; a refusal is logged once per kind of error.

#include <string>

namespace Corvan {

bool sendDesktopNotification(const std::string& title, const std::string& text, bool warning, int timeoutMs);

} // namespace Corvan
