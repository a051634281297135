#include "config/Settings.h"

#include "config/Logging.h"
#include "config/Version.h"
#include "connector/Sha1.h"
#include "connector/XmlParser.h"
#include "platform/Platform.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace Corvan {
namespace Util {

namespace {

const char* kKey = "config";

bool isCredential(const std::string& name) {
    return name == "password" || name == "sha1password" || name == "remoteans";
}

std::string summary(XmlRecordMap& rec) {
    return "URL: [" + redactUrl(rec["url"]) + "] PROFILE: [" + rec["profile"] + "] MOUNTPOINT: [" +
           rec["mountpoint"] + "]";
}

const char* const kCredentials[] = {"password", "sha1password", "remoteans"};

std::string hostOf(const std::string& url) {
    try {
        const std::string host = Poco::URI(url).getHost();
        if (!host.empty())
            return host;
    } catch (const Poco::Exception&) {
    }
    return url;
}

// What the keyring's manager shows for each secret.
std::string labelFor(const std::string& name, XmlRecordMap& rec) {
    const std::string what = name == "password"       ? "password"
                             : name == "sha1password" ? "password digest"
                                                      : "answer to the secret question";
    return "CorvanDrive " + what + " for " + rec["profile"] + " at " + hostOf(rec["url"]);
}

// Stores a credential in the keyring or sealed, or not at all: a clear-text credential never
// reaches the file. Returns where it went (None when it was not stored).
Platform::SecretPlace storeCredential(FsDB& db, const std::string& name, const std::string& plain,
                                      const std::string& label) {
    std::string stored, problem;
    Platform::SecretPlace place = Platform::SecretPlace::None;
    const bool ok = Platform::storeSecret(name, label, plain, stored, place, problem);
    if (!problem.empty())
        rootLog().warning("Corvan::Util::setSettings : the " + name + ": " + problem);
    if (!ok) {
        rootLog().error("Corvan::Util::setSettings : unable to protect the value of " + name +
                        ", it was not stored");
        return Platform::SecretPlace::None;
    }
    db.setConfigValue(kKey, name, stored);
    return place;
}

// A sealed (or older, plain) credential found while a keyring answers moves into the keyring;
// once none is left sealed, the key file goes too. Nothing moves unless every credential opened:
// a value that cannot be read now is left exactly as it is.
void moveSecretsToKeyring(FsDB& db, XmlRecordMap& rec, const std::map<std::string, std::string>& stored) {
    bool movable = false;
    for (const auto& s : stored)
        if (!s.second.empty() && !Platform::isKeyringReference(s.second))
            movable = true;
    if (!movable || !Platform::keyringAnswers())
        return;
    for (const auto& s : stored) {
        if (Platform::isKeyringReference(s.second))
            continue;
        std::string ref, problem;
        Platform::SecretPlace place = Platform::SecretPlace::None;
        if (!Platform::storeSecret(s.first, labelFor(s.first, rec), rec[s.first], ref, place, problem) ||
            place != Platform::SecretPlace::Keyring) {
            rootLog().warning("Corvan::Util::getSettings : the " + s.first +
                              " stays sealed in the data folder: " + problem);
            return;
        }
        db.setConfigValue(kKey, s.first, ref);
    }
    Poco::File key(Platform::protectionKeyPath());
    if (key.exists() && Platform::removeProtectionKey())
        rootLog().information("Corvan::Util::getSettings : the password moved into the desktop keyring; the "
                              "sealed copy and its key were removed from the data folder");
    else
        rootLog().information("Corvan::Util::getSettings : the password moved into the desktop keyring");
}

} // namespace

Platform::SecretPlace secretPlace(std::shared_ptr<FsDB> database) {
    if (!database)
        return Platform::SecretPlace::None;
    Platform::SecretPlace place = Platform::SecretPlace::None;
    for (const char* name : kCredentials) {
        const std::string value = database->getConfigValue(kKey, name, "");
        if (value.empty())
            continue;
        // One secret outside the keyring is enough to say the data folder holds it.
        if (!Platform::isKeyringReference(value))
            return Platform::SecretPlace::SealedFile;
        place = Platform::SecretPlace::Keyring;
    }
    return place;
}

XmlRecordList getSettings(std::shared_ptr<FsDB> database) {
    XmlRecord rec = makeRecord();
    static const char* const stored[] = {"url",           "profile",       "password",
                                         "mountpoint",    "remoteans",     "sha1password",
                                         "sha1remoteans", "RMC_CLIENT_ID", "RMC_CLIENT_DISP_NAME"};
    if (!database)
        rootLog().error("Corvan::Util::getSettings : no database");
    std::map<std::string, std::string> credentials;
    bool allOpened = true;
    for (const char* name : stored) {
        std::string value = database ? database->getConfigValue(kKey, name, "") : std::string();
        if (!isCredential(name)) {
            (*rec)[name] = value;
            continue;
        }
        credentials[name] = value;
        std::string plain, problem;
        if (!Platform::openSecret(value, plain, problem)) {
            // Left where it is, untouched: the drive cannot log in until it can be read again.
            allOpened = false;
            rootLog().error("Corvan::Util::getSettings : the " + std::string(name) +
                            " cannot be read: " + problem);
        }
        (*rec)[name] = plain;
    }
    if (database && allOpened)
        moveSecretsToKeyring(*database, *rec, credentials);
    (*rec)["RMC_CLIENT_APP_VERSION"] = kClientVersion;
    (*rec)["RMC_CLIENT_OS_TYPE"] = Platform::osDisplayName();
    (*rec)["RMC_CLIENT_OS_VERSION"] = Platform::osVersion();
    (*rec)["friendlyname"] = database ? database->getConfigValue(kKey, "friendlyname", "") : std::string();

    rootLog().information("Corvan::Util::getSettings" + summary(*rec));
    return XmlRecordList{rec};
}

void setSettings(std::shared_ptr<FsDB> database, const XmlRecordList& list) {
    Poco::Logger& log = rootLog();
    if (list.empty() || !list.front() || !database) {
        log.error("Corvan::Util::setSettings : no settings record or no database, nothing stored");
        return;
    }
    XmlRecordMap& rec = *list.front();
    log.information("Corvan::Util::setSettings" + summary(rec));

    for (const char* name : {"friendlyname", "url", "profile", "mountpoint"})
        database->setConfigValue(kKey, name, rec[name]);
    const std::string digest = sha1Hex(rec["password"]);
    Platform::SecretPlace place =
        storeCredential(*database, "password", rec["password"], labelFor("password", rec));
    storeCredential(*database, "remoteans", rec["remoteans"], labelFor("remoteans", rec));
    storeCredential(*database, "sha1password", digest, labelFor("sha1password", rec));
    if (place == Platform::SecretPlace::Keyring && secretPlace(database) == Platform::SecretPlace::Keyring &&
        Poco::File(Platform::protectionKeyPath()).exists())
        Platform::removeProtectionKey(); // nothing sealed is left for it to open
    log.information("Corvan::Util::setSettings : the password is kept in " +
                    Platform::describeSecretPlace(place));
}

XmlRecordList readConfigFile() {
    const std::string path = Platform::configFilePath();
    try {
        if (!Poco::File(path).exists())
            return XmlRecordList();
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw Poco::OpenFileException(path);
        XmlRecordList records = CorvanXmlParser::parseRecords(in, "config").records;
        dropUnusableNumbers(records);
        return records;
    } catch (const Poco::Exception& e) {
        rootLog().error("Corvan::Util::readConfigFile : " + e.displayText());
    } catch (const std::exception& e) {
        rootLog().error(std::string("Corvan::Util::readConfigFile : ") + e.what());
    }
    return XmlRecordList();
}

namespace {

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Where the host part of an http(s) URL starts and ends (before the path, query or fragment).
void authorityOf(const std::string& url, std::size_t& begin, std::size_t& end) {
    const std::size_t scheme = url.find("://");
    begin = scheme == std::string::npos ? 0 : scheme + 3;
    end = url.find_first_of("/?#", begin);
    if (end == std::string::npos)
        end = url.size();
}

// A value as it may appear in a log line: short, one line.
std::string shown(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 40))
        out += isControl(c) ? '?' : static_cast<char>(c);
    return text.size() > 40 ? out + "..." : out;
}

} // namespace

