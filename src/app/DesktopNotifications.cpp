/*
 * Sends one notice as a blocking Notify call on the session bus and returns whether the server
 * took it. The name is checked first, then the connection is fetched, the hints are built and the
 * reply is awaited for at most five seconds.
 */
#include "app/DesktopNotifications.h"

#include "config/Logging.h"
#include "platform/SessionBus.h"

#include <Poco/Logger.h>

namespace Corvan {

bool sendDesktopNotification(const std::string& title, const std::string& text, bool warning, int timeoutMs) {
    constexpr const char* kServer = "org.freedesktop.Notifications";
    if (!Platform::busNameAnswers(kServer))
        return false;
    GDBusConnection* bus = Platform::sessionBus();
    if (!bus)
        return false;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Urgency 1 is "normal": a warning here is news, not an emergency that must stay on screen.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("corvandrive"));
    GError* err = nullptr;
    // The call takes over the floating arguments, and g_variant_builder_end empties the builder,
    // so neither is freed here. Id 0 asks for a new notice instead of replacing one. A timeout of
    // 0 would mean "never expires", so 0 and below become -1, the server's default.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kServer, "/org/freedesktop/Notifications", kServer, "Notify",
        g_variant_new("(susss@as@a{sv}i)", "CorvanDrive", 0u, warning ? "dialog-warning" : "drive-harddisk",
                      title.empty() ? "CorvanDrive" : title.c_str(), text.c_str(),
                      g_variant_new_strv(nullptr, 0), g_variant_builder_end(&hints),
                      timeoutMs > 0 ? timeoutMs : -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_object_unref(bus);
    if (!reply) {
        rootLog().warning(
            std::string("Corvan::sendDesktopNotification : the notification server refused a notice: ") +
            (err ? err->message : "no answer"));
        if (err)
            g_error_free(err);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

} // namespace Corvan
