#pragma once
// The user's D-Bus session bus, for the keyring, the tray item and desktop notifications.
//
// Use: sessionBus() gives a new reference (g_object_unref it) or null when no session bus is
// known: the program never starts a bus of its own. The connection does not end the process when
// the bus goes away (GIO's default would). busNameAnswers(name) is true when `name` is owned on
// the bus now or the bus starts it on demand.
// Threads: any.

#include <gio/gio.h>

namespace Corvan {
namespace Platform {

GDBusConnection* sessionBus();
bool busNameAnswers(const char* name);

} // namespace Platform
} // namespace Corvan
