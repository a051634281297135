// The registry's Run key over XDG autostart: value N <-> $XDG_CONFIG_HOME/autostart/N.desktop.

#include "platform/Platform.h"

#include <Poco/File.h>
#include <Poco/String.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace Corvan {
namespace Platform {

namespace {

const std::string kExecPrefix = "Exec=";

// Reads XDG_CONFIG_HOME and HOME itself and does not look at APPDATA, so the result need not lie
// beside appDataFolder(). "/x/cfg/" gives "/x/cfg/autostart".
std::string autostartFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : "/") + "/.config";
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/autostart";
}

bool isValidName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 200)
        return false;
    // The bytes are compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative and be refused as control characters.
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool isOneLine(const std::string& data) {
    // The length 3 is needed to get the zero byte into the set. A line break in the data would end
    // the Exec line and let the rest be read as further entries.
    return data.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
}

} // namespace

RegistryKey::RegistryKey(const std::string& subKey) {
    // The comparison ignores case. For another key the constructor leaves `usable` false, which
    // each operation checks first.
    if (Poco::icompare(subKey, std::string(kRunKey)) != 0)
        return;
    folder_ = autostartFolder();
    usable = ensureFolder(folder_);
}

std::string RegistryKey::valuePath(const std::string& name) const {
    return folder_ + "/" + name + ".desktop";
}

bool RegistryKey::readValue(const std::string& name, std::string& value, const std::string& defaultValue) {
    // Set before the checks, so the caller has the default on each path that returns false.
    value = defaultValue;
    if (!usable || !isValidName(name))
        return false;
    std::ifstream in(valuePath(name));
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        // The match must be at the start of the line, so "TryExec=" is not taken for "Exec=". The
        // first match wins.
        if (line.rfind(kExecPrefix, 0) == 0) {
            value = line.substr(kExecPrefix.size());
            return true;
        }
    }
    return false;
}

namespace {
// The program an Exec value starts: its first word, or the quoted text when it is quoted.
std::string programOf(const std::string& data) {
    if (!data.empty() && data.front() == '"') {
        const auto end = data.find('"', 1);
        // A quote that is never closed gives "", and writeValue then leaves out TryExec. With a
        // closing quote, "/opt/a b/x" -m gives /opt/a b/x.
        return end == std::string::npos ? std::string() : data.substr(1, end - 1);
    }
    return data.substr(0, data.find(' '));
}
} // namespace

bool RegistryKey::writeValue(const std::string& name, const std::string& data) {
    if (!usable || !isValidName(name) || !isOneLine(data))
        return false;
    const std::string path = valuePath(name);
    // The temporary file is in the same folder, as rename cannot move a file across file systems;
    // the process id keeps two processes from sharing it.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out)
            return false;
        out << "[Desktop Entry]\n"
            << "Type=Application\n"
            << "Name=" << name << "\n"
            << kExecPrefix << data << "\n";
        // With TryExec the session skips the entry once the program is gone (uninstalled),
        // instead of trying to start a missing file at every login.
        const std::string program = programOf(data);
        if (!program.empty() && program.front() == '/')
            out << "TryExec=" << program << "\n";
        out << "X-GNOME-Autostart-enabled=true\n";
        // Buffered text may reach the disk only here, so the stream is tested after closing,
        // before a short file can replace the good one.
        out.close();
        if (!out) {
            std::remove(tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool RegistryKey::deleteValue(const std::string& name) {
    if (!usable || !isValidName(name))
        return false;
    // A value that does not exist makes unlink fail, so it reports false.
    return ::unlink(valuePath(name).c_str()) == 0;
}

} // namespace Platform
} // namespace Corvan