std::string serverUrlProblem(const std::string& url) {
    for (unsigned char c : url)
        if (isControl(c) || c == ' ')
            return kUrlBlankText;
    std::size_t begin = 0, end = 0;
    authorityOf(url, begin, end);
    if (url.find('@', begin) < end)
        return kUrlUserInfoText;
    if (begin == end || url[begin] == ':')
        return kUrlNoHostText;
    // A port that is not a number is most often a password with a "/" in it, typed after a user
    // name: "http://alice:pa/ss@host" would leave "ss@host" in the path.
    std::size_t colon = std::string::npos;
    if (url[begin] == '[') {
        const std::size_t close = url.find(']', begin);
        if (close == std::string::npos || close >= end)
            return kUrlNoHostText;
        colon = close + 1 < end ? close + 1 : std::string::npos;
        if (colon != std::string::npos && url[colon] != ':')
            return kUrlPortText;
    } else {
        colon = url.find(':', begin);
        if (colon >= end)
            colon = std::string::npos;
    }
    if (colon != std::string::npos)
        for (std::size_t i = colon + 1; i < end; ++i)
            if (url[i] < '0' || url[i] > '9')
                return kUrlPortText;
    return std::string();
}

std::string accountProblem(const std::string& account) {
    if (account.find_first_of("/\\") != std::string::npos || account.find("..") != std::string::npos)
        return kAccountCharactersText;
    for (unsigned char c : account)
        if (isControl(c))
            return kAccountCharactersText;
    return std::string();
}

