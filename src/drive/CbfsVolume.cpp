// Volume and folder events: mount state, size, label, serial number, item information,
// listings and the emptiness test that guards folder deletion.

#include "drive/CbfsHandlers.h"
#include "drive/CbfsText.h"

#include "cache/Cache.h"
#include "cache/CorvanFile.h"
#include "config/Logging.h"

#include <Poco/Logger.h>

#include <atomic>
#include <mutex>

namespace Corvan {

namespace {

std::atomic<std::int64_t> maxDownloadSize{10485760};

std::mutex labelMutex; // guards volumeLabel
std::u16string volumeLabel;

void fillInfo(const CorvanFile& record, Kit::ItemInfo& info) {
    info.creationTime = static_cast<Kit::FileTime>(record.getCreationTime());
    info.lastAccessTime = static_cast<Kit::FileTime>(record.getLastAccessTime());
    // A time the user set (touch -d, rsync -a) while it still applies, else the server's.
    info.lastWriteTime = static_cast<Kit::FileTime>(Cache::instance().kept().shownWriteTime(record));
    info.mode = Cache::instance().kept().shownMode(record); // chmod, kept on this computer
    info.endOfFile = record.getSize();
    info.allocationSize = record.getAllocationSize();
    info.fileId = 0;
    // A file's attributes are left as the kit set them.
    if (record.isDirectory())
        info.attributes = Kit::FileAttribute::Directory;
}

} // namespace

std::int64_t cbfsMaxDownloadSize() {
    return maxDownloadSize.load();
}

void setCbfsMaxDownloadSize(std::int64_t bytes) {
    maxDownloadSize.store(bytes);
}

void CbFsMount(Kit::CallbackFileSystem&) {
    Cache::instance().setMounted(true);
}

void CbFsUnmount(Kit::CallbackFileSystem&) {
    logDebug("CbFsUnmount");
    Cache::instance().setMounted(false);
}

void CbFsGetVolumeSize(Kit::CallbackFileSystem&, std::int64_t& totalSectors, std::int64_t& freeSectors) {
    Cache& cache = Cache::instance();
    cache.session().refreshServerStatus();
    const auto total = static_cast<std::int64_t>(cache.session().volumeTotalSectors());
    const auto used = static_cast<std::int64_t>(cache.session().volumeUsedSectors());
    logDebug("CbFsGetVolumeSize Total =" + std::to_string(total) + " Used = " + std::to_string(used) +
             " Free = " + std::to_string(total - used));
    if (total != 0 && used != 0) {
        totalSectors = total;
        freeSectors = total - used;
    } else {
        totalSectors = kFixedVolumeSectors;
        freeSectors = kFixedVolumeSectors;
    }
}

void CbFsGetVolumeLabel(Kit::CallbackFileSystem&, std::u16string& label) {
    const std::u16string text = toUtf16("CorvanDrive (" + Cache::instance().session().serverAddress() + ")");
    {
        std::lock_guard<std::mutex> lock(labelMutex);
        volumeLabel = text;
    }
    label = text; // the kit passes on at most 32 characters
}

void CbFsSetVolumeLabel(Kit::CallbackFileSystem&, const std::u16string& label) {
    std::lock_guard<std::mutex> lock(labelMutex);
    volumeLabel = label;
}

void CbFsGetVolumeId(Kit::CallbackFileSystem&, std::uint32_t& volumeId) {
    logDebug("CbFsGetVolumeId");
    volumeId = kVolumeId;
}

void CbFsGetFileInfo(Kit::CallbackFileSystem&, const std::u16string& path, Kit::ItemInfo& info) {
    CorvanFilePtr record = Cache::instance().listings().lookupRecord(toUtf8(path));
    if (!record) {
        info.exists = false;
        return;
    }
    info.exists = true;
    fillInfo(*record, info);
}

void CbFsGetOpenFileInfo(Kit::CallbackFileSystem&, const Kit::FileHandle& file, Kit::ItemInfo& info) {
    CorvanFilePtr record = recordOfFile(file);
    info.exists = record != nullptr;
    if (record)
        fillInfo(*record, info);
}

void CbFsEnumerateDirectory(Kit::CallbackFileSystem&, const Kit::FileHandle& folder, std::any& context,
                            const std::u16string& mask, bool restart, bool& found, std::u16string& name,
                            Kit::ItemInfo& info) {
    const bool isStar = mask == u"*";
    if (!context.has_value())
        context = std::uint32_t{0};
    std::uint32_t* counter = std::any_cast<std::uint32_t>(&context);
    if (counter == nullptr) {
        // Something else was left in the slot: start this listing afresh.
        context = std::uint32_t{0};
        counter = std::any_cast<std::uint32_t>(&context);
    }
    // A mask other than "*" is one exact name, looked up once, on the call that restarts.
    if (!isStar && !restart) {
        found = false;
        return;
    }
    Cache& cache = Cache::instance();
    const std::string folderPath = toUtf8(folder.fileName());
    // A new listing of the folder asks the server again, unless the listing held was fetched a
    // moment ago and nothing changed the folder here since: `ls` run again and again, or a file
    // manager opening the folder twice, is answered from the records.
    if (restart && isStar && cache.listings().isListingFresh(folderPath))
        restart = false;
    CorvanFilePtr record = cache.listings().enumerateFolder(folderPath, toUtf8(mask), restart, *counter);
    if (isStar && *counter == 0)
        cache.listings().prefetchSubfolders(folderPath); // the subfolders are likely read next
    if (!record) {
        found = false;
        return;
    }
    found = true;
    name = record->getDisplayName();
    fillInfo(*record, info);
    ++*counter;
}

void CbFsCloseEnumeration(Kit::CallbackFileSystem&, const Kit::FileHandle&, std::any& context) {
    context.reset();
}

void CbFsIsDirectoryEmpty(Kit::CallbackFileSystem&, const std::u16string& path, bool& empty) {
    const std::string folder = toUtf8(path);
    // The answer decides whether a folder may be deleted on the server with everything in it,
    // so it comes from a fresh listing: a folder that was never listed on this drive (rmdir
    // straight after a lookup) is not taken for empty.
    Cache& cache = Cache::instance();
    CorvanFilePtr first = cache.listings().enumerateFolder(folder, "*", true, 0);
    empty = !first && cache.listings().isFolderListingEmpty(folder);
    logDebug("CbFsIsDirectoryEmpty : " + folder + " : " + (empty ? "1" : "0"));
}

} // namespace Corvan
