#include "config/Settings.h"

#include "config/Logging.h"
#include "config/Version.h"
#include "connector/Sha1.h"
#include "connector/XmlParser.h"
#include "platform/Platform.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <fstream>

namespace Corvan {
namespace Util {

namespace {

const char* kKey = "config";

bool isCredential(const std::string& name) {
    return name == "password" || name == "sha1password" || name == "remoteans";
}

std::string summary(XmlRecordMap& rec) {
    return "URL: [" + rec["url"] + "] PROFILE: [" + rec["profile"] + "] MOUNTPOINT: [" + rec["mountpoint"] +
           "]";
}

// Stores a credential sealed, or not at all: a clear-text credential never reaches the file.
void storeCredential(FsDB& db, const std::string& name, const std::string& plain) {
    std::string sealed;
    if (!Platform::protectData(plain, sealed)) {
        rootLog().error("Corvan::Util::setSettings : unable to protect the value of " + name +
                        ", it was not stored");
        return;
    }
    db.setConfigValue(kKey, name, sealed);
}

} // namespace

XmlRecordList getSettings(std::shared_ptr<FsDB> database) {
    XmlRecord rec = makeRecord();
    static const char* const stored[] = {"url",           "profile",       "password",
                                         "mountpoint",    "remoteans",     "sha1password",
                                         "sha1remoteans", "RMC_CLIENT_ID", "RMC_CLIENT_DISP_NAME"};
    if (!database)
        rootLog().error("Corvan::Util::getSettings : no database");
    for (const char* name : stored) {
        std::string value = database ? database->getConfigValue(kKey, name, "") : std::string();
        (*rec)[name] = isCredential(name) ? Platform::unprotectData(value) : value;
    }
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
    storeCredential(*database, "password", rec["password"]);
    storeCredential(*database, "remoteans", rec["remoteans"]);
    storeCredential(*database, "sha1password", sha1Hex(rec["password"]));
}

XmlRecordList readConfigFile() {
    const std::string path = Platform::configFilePath();
    try {
        if (!Poco::File(path).exists())
            return XmlRecordList();
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw Poco::OpenFileException(path);
        return CorvanXmlParser::parseRecords(in, "config").records;
    } catch (const Poco::Exception& e) {
        rootLog().error("Corvan::Util::readConfigFile : " + e.displayText());
    } catch (const std::exception& e) {
        rootLog().error(std::string("Corvan::Util::readConfigFile : ") + e.what());
    }
    return XmlRecordList();
}

} // namespace Util
} // namespace Corvan
