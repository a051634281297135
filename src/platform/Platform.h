#pragma once
// Linux stand-ins for the Windows services CorvanDrive was written against.
//
// Folders: the per-user application-data folder, the program's folder below it
// ("<appdata>/CorvanDrive", holding the override file "config.xml") and its "data" subfolder
// (log, database, key file, instance lock, default cache trees). All paths are native, "/" joined,
// without a trailing "/", and are computed afresh from the environment on every call, so a test
// that points APPDATA somewhere else gets a fresh world without restarting the process.
//
// Data protection: credentials at rest are sealed with AES-256-GCM under a random per-user key
// kept in the data folder (file mode 0600). A sealed value is marked text (see kProtectedMark);
// unprotecting anything unmarked, or anything that fails authentication, yields it unchanged, so
// databases written before protection existed are still read. Where the desktop's keyring
// answers, secrets go there instead and the database keeps only references (see "secrets" below).
//
// Single instance: SingleInstanceLock takes an exclusive flock on a lock file in the user's data
// folder; it is per user (two users each run their own copy) and released by the destructor or
// by the process ending.
//
// Shell "open": shellOpen runs xdg-open on an existing folder or an http/https URL and nothing
// else. The function that does it is replaceable (setShellOpenFunction) so tests observe calls.
//
// Autostart: RegistryKey maps the current user's Run key onto XDG autostart files.
//
// Failures: nothing here throws. Folder helpers return paths even when the folder does not exist
// (ensureFolder creates them); operations that can fail return bool.

#include <cstddef>
#include <functional>
#include <string>