std::string redactUrl(const std::string& url) {
    std::size_t begin = 0, end = 0;
    authorityOf(url, begin, end);
    const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < begin || at >= end)
        return url;
    return url.substr(0, begin) + "***" + url.substr(at);
}

const std::vector<NumberSetting>& numberSettings() {
    static const std::vector<NumberSetting> table = {
        {"maxdownloadsizeinmb", 1, kMaxMiB}, // 0 or less would refuse every download
        {"cachesizelimitmb", 0, kMaxMiB},    // 0: no limit
        {"cachefreespacemb", 0, kMaxMiB},    // 0: no floor
        {"uploadlimitkbps", 0, kMaxMiB},     // 0: no limit
        {"downloadlimitkbps", 0, kMaxMiB},   // 0: no limit
        {"keepconnections", 0, 1},           // 0: a connection of its own for every request
    };
    return table;
}

bool parseNumberSetting(const std::string& key, const std::string& text, std::uint64_t& value) {
    std::uint64_t min = 0, max = UINT64_MAX;
    for (const NumberSetting& n : numberSettings())
        if (key == n.key) {
            min = n.min;
            max = n.max;
        }
    // A sign was always taken; blanks never were.
    const std::size_t first = !text.empty() && text[0] == '+' ? 1 : 0;
    if (first >= text.size())
        return false;
    const std::size_t last = text.size() - 1;
    std::uint64_t n = 0;
    for (std::size_t i = first; i <= last; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (n > (UINT64_MAX - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    if (n < min || n > max)
        return false;
    value = n;
    return true;
}

std::size_t dropUnusableNumbers(XmlRecordList& overrides) {
    if (overrides.empty() || !overrides.front())
        return 0;
    // Every reader of the file reads it afresh: each problem is told once, not at every reading.
    static std::mutex toldMutex;
    static std::set<std::string> told;
    XmlRecordMap& first = *overrides.front();
    std::size_t dropped = 0;
    for (const NumberSetting& n : numberSettings()) {
        auto it = first.find(n.key);
        std::uint64_t value = 0;
        if (it == first.end())
            continue;
        if (parseNumberSetting(n.key, it->second, value)) {
            // Every reader then sees the number the same way ("+3" is 3 for all of them).
            it->second = std::to_string(value);
            continue;
        }
        const std::string line = std::string("Corvan::Util::readConfigFile : ") + n.key + " [" +
                                 shown(it->second) + "] is not a whole number from " + std::to_string(n.min) +
                                 " to " + std::to_string(n.max) + "; the default is used instead";
        first.erase(it);
        ++dropped;
        // Read before the log exists (the TLS set-up reads the file first), a line would be lost:
        // it counts as told only once there is a log to carry it.
        std::lock_guard<std::mutex> lock(toldMutex);
        if (!rootLog().getChannel())
            continue;
        if (told.insert(line).second)
            rootLog().error(line);
    }
    return dropped;
}

} // namespace Util
} // namespace Corvan
