// CorvanFile: the record of one drive item and the stream on its local copy (see CorvanFile.h).

#include "drive/CorvanFile.h"

#include "platform/TextConvert.h"

#include "cache/Cache.h"
#include "cache/CopyDownload.h"
#include "connector/CorvanConnector.h"
#include "drive/CbfsActivity.h"

#include <Poco/Logger.h>

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace Corvan {

namespace {

using Text::toUtf16;
using Text::toUtf8;

const char16_t* require(const char16_t* p, const char* name) {
    if (!p)
        throw std::logic_error(std::string("corvancbfs_RemoteFile: assertion failed: ") + name);
    return p;
}

void requireSet(bool set, const char* name) {
    if (!set)
        throw std::logic_error(std::string("corvancbfs_RemoteFile: assertion failed: ") + name);
}

} // namespace

CorvanFile::CorvanFile(const char16_t* Name, const char16_t* NameWithPath, const char16_t* DisplayName,
                       const char16_t* DisplayNameWithPath)
    : CorvanFile(std::u16string(require(Name, "Name")), std::u16string(require(NameWithPath, "NameWithPath")),
                 std::u16string(require(DisplayName, "DisplayName")),
                 std::u16string(require(DisplayNameWithPath, "DisplayNameWithPath"))) {}

CorvanFile::CorvanFile(const std::u16string& Name, const std::u16string& NameWithPath,
                       const std::u16string& DisplayName, const std::u16string& DisplayNameWithPath)
    : mName8(toUtf8(Name)), mNameWithPath8(toUtf8(NameWithPath)), mDisplayName8(toUtf8(DisplayName)),
      mDisplayNameWithPath8(toUtf8(DisplayNameWithPath)), nameSet(true), displayNameSet(true),
      displayPathSet(true) {}

std::shared_ptr<CorvanFile> CorvanFile::fromUtf8(const std::string& name, const std::string& nameWithPath,
                                                 const std::string& displayName,
                                                 const std::string& displayNameWithPath) {
    auto r =
        std::make_shared<CorvanFile>(std::u16string(), std::u16string(), std::u16string(), std::u16string());
    // Keep the server's bytes exactly: lookups and requests use the UTF-8 forms.
    r->mName8 = name;
    r->mNameWithPath8 = nameWithPath;
    r->mDisplayName8 = displayName;
    r->mDisplayNameWithPath8 = displayNameWithPath;
    return r;
}

CorvanFile::~CorvanFile() {
    try {
        if ((modified || isNew) && !noUpload)
            queueUpload();
        closeStream();
    } catch (...) {
        // A destructor must not throw; the journal already holds the "writing" mark.
    }
}

Cache& CorvanFile::cache() const {
    return mCache ? *mCache : Cache::instance();
}

std::u16string CorvanFile::getName() const {
    requireSet(nameSet, "mName");
    return toUtf16(mName8);
}
std::u16string CorvanFile::getNameWithPath() const {
    return toUtf16(mNameWithPath8);
}
const std::string& CorvanFile::getNameUtf8() const {
    requireSet(nameSet, "mName");
    return mName8;
}
std::u16string CorvanFile::getDisplayName() const {
    requireSet(displayNameSet, "mDisplayName");
    return toUtf16(mDisplayName8);
}
const std::string& CorvanFile::getDisplayNameUtf8() const {
    requireSet(displayNameSet, "mDisplayName");
    return mDisplayName8;
}
std::u16string CorvanFile::getDisplayNameWithPath() const {
    requireSet(displayPathSet, "mDisplayNameWithPath");
    return toUtf16(mDisplayNameWithPath8);
}
const std::string& CorvanFile::getDisplayNameWithPathUtf8() const {
    requireSet(displayPathSet, "mDisplayNameWithPath");
    return mDisplayNameWithPath8;
}
std::u16string CorvanFile::getRemoteFolderPath() const {
    requireSet(remoteFolderSet, "mRemoteFolderPath");
    return toUtf16(mRemoteFolderPath8);
}
const std::string& CorvanFile::getRemoteFolderPathUtf8() const {
    // The cache asks whether a record has a server folder at all; "" answers that.
    return mRemoteFolderPath8;
}

void CorvanFile::setName(const std::u16string& v) {
    mName8 = toUtf8(v);
    nameSet = true;
}
void CorvanFile::setNameWithPath(const std::u16string& v) {
    mNameWithPath8 = toUtf8(v);
}
void CorvanFile::setRemoteFolderPath(const std::u16string& v) {
    mRemoteFolderPath8 = toUtf8(v);
    remoteFolderSet = true;
}
void CorvanFile::setNameUtf8(const std::string& v) {
    mName8 = v;
    nameSet = true;
}
void CorvanFile::setNameWithPathUtf8(const std::string& v) {
    mNameWithPath8 = v;
}
void CorvanFile::setRemoteFolderPathUtf8(const std::string& v) {
    mRemoteFolderPath8 = v;
    remoteFolderSet = true;
}

bool CorvanFile::isModified() const {
    // No mutex: the cache asks while holding its lock, and a record's mutex is never taken after it.
    return modified;
}

std::string CorvanFile::getLocalPath() const {
    std::lock_guard<std::recursive_mutex> lock(recordMutex);
    return localPath;
}

bool CorvanFile::isOpen() const {
    std::lock_guard<std::recursive_mutex> lock(recordMutex);
    return iv_pFileStrm != nullptr;
}

std::unique_lock<std::recursive_mutex> CorvanFile::tryLock() {
    return std::unique_lock<std::recursive_mutex>(recordMutex, std::try_to_lock);
}

void CorvanFile::closeStream() {
    if (iv_pFileStrm) {
        iv_pFileStrm->close();
        iv_pFileStrm.reset();
        cache().releaseCopy(openedPath);
        openedPath.clear();
    }
    incoming.reset(); // the download goes on and completes the copy for the next open
    localFileOpen = false;
}

void CorvanFile::queueUpload() {
    if (localPath.empty())
        localPath = cache().localCopyPath(mDisplayNameWithPath8);
    cache().uploadQueue().addUploadRequest(mRemoteFolderPath8, localPath);
    modified = false;
    isNew = false;
}

void CorvanFile::markModified() {
    if (!modified && !noUpload && !localPath.empty())
        cache().noteLocalWrite(mRemoteFolderPath8, localPath);
    modified = true;
}

void CorvanFile::openLocalStream() {
    std::lock_guard<std::recursive_mutex> lock(recordMutex);
    if (iv_pFileStrm)
        return;
    std::error_code ec;
    // Twice: a newer version from the server may replace the copy between its download and
    // its opening.
    std::unique_ptr<std::fstream> stream;
    for (int attempt = 0; attempt < 2 && !stream; ++attempt) {
        // Also after a failed download: the copy is absent, so the next open tries again.
        if (localPath.empty() || !fs::exists(localPath, ec))
            cache().cacheFile(mName8, mNameWithPath8, mDisplayNameWithPath8, localPath, false);
        if (localPath.empty() || !fs::exists(localPath, ec))
            break; // the download failed: reported now, not hidden by a second one
        stream = cache().openCopy(localPath);
    }
    if (!stream)
        throw std::runtime_error("Corvan::CorvanFile::openLocalStream : cannot open local copy [" +
                                 localPath + "] of " + mDisplayNameWithPath8);
    localFileOpen = true;
    openedPath = localPath;
    iv_pFileStrm = std::move(stream);
}

void CorvanFile::openForReading() {
    std::lock_guard<std::recursive_mutex> lock(recordMutex);
    if (iv_pFileStrm)
        return;
    if (incoming) {
        if (!incoming->ended())
            return;
        // Complete: its copy is found below (and checked like any other). Failed: tried again
        // below, from the bytes it left.
        incoming.reset();
    }
    std::error_code ec;
    // Nobody reads this copy now: one of a version the server has since replaced goes, and the
    // current one is fetched below.
    if (!modified && !isNew && !cache().cacheDirectory().empty()) {
        const std::string copy = localPath.empty() ? cache().localCopyPath(mDisplayNameWithPath8) : localPath;
        if (fs::exists(copy, ec) && cache().dropOutdatedCopy(*this, copy))
            localPath.clear();
    }
    // A small file arrives in moments: fetched here, it is in place when the open returns.
    if (size < kStreamFrom || (!localPath.empty() && fs::exists(localPath, ec))) {
        openLocalStream();
        return;
    }
    std::shared_ptr<CopyDownload> download;
    if (!cache().startCacheFile(mName8, mNameWithPath8, mDisplayNameWithPath8, localPath, download))
        throw std::runtime_error("Corvan::CorvanFile::openForReading : cannot download " +
                                 mDisplayNameWithPath8);
    if (!download) {
        openLocalStream();
        return;
    }
    incoming = std::move(download);
}

void CorvanFile::refreshLocalStream() {
    std::lock_guard<std::recursive_mutex> lock(recordMutex);
    closeStream();
    localPath.clear();
    cache().cacheFile(mName8, mNameWithPath8, mDisplayNameWithPath8, localPath, true);
    auto stream = cache().openCopy(localPath);
    if (!stream)
        throw std::runtime_error("Corvan::CorvanFile::refreshLocalStream : cannot open local copy [" +
                                 localPath + "]");
    localFileOpen = true;
    openedPath = localPath;
    iv_pFileStrm = std::move(stream);
}

void CorvanFile::Close() {
    std::lock_guard<std::recursive_mutex> lock(recordMutex);
    closeStream();
    if ((modified || isNew) && !noUpload)
        queueUpload();
}

void CorvanFile::opened() {
    ++handles;
}

void CorvanFile::released() {
    std::lock_guard<std::recursive_mutex> lock(recordMutex);
    // A release without a counted open (the record was made after the open) closes as well.
    if (handles > 0 && --handles > 0)
        return;
    Close();
}

void CorvanFile::flushed() {
    std::lock_guard<std::recursive_mutex> lock(recordMutex);
    if (iv_pFileStrm)
        iv_pFileStrm->flush();
    if ((modified || isNew) && !noUpload)
        queueUpload();
}

void CorvanFile::markNew() {
    isNew = true;
}

bool CorvanFile::isBusy() const {
    if (handles > 0 || modified || isNew)
        return true;
    // Asked under the cache lock, which is taken after a record's mutex: never wait for it. A
    // record whose mutex another thread holds is in use.
    std::unique_lock<std::recursive_mutex> lock(recordMutex, std::try_to_lock);
    return !lock.owns_lock() || iv_pFileStrm != nullptr || incoming != nullptr;
}

void CorvanFile::Read(char* ReadBuf, std::int64_t position, std::uint32_t count, std::uint32_t& done) {
    std::unique_lock<std::recursive_mutex> lock(recordMutex);
    done = 0;
    if (!ReadBuf)
        throw std::logic_error("corvancbfs_RemoteFile: assertion failed: ReadBuf");
    openForReading();
    if (!iv_pFileStrm && incoming) {
        if (position < 0 || position >= size)
            return;
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(count, size.load() - position));
        std::shared_ptr<CopyDownload> download = incoming;
        Cache& owner = cache();
        const std::string serverPath = mNameWithPath8, name = mName8;
        // The wait for bytes still on their way holds no lock of the record: other reads, a
        // close or a write of the same file go on meanwhile.
        lock.unlock();
        done = download->read(
            ReadBuf, position, n,
            [&owner, &serverPath, &name](std::int64_t first, std::int64_t last, std::vector<char>& out) {
                auto conn = owner.connector();
                return conn && conn->downloadRange(serverPath, name, first, last, out);
            });
        return;
    }
    openLocalStream();
    if (!iv_pFileStrm)
        throw std::logic_error("corvancbfs_RemoteFile: assertion failed: iv_pFileStrm");
    if (position < 0 || position >= size)
        return;
    const std::int64_t n = std::min<std::int64_t>(count, size.load() - position);
    iv_pFileStrm->clear();
    iv_pFileStrm->seekg(position);
    iv_pFileStrm->read(ReadBuf, n);
    done = static_cast<std::uint32_t>(iv_pFileStrm->gcount());
    iv_pFileStrm->clear();
}