namespace Corvan {
namespace Platform {

// ---- folders --------------------------------------------------------------------------------

// $APPDATA when set and not empty, else $XDG_CONFIG_HOME when set and not empty, else
// $HOME/.config (or the passwd home directory when HOME is unset).
std::string appDataFolder();
// appDataFolder() + "/CorvanDrive": holds the override file.
std::string programDataFolder();
// programDataFolder() + "/data": holds the log, the database and by default the cache trees.
std::string dataFolder();
// The data folder for the application-data folder `appData` (what dataFolder() is for the
// user's own).
std::string dataFolderIn(const std::string& appData);
// programDataFolder() + "/config.xml"
std::string configFilePath();
// dataFolder() + "/corvandrive.log"
std::string logFilePath();
// dataFolder() + "/corvandrive.db"
std::string databasePath();
// The database file in the data folder `dataFolder`.
std::string databaseFileIn(const std::string& dataFolder);
// Creates `path` with all missing parents; true when it exists as a folder afterwards.
bool ensureFolder(const std::string& path);
// ensureFolder, then closes `path` itself to other users (mode 0700; its parents are left as
// they are). The data folder is made this way: it holds the log, the database, the key file and
// the cached copies, none of which another user of the machine may read. True when the folder
// exists and is closed afterwards.
bool ensurePrivateFolder(const std::string& path);

// ---- private files --------------------------------------------------------------------------

// Makes everything the process creates from now on private to the user (umask 077: folders
// 0700, files 0600), whatever the umask it was started with: the log, the database, the key file
// and every cached copy hold the user's data, wherever the cache is moved. Called once, first
// thing at start, before any other thread exists (the umask is process-wide). Programs the
// process starts for the user (shellOpen) get the umask it was started with back.
void usePrivateFileModes();
// The umask the process was started with (the current one before usePrivateFileModes).
unsigned startUmask();
// Removes every group and other permission from `path` and, for a folder, from everything
// below it; symbolic links are neither followed nor changed. Returns how many entries were
// changed; `problem` receives the first entry that could not be changed or read, with the
// reason ("" when none). Nothing is changed when `path` does not exist.
std::size_t closeToOthers(const std::string& path, std::string& problem);

// Folder of the running executable (from /proc/self/exe), without a trailing "/".
std::string getProgramFolder();
// Makes getProgramFolder() the current directory; false (and nothing changed) on failure.
bool enterProgramFolder();

// ---- operating system identity (POCO environment queries) -----------------------------------

std::string osDisplayName(); // e.g. "Linux"
std::string osVersion();     // the kernel release text

// ---- per-user data protection ---------------------------------------------------------------

// Prefix of every protected value; what follows is base64(iv | ciphertext | tag).
constexpr const char* kProtectedMark = "cvdp1:";

// Seals `plain` under the user's key (created on first use). False when no key can be read or
// created, or encryption fails; `sealed` is then untouched. Callers must not fall back to storing
// the plain value.
bool protectData(const std::string& plain, std::string& sealed);
// Opens a value made by protectData. Returns `stored` unchanged when it carries no mark, the key
// is missing or the value fails authentication (a plain value from an older database).
std::string unprotectData(const std::string& stored);
// True when `stored` carries the protection mark (whether or not it can be opened).
bool isProtected(const std::string& stored);
// Path of the key file: dataFolder() + "/protect.key".
std::string protectionKeyPath();
// Overwrites and removes the key file, once no sealed value needs it any more. True when no key
// file is left.
bool removeProtectionKey();

// ---- secrets: the desktop keyring, else a sealed value ---------------------------------------
//
// A secret (the password, its digest, the answer to the secret question) is kept in the
// desktop's keyring (the Secret Service: GNOME Keyring, KWallet, KeePassXC) when one answers on
// the session bus; the database then holds only a reference (kKeyringMark + the secret's name),
// which opens nothing by itself. Without a keyring the secret is sealed (protectData above) and
// the sealed value is what the database holds. A keyring item is found by the data folder it
// belongs to and the secret's name, so two data folders (two accounts, two test worlds) never
// share one.
//
// No session bus means no keyring: the program never starts a bus of its own. Every keyring
// call gives up after kKeyringWaitSeconds (a keyring asking the user to unlock it waits that
// long), and a keyring that fails is reported (false, with the reason) and never retried in a
// loop. Thread safety: every function may be called from any thread.

constexpr const char* kKeyringMark = "cvks1:";
constexpr int kKeyringWaitSeconds = 30;

enum class SecretPlace { None, Keyring, SealedFile };

// True when a Secret Service is on the session bus (running, or started on demand by the bus).
bool keyringAnswers();
// True when `stored` is a keyring reference.
bool isKeyringReference(const std::string& stored);
// Stores `plain` under `name` ("password") with the label the user sees in the keyring's
// manager, in the keyring when one answers, else sealed. `stored` receives what the database
// keeps and `place` where the secret went. False (nothing changed) when neither worked.
bool storeSecret(const std::string& name, const std::string& label, const std::string& plain,
                 std::string& stored, SecretPlace& place, std::string& problem);
// Opens what storeSecret gave (or an older sealed or plain value). False when the secret is in
// a keyring that does not answer or no longer holds it, or is sealed under a key that is gone;
// `problem` then says which. An empty `stored` opens to "".
bool openSecret(const std::string& stored, std::string& plain, std::string& problem);
// "the desktop keyring" / "a sealed file in <data folder>" / "nowhere (none stored)"
std::string describeSecretPlace(SecretPlace place);

// ---- single instance ------------------------------------------------------------------------

// The per-user "another copy is running" lock. Construct (nothing is locked yet), tryLock()
// once at start-up, unlock() on exit; the destructor unlocks as well. The lock file is
// dataFolder() + "/" + name + ".lock", created (with its folder) when missing. Not copyable.
// Failure to create or lock the file makes tryLock() false: the caller treats that like a
// running instance. Thread safety: one owner thread.
class SingleInstanceLock {
public:
    explicit SingleInstanceLock(const std::string& name = "CorvanDrive");
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // Takes the lock without waiting; true when this object now holds it (also when it already did).
    bool tryLock();
    void unlock();
    bool isLocked() const { return lockFd >= 0; }
    const std::string& lockFilePath() const { return lockPath; }

private:
    std::string lockName;
    std::string lockPath;
    int lockFd = -1;
};

// ---- shell "open" verb ----------------------------------------------------------------------

// Receives the (already checked) target: an absolute folder path or an http/https URL.
using ShellOpenFunction = std::function<bool(const std::string& target)>;

// Opens an existing folder (in the file manager) or an http:// or https:// URL (in the browser)
// with xdg-open, without a shell and without waiting for it. Anything else (a file, a missing
// folder, another URL scheme, text with control characters) is refused: false, nothing run.
bool shellOpen(const std::string& target);
// Replaces what shellOpen runs after its checks; an empty function restores xdg-open. Tests use
// this to record calls. Thread-safe.
void setShellOpenFunction(ShellOpenFunction fn);

// ---- autostart (registry Run key) -----------------------------------------------------------

// The Run key of the current user, as Windows names it.
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// An open registry key. Only the current user's Run key is backed on Linux: value N is the
// file $XDG_CONFIG_HOME/autostart/N.desktop (default ~/.config/autostart) whose "Exec=" line holds
// the value's data. Opening creates the autostart folder when missing; when that fails, or the
// key is not the Run key, good() is false and every operation reports failure. Value names must
// be a single file-name component (no "/", not "." or ".."); data must be one line. Writes replace
// the file atomically. Not thread-safe; short-lived objects are the intended use.
class RegistryKey {
public:
    explicit RegistryKey(const std::string& subKey = kRunKey);
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    bool good() const { return usable; }
    // `value` = `defaultValue`, then the value's data when it exists and can be read (true).
    bool readValue(const std::string& name, std::string& value, const std::string& defaultValue);
    // Stores `data` under `name` (the autostart file's Exec= line); true on success.
    bool writeValue(const std::string& name, const std::string& data);
    // Removes the value; true when it existed and is gone.
    bool deleteValue(const std::string& name);
    // The autostart folder this key maps to.
    const std::string& folder() const { return folder_; }

private:
    std::string valuePath(const std::string& name) const;

    bool usable = false;
    std::string folder_;
};

} // namespace Platform
} // namespace Corvan
