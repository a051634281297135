// Secrets in the desktop keyring (the Secret Service, through libsecret), else sealed.
//
// What the database holds for a secret is one of: "" (none), kKeyringMark + name (the secret is
// the keyring item of this data folder and name), kProtectedMark + ... (sealed under the key
// file), or, from databases older than sealing, the plain value.
//
// The keyring is asked only when a session bus is known ($DBUS_SESSION_BUS_ADDRESS, or the
// user bus socket in $XDG_RUNTIME_DIR): GIO would otherwise try to start a bus of its own. Every
// call carries a cancellable that a watchdog cancels after kKeyringWaitSeconds, so a keyring that
// hangs, or waits for an unlock prompt nobody answers, delays the program but never stops it.

#include "platform/Platform.h"
#include "platform/SessionBus.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace Corvan {
namespace Platform {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"org.corvan.CorvanDrive.Secret",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// A cancellable that cancels itself after `seconds` unless the call ended first.
class Deadline {
public:
    explicit Deadline(int seconds) : c(g_cancellable_new()) {
        watchdog = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return done; }))
                g_cancellable_cancel(c);
        });
    }
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(m);
            done = true;
        }
        cv.notify_all();
        watchdog.join();
        g_object_unref(c);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* get() const { return c; }

private:
    GCancellable* c;
    std::mutex m; // guards done
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog;
};

struct ErrorHolder {
    GError* e = nullptr;
    ~ErrorHolder() {
        if (e)
            g_error_free(e);
    }
    std::string text() const { return e && e->message ? e->message : "no answer"; }
};

bool sessionBusKnown() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    struct stat st;
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Calls a method of the bus itself that answers one boolean or a list of names.
bool busKnowsName(GDBusConnection* bus, const char* method, const char* name) {
    ErrorHolder err;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        std::string(method) == "NameHasOwner" ? g_variant_new("(s)", name) : nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err.e);
    if (!reply)
        return false;
    bool found = false;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        found = owned;
    } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) {
        GVariantIter* it = nullptr;
        const gchar* n = nullptr;
        g_variant_get(reply, "(as)", &it);
        while (!found && g_variant_iter_loop(it, "&s", &n))
            found = std::string(n) == name;
        g_variant_iter_free(it);
    }
    g_variant_unref(reply);
    return found;
}

// Runs a keyring call under a deadline; a failure is tried once more on a fresh connection to
// the Secret Service: libsecret keeps its first one, which is useless once the keyring daemon
// restarted (a desktop session's keyring may be restarted under a running program).
bool retryOnce(const std::function<bool(GCancellable*, GError**)>& call, ErrorHolder& err) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (err.e) {
            g_error_free(err.e);
            err.e = nullptr;
        }
        Deadline deadline(kKeyringWaitSeconds);
        if (call(deadline.get(), &err.e))
            return true;
        if (g_cancellable_is_cancelled(deadline.get()))
            return false; // it hung: asking again would only wait as long once more
        secret_service_disconnect();
    }
    return false;
}

std::string nameOf(const std::string& reference) {
    return reference.substr(std::char_traits<char>::length(kKeyringMark));
}

} // namespace

GDBusConnection* sessionBus() {
    if (!sessionBusKnown())
        return nullptr;
    ErrorHolder err;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
    if (!bus)
        return nullptr;
    // A session bus that goes away must not take the program (and its mounted drive) with it,
    // which is what GIO does by default.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    if (g_dbus_connection_is_closed(bus)) {
        g_object_unref(bus);
        return nullptr;
    }
    return bus;
}

bool busNameAnswers(const char* name) {
    GDBusConnection* bus = sessionBus();
    if (!bus)
        return false;
    bool answers = busKnowsName(bus, "NameHasOwner", name) || busKnowsName(bus, "ListActivatableNames", name);
    g_object_unref(bus);
    return answers;
}

bool keyringAnswers() {
    return busNameAnswers("org.freedesktop.secrets");
}

bool isKeyringReference(const std::string& stored) {
    return stored.rfind(kKeyringMark, 0) == 0;
}

bool storeSecret(const std::string& name, const std::string& label, const std::string& plain,
                 std::string& stored, SecretPlace& place, std::string& problem) {
    problem.clear();
    if (keyringAnswers()) {
        const std::string folder = dataFolder();
        ErrorHolder err;
        const bool ok = retryOnce(
            [&](GCancellable* c, GError** e) {
                return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                  plain.c_str(), c, e, "folder", folder.c_str(), "name",
                                                  name.c_str(), nullptr) == TRUE;
            },
            err);
        if (ok) {
            stored = kKeyringMark + name;
            place = SecretPlace::Keyring;
            return true;
        }
        problem = "the desktop keyring refused it (" + err.text() + "), so it is sealed in the data folder";
    }
    std::string sealed;
    if (!protectData(plain, sealed)) {
        problem += problem.empty() ? "" : "; ";
        problem += "it could not be sealed either";
        return false;
    }
    stored = sealed;
    place = SecretPlace::SealedFile;
    return true;
}

bool openSecret(const std::string& stored, std::string& plain, std::string& problem) {
    problem.clear();
    if (!isKeyringReference(stored)) {
        plain = unprotectData(stored);
        if (isProtected(stored) && plain == stored) {
            plain.clear();
            problem = "it is sealed under a key that is missing or does not open it";
            return false;
        }
        return true;
    }
    plain.clear();
    if (!keyringAnswers()) {
        problem = "it is kept in the desktop keyring, and no keyring answers on the session bus";
        return false;
    }
    const std::string folder = dataFolder();
    ErrorHolder err;
    gchar* found = nullptr;
    retryOnce(
        [&](GCancellable* c, GError** e) {
            found = secret_password_lookup_sync(schema(), c, e, "folder", folder.c_str(), "name",
                                                nameOf(stored).c_str(), nullptr);
            return found != nullptr || *e == nullptr; // not found is an answer too
        },
        err);
    if (!found) {
        problem = err.e ? "the desktop keyring did not give it (" + err.text() + ")"
                        : "the desktop keyring no longer holds it";
        return false;
    }
    plain = found;
    secret_password_free(found);
    return true;
}

std::string describeSecretPlace(SecretPlace place) {
    switch (place) {
    case SecretPlace::Keyring:
        return "the desktop keyring";
    case SecretPlace::SealedFile:
        return "a sealed file in " + dataFolder() + " (no desktop keyring answered)";
    case SecretPlace::None:
        break;
    }
    return "nowhere (none stored)";
}

} // namespace Platform
} // namespace Corvan