void CorvanFile::Write(const char* WriteBuf, std::int64_t position, std::uint32_t count,
                       std::uint32_t& done) {
    std::lock_guard<std::recursive_mutex> lock(recordMutex);
    if (!WriteBuf)
        throw std::logic_error("corvancbfs_RemoteFile: assertion failed: WriteBuf");
    if (readOnly) {
        Poco::Logger::get("root").information("Corvan::CorvanFile::Write : " + mDisplayName8 +
                                              " : READ ONLY. Rejecting write requests");
        return;
    }
    // The copy must hold the whole file before it is written, whatever the recorded size says.
    openLocalStream();
    // Marked before the copy changes, so no newer server version replaces it in between.
    markModified();
    // Growing the file here does not close the copy nor queue an intermediate upload: the file
    // is sent once, when the writer closes it.
    if (position + static_cast<std::int64_t>(count) > size)
        size = position + count;
    if (size.load() > allocationSize.load())
        allocationSize = size.load();
    iv_pFileStrm->clear();
    iv_pFileStrm->seekp(position);
    iv_pFileStrm->write(WriteBuf, count);
    iv_pFileStrm->flush();
    done = iv_pFileStrm->good() ? count : 0;
    iv_pFileStrm->clear();
}

void CorvanFile::set_EndOfFile(std::int64_t newSize) {
    std::lock_guard<std::recursive_mutex> lock(recordMutex);
    const std::int64_t oldSize = size;
    size = newSize;
    if (directory)
        return;
    try {
        std::error_code ec;
        if (localPath.empty() || !fs::exists(localPath, ec)) {
            if (newSize == 0) {
                if (oldSize == 0)
                    return; // already empty: nothing changes (a new file is sent at its close)
                // Truncating to nothing needs no download: the empty copy is the new file. It
                // counts as being written before it exists, so no newer server version can
                // take its place before the change below marks it modified.
                localPath = cache().localCopyPath(mDisplayNameWithPath8);
                if (!noUpload)
                    cache().noteLocalWrite(mRemoteFolderPath8, localPath);
                fs::create_directories(fs::path(localPath).parent_path());
                std::ofstream(localPath, std::ios::binary | std::ios::trunc);
            } else {
                // Without the old bytes a later write would leave the copy and its size apart.
                openLocalStream();
            }
        }
        closeStream();
        const auto before = fs::file_size(localPath);
        // A size change is a change of the file: it is sent like a write. Marked before the
        // copy changes, so no newer server version replaces it in between.
        if (static_cast<std::int64_t>(before) != newSize || oldSize != newSize)
            markModified();
        if (static_cast<std::int64_t>(before) != newSize)
            fs::resize_file(localPath, static_cast<std::uintmax_t>(newSize));
        // With a handle open, its writes usually follow (`> f`): the last release sends the
        // result once. A truncate by name has no handle to wait for.
        if (handles == 0)
            Close();
    } catch (const std::exception& e) {
        Poco::Logger::get("root").error("Corvan::CorvanFile::set_EndOfFile : " + std::string(e.what()));
    }
}

} // namespace Corvan
