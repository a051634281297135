// The drive object's update check: fetch the update document and compare its version with ours.

#include "drive/CorvanCbfs.h"

#include "config/VersionCompare.h"
#include "connector/CorvanConnector.h"

namespace Corvan {

bool CorvanCbfs::checkForUpdate(std::string& downloadUrl) {
    XmlRecordList info;
    if (!CorvanConnector::fetchUpdateInfo(updateServer() + kUpdateDocumentPath, info) || info.empty() ||
        !info.front())
        return false;
    XmlRecordMap& first = *info.front();
    downloadUrl = first["win32url"];
    return isNewerVersion(kClientVersion, first["version"], true);
}

} // namespace Corvan
