// CorvanFile: the record of one drive item and the stream on its local copy (see CorvanFile.h).

#include "cache/CorvanFile.h"

#include "platform/TextConvert.h"

#include "cache/Cache.h"
#include "cache/CopyDownload.h"
#include "config/Logging.h"
#include "connector/CorvanConnector.h"
#include "kit/Interruption.h"
#include "uploads/UploadQueue.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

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

// The cache a record downloads through and queues uploads with: the one that made it, or the
// program's cache for a record made on its own.
Cache& owningCache(Cache* maker) {
    return maker ? *maker : Cache::instance();
}

} // namespace

// The local copy of one record and what is done with it: opened, closed, dropped when the server
// has a newer version, handed to the upload queue. Guards everything in it with the record's
// mutex: the open copy, its path, the running download; the record's modified flag changes only
// under that mutex too.
struct CorvanFile::LocalCopy {
    mutable std::recursive_mutex recordMutex;
    std::unique_ptr<std::fstream> iv_pFileStrm;
    std::string openedPath; // the copy iv_pFileStrm holds open (counted by the cache)
    // The download of the copy while reads take its bytes as they arrive (openForReading); the
    // stream replaces it once the copy is complete.
    std::shared_ptr<CopyDownload> incoming;
    std::string localPath;

    // The copy is in place: its path is known and the file is there.
    bool present() const {
        std::error_code ec;
        return !localPath.empty() && fs::exists(localPath, ec);
    }
    void closeStream(Cache& cache);
    // A closed, unchanged copy of a version the server has since replaced is removed (and
    // localPath emptied), so that the next open fetches the current one.
    void dropOutdated(CorvanFile& record);
    // openForReading under the record's lock: opens the copy or starts its download (incoming);
    // returns the download when the open is to wait for it (a small file), else nothing.
    std::shared_ptr<CopyDownload> startReading(CorvanFile& record);
    // The record's changes go to the upload queue; the record is unchanged again.
    void queueUpload(CorvanFile& record);
    // The record changes: the first change since its last upload request is told to the queue
    // before the bytes change, so a crash meanwhile still keeps the copy.
    void markModified(CorvanFile& record);
};

CorvanFile::LocalCopySlot::~LocalCopySlot() {
    delete made.load(std::memory_order_acquire);
}

CorvanFile::LocalCopy& CorvanFile::LocalCopySlot::get() const {
    LocalCopy* have = made.load(std::memory_order_acquire);
    if (have)
        return *have;
    auto fresh = std::make_unique<LocalCopy>();
    if (made.compare_exchange_strong(have, fresh.get(), std::memory_order_acq_rel))
        return *fresh.release();
    return *have; // another thread made it first
}

CorvanFile::CorvanFile(const char16_t* Name, const char16_t* NameWithPath, const char16_t* DisplayName,
                       const char16_t* DisplayNameWithPath)
    : CorvanFile(std::u16string(require(Name, "Name")), std::u16string(require(NameWithPath, "NameWithPath")),
                 std::u16string(require(DisplayName, "DisplayName")),
                 std::u16string(require(DisplayNameWithPath, "DisplayNameWithPath"))) {}

CorvanFile::CorvanFile(const std::u16string& Name, const std::u16string& NameWithPath,
                       const std::u16string& DisplayName, const std::u16string& DisplayNameWithPath)
    : mName8(toUtf8(Name)), mNameWithPath8(toUtf8(NameWithPath)),
      mDisplayNameWithPath8(toUtf8(DisplayNameWithPath)), nameSet(true), displayNameSet(true),
      displayPathSet(true) {
    if (DisplayName != Name)
        mDisplayNameOwn = std::make_unique<std::string>(toUtf8(DisplayName));
}

std::shared_ptr<CorvanFile> CorvanFile::fromUtf8(const std::string& name, const std::string& nameWithPath,
                                                 const std::string& displayName,
                                                 const std::string& displayNameWithPath) {
    auto r =
        std::make_shared<CorvanFile>(std::u16string(), std::u16string(), std::u16string(), std::u16string());
    // Keep the server's bytes exactly: lookups and requests use the UTF-8 forms.
    r->mName8 = name;
    r->mNameWithPath8 = nameWithPath;
    if (displayName != name)
        r->mDisplayNameOwn = std::make_unique<std::string>(displayName);
    r->mDisplayNameWithPath8 = displayNameWithPath;
    return r;
}

CorvanFile::~CorvanFile() {
    try {
        if ((modified || isNew) && !noUpload)
            mLocal.get().queueUpload(*this);
        if (mLocal.ifAny())
            mLocal.get().closeStream(owningCache(mCache));
        if (removed && mLocal.ifAny() && !mLocal.ifAny()->localPath.empty()) {
            std::error_code ec;
            fs::remove(mLocal.ifAny()->localPath, ec);
        }
    } catch (...) {
        // A destructor must not throw; the journal already holds the "writing" mark.
    }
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
    return toUtf16(getDisplayNameUtf8());
}
const std::string& CorvanFile::getDisplayNameUtf8() const {
    requireSet(displayNameSet, "mDisplayName");
    return mDisplayNameOwn ? *mDisplayNameOwn : mName8;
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
    return toUtf16(getRemoteFolderPathUtf8());
}
const std::string& CorvanFile::getRemoteFolderPathUtf8() const {
    // The cache asks whether a record has a server folder at all; "" answers that.
    static const std::string none;
    return mRemoteFolderPath ? *mRemoteFolderPath : none;
}

void CorvanFile::setName(const std::u16string& v) {
    setNameUtf8(toUtf8(v));
}
void CorvanFile::setNameWithPath(const std::u16string& v) {
    mNameWithPath8 = toUtf8(v);
}
void CorvanFile::setRemoteFolderPath(const std::u16string& v) {
    setRemoteFolderPathUtf8(toUtf8(v));
    remoteFolderSet = true;
}
void CorvanFile::setNameUtf8(const std::string& v) {
    // The shown name stays what it was: one that followed mName8 is kept on its own now.
    if (displayNameSet && !mDisplayNameOwn && v != mName8)
        mDisplayNameOwn = std::make_unique<std::string>(mName8);
    mName8 = v;
    nameSet = true;
}
void CorvanFile::setNameWithPathUtf8(const std::string& v) {
    mNameWithPath8 = v;
}
void CorvanFile::setRemoteFolderPathUtf8(const std::string& v) {
    setRemoteFolderPathShared(std::make_shared<const std::string>(v));
}
void CorvanFile::setRemoteFolderPathShared(std::shared_ptr<const std::string> v) {
    mRemoteFolderPath = std::move(v);
    remoteFolderSet = true;
}

bool CorvanFile::isModified() const {
    // No mutex: the cache asks while holding its lock, and a record's mutex is never taken after it.
    return modified;
}

// These three ask without making the local copy's state: a record never opened has none.
std::string CorvanFile::getLocalPath() const {
    LocalCopy* copy = mLocal.ifAny();
    if (!copy)
        return std::string();
    std::lock_guard<std::recursive_mutex> lock(copy->recordMutex);
    return copy->localPath;
}

bool CorvanFile::isOpen() const {
    LocalCopy* copy = mLocal.ifAny();
    if (!copy)
        return false;
    std::lock_guard<std::recursive_mutex> lock(copy->recordMutex);
    return copy->iv_pFileStrm != nullptr;
}

std::unique_lock<std::recursive_mutex> CorvanFile::tryLock() {
    return std::unique_lock<std::recursive_mutex>(mLocal.get().recordMutex, std::try_to_lock);
}

void CorvanFile::openLocalStream() {
    LocalCopy& local = mLocal.get();
    std::lock_guard<std::recursive_mutex> lock(local.recordMutex);
    if (local.iv_pFileStrm)
        return;
    // A writer opens without fetching (an open for writing may empty the file first): before
    // it writes in place, a copy of a version the server has since replaced goes, so the
    // change lands on the current one.
    local.dropOutdated(*this);
    // Twice: a newer version from the server may replace the copy between its download and
    // its opening.
    std::unique_ptr<std::fstream> stream;
    for (int attempt = 0; attempt < 2 && !stream; ++attempt) {
        // Also after a failed download: the copy is absent, so the next open tries again.
        if (!local.present())
            owningCache(mCache).cacheFile(mName8, mNameWithPath8, mDisplayNameWithPath8, local.localPath,
                                          false);
        if (!local.present())
            break; // the download failed: reported now, not hidden by a second one
        stream = owningCache(mCache).openCopy(local.localPath);
    }
    if (!stream)
        throw std::runtime_error("Corvan::CorvanFile::openLocalStream : cannot open local copy [" +
                                 local.localPath + "] of " + mDisplayNameWithPath8);
    local.openedPath = local.localPath;
    local.iv_pFileStrm = std::move(stream);
}

void CorvanFile::openForReading() {
    LocalCopy& local = mLocal.get();
    std::shared_ptr<CopyDownload> arriving;
    {
        std::lock_guard<std::recursive_mutex> lock(local.recordMutex);
        arriving = local.startReading(*this);
    }
    if (!arriving)
        return;
    // A small file arrives in moments: it is in place when the open returns. The wait holds no
    // lock of the record, so another reader of the file is never stuck behind it, and it gives
    // up when the open is called off (its caller killed); the download goes on regardless.
    const bool complete = arriving->waitEnd();
    std::lock_guard<std::recursive_mutex> lock(local.recordMutex);
    if (local.iv_pFileStrm)
        return;
    if (local.incoming == arriving)
        local.incoming.reset();
    // A download that did not complete may still leave a copy: one made or written on the drive
    // meanwhile, which the download never overwrites. Without one, the failure is reported now,
    // not hidden behind a second download.
    if (!complete && !local.present())
        throw std::runtime_error("Corvan::CorvanFile::openForReading : cannot download " +
                                 mDisplayNameWithPath8);
    openLocalStream();
}

void CorvanFile::Close() {
    LocalCopy& local = mLocal.get();
    std::lock_guard<std::recursive_mutex> lock(local.recordMutex);
    local.closeStream(owningCache(mCache));
    if ((modified || isNew) && !noUpload)
        local.queueUpload(*this);
    if (removed && handles == 0 && !local.localPath.empty()) {
        // The copy kept for the descriptors of a deleted file: the last one is gone.
        std::error_code ec;
        fs::remove(local.localPath, ec);
        local.localPath.clear();
    }
}

void CorvanFile::opened(bool writing) {
    ++handles;
    if (writing)
        ++writers;
}

void CorvanFile::released(bool writing) {
    LocalCopy& local = mLocal.get();
    std::lock_guard<std::recursive_mutex> lock(local.recordMutex);
    if (writing && writers > 0)
        --writers;
    // A release without a counted open (the record was made after the open) closes as well.
    if (handles > 0 && --handles > 0) {
        // Readers may stay as long as they like: what the writers left goes now.
        if (writers == 0 && (modified || isNew) && !noUpload)
            local.queueUpload(*this);
        return;
    }
    Close();
}

bool CorvanFile::handedOver(bool writing) {
    LocalCopy& local = mLocal.get();
    std::lock_guard<std::recursive_mutex> lock(local.recordMutex);
    if (writing && writers > 0)
        --writers;
    const bool unsent = (modified || isNew) && !noUpload;
    if (handles > 0 && --handles > 0)
        return unsent;
    // The request of what was written went with the rename; the record of the new name sends
    // whatever comes next.
    local.closeStream(owningCache(mCache));
    modified = false;
    isNew = false;
    return unsent;
}

std::string CorvanFile::keepCopyWhileOpen() {
    LocalCopy& local = mLocal.get();
    std::lock_guard<std::recursive_mutex> lock(local.recordMutex);
    if (handles == 0 || directory || owningCache(mCache).cacheDirectory().empty())
        return std::string();
    const std::string copy =
        local.localPath.empty() ? owningCache(mCache).localCopyPath(mDisplayNameWithPath8) : local.localPath;
    std::error_code ec;
    if (!fs::is_regular_file(copy, ec))
        return std::string();
    static std::atomic<std::uint64_t> kept{0};
    const fs::path aside = fs::path(copy).parent_path() / ".corvantmp" /
                           (fs::path(copy).filename().string() + ".open-" + std::to_string(++kept));
    fs::create_directories(aside.parent_path(), ec);
    fs::create_hard_link(copy, aside, ec);
    if (ec) {
        rootLog().error("Corvan::CorvanFile::keepCopyWhileOpen : " + mDisplayNameWithPath8 + " : " +
                        ec.message());
        return std::string();
    }
    return aside.string();
}

void CorvanFile::removalDone(bool done, const std::string& keptCopy) {
    LocalCopy& local = mLocal.get();
    std::lock_guard<std::recursive_mutex> lock(local.recordMutex);
    std::error_code ec;
    if (!done) {
        if (!keptCopy.empty())
            fs::remove(keptCopy, ec);
        return;
    }
    removed = true;
    modified = false;
    isNew = false;
    local.localPath = keptCopy;
    if (handles == 0 && !keptCopy.empty()) {
        fs::remove(keptCopy, ec);
        local.localPath.clear();
    }
}

void CorvanFile::flushed() {
    LocalCopy& local = mLocal.get();
    std::lock_guard<std::recursive_mutex> lock(local.recordMutex);
    if (local.iv_pFileStrm)
        local.iv_pFileStrm->flush();
    if ((modified || isNew) && !noUpload)
        local.queueUpload(*this);
}

void CorvanFile::markNew() {
    isNew = true;
}

bool CorvanFile::isBusy() const {
    if (handles > 0 || modified || isNew)
        return true;
    // Asked under the cache lock, which is taken after a record's mutex: never wait for it. A
    // record whose mutex another thread holds is in use.
    LocalCopy* copy = mLocal.ifAny();
    if (!copy)
        return false;
    std::unique_lock<std::recursive_mutex> lock(copy->recordMutex, std::try_to_lock);
    return !lock.owns_lock() || copy->iv_pFileStrm != nullptr || copy->incoming != nullptr;
}

void CorvanFile::Read(char* ReadBuf, std::int64_t position, std::uint32_t count, std::uint32_t& done) {
    LocalCopy& local = mLocal.get();
    std::unique_lock<std::recursive_mutex> lock(local.recordMutex);
    done = 0;
    if (!ReadBuf)
        throw std::logic_error("corvancbfs_RemoteFile: assertion failed: ReadBuf");
    // Waited for with the record unlocked (a small copy arrives whole before it is read, as at
    // an open); a big one is read as it arrives, below.
    lock.unlock();
    openForReading();
    lock.lock();
    if (!local.iv_pFileStrm && local.incoming) {
        if (position < 0 || position >= size)
            return;
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(count, size.load() - position));
        std::shared_ptr<CopyDownload> download = local.incoming;
        Cache& owner = owningCache(mCache);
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
    if (!local.iv_pFileStrm)
        throw std::logic_error("corvancbfs_RemoteFile: assertion failed: local().iv_pFileStrm");
    if (position < 0 || position >= size)
        return;
    const std::int64_t n = std::min<std::int64_t>(count, size.load() - position);
    local.iv_pFileStrm->clear();
    local.iv_pFileStrm->seekg(position);
    local.iv_pFileStrm->read(ReadBuf, n);
    done = static_cast<std::uint32_t>(local.iv_pFileStrm->gcount());
    local.iv_pFileStrm->clear();
}

void CorvanFile::Write(const char* WriteBuf, std::int64_t position, std::uint32_t count, std::uint32_t& done,
                       int* systemError) {
    LocalCopy& local = mLocal.get();
    std::lock_guard<std::recursive_mutex> lock(local.recordMutex);
    if (!WriteBuf)
        throw std::logic_error("corvancbfs_RemoteFile: assertion failed: WriteBuf");
    if (readOnly) {
        rootLog().information("Corvan::CorvanFile::Write : " + getDisplayNameUtf8() +
                              " : READ ONLY. Rejecting write requests");
        return;
    }
    owningCache(mCache).kept().forgetKeptTime(getDisplayNameWithPathUtf8()); // new contents, a new time
    // The copy must hold the whole file before it is written, whatever the recorded size says.
    openLocalStream();
    // Marked before the copy changes, so no newer server version replaces it in between.
    local.markModified(*this);
    // Growing the file here does not close the copy nor queue an intermediate upload: the file
    // is sent once, when the writer closes it.
    if (position + static_cast<std::int64_t>(count) > size)
        size = position + count;
    if (size.load() > allocationSize.load())
        allocationSize = size.load();
    local.iv_pFileStrm->clear();
    local.iv_pFileStrm->seekp(position);
    errno = 0;
    local.iv_pFileStrm->write(WriteBuf, count);
    local.iv_pFileStrm->flush();
    const int failed = errno;
    done = local.iv_pFileStrm->good() ? count : 0;
    local.iv_pFileStrm->clear();
    if (done == 0 && count != 0) {
        // Typically a full disk: the writer is told, and the record shows what the copy holds.
        const std::string why = failed ? std::strerror(failed) : "the local copy refused it";
        rootLog().error("Corvan::CorvanFile::Write : cannot write " + local.localPath + ": " + why);
        if (systemError)
            *systemError = failed;
        std::error_code ec;
        const auto held = fs::file_size(local.localPath, ec);
        if (!ec)
            size = static_cast<std::int64_t>(held);
    }
    // Told after the bytes changed: a send of the file's leading chunks that read them before
    // cannot be kept.
    if (!noUpload && !removed && !local.localPath.empty())
        owningCache(mCache).noteLocalBytes(local.localPath, position, position + count);
}

Outcome CorvanFile::set_EndOfFile(std::int64_t newSize) {
    LocalCopy& local = mLocal.get();
    std::lock_guard<std::recursive_mutex> lock(local.recordMutex);
    if (directory) {
        size = newSize;
        return {};
    }
    if (newSize < 0)
        return Outcome::failed(EINVAL);
    owningCache(mCache).kept().forgetKeptTime(getDisplayNameWithPathUtf8());
    const std::int64_t oldSize = size;
    // The recorded size changes only once the copy has: a change the drive cannot make (the
    // old bytes cannot be fetched, the disk refuses) leaves the file as it was, and says why.
    try {
        if (!local.present()) {
            if (newSize == 0) {
                if (oldSize == 0)
                    return {}; // already empty: nothing changes (a new file is sent at its close)
                // Truncating to nothing needs no download: the empty copy is the new file. It
                // counts as being written before it exists, so no newer server version can
                // take its place before the change below marks it modified.
                const std::string copy = owningCache(mCache).localCopyPath(mDisplayNameWithPath8);
                local.localPath = copy;
                if (!noUpload && !removed)
                    owningCache(mCache).noteLocalWrite(getRemoteFolderPathUtf8(), copy);
                fs::create_directories(fs::path(copy).parent_path());
                errno = 0;
                std::ofstream made(copy, std::ios::binary | std::ios::trunc);
                if (!made) {
                    const int failed = errno ? errno : EIO;
                    rootLog().error("Corvan::CorvanFile::set_EndOfFile : cannot create " + copy + ": " +
                                    std::strerror(failed));
                    return Outcome::failed(failed);
                }
            } else {
                // Without the old bytes a later write would leave the copy and its size apart.
                openLocalStream();
            }
        }
        local.closeStream(owningCache(mCache));
        const auto before = static_cast<std::int64_t>(fs::file_size(local.localPath));
        // A size change is a change of the file: it is sent like a write. Marked before the
        // copy changes, so no newer server version replaces it in between.
        if (before != newSize || oldSize != newSize)
            local.markModified(*this);
        if (before != newSize) {
            fs::resize_file(local.localPath, static_cast<std::uintmax_t>(newSize));
            if (!noUpload && !removed)
                owningCache(mCache).noteLocalBytes(local.localPath, newSize, newSize);
        }
        size = newSize;
        // With a writer open, its writes usually follow (`> f`): its last release sends the
        // result once. A truncate by name with no writer has nobody to wait for.
        if (handles == 0)
            Close();
        else if (writers == 0 && (modified || isNew) && !noUpload)
            local.queueUpload(*this);
        return {};
    } catch (const Kit::RequestInterrupted&) {
        throw; // the caller is gone; the kit answers for it
    } catch (const std::system_error& e) {
        rootLog().error("Corvan::CorvanFile::set_EndOfFile : " + mDisplayNameWithPath8 + " : " + e.what());
        const auto& kind = e.code().category();
        const bool systemNumber = kind == std::generic_category() || kind == std::system_category();
        return Outcome::failed(systemNumber ? e.code().value() : EIO);
    } catch (const std::exception& e) {
        // Typically the old bytes could not be fetched (the server is away).
        rootLog().error("Corvan::CorvanFile::set_EndOfFile : " + mDisplayNameWithPath8 + " : " + e.what());
        return Outcome::failed(EIO);
    }
}

void CorvanFile::LocalCopy::closeStream(Cache& cache) {
    if (iv_pFileStrm) {
        iv_pFileStrm->close();
        iv_pFileStrm.reset();
        cache.releaseCopy(openedPath);
        openedPath.clear();
    }
    incoming.reset(); // the download goes on and completes the copy for the next open
}

void CorvanFile::LocalCopy::queueUpload(CorvanFile& record) {
    if (record.removed) {
        // Deleted on the drive: what its open descriptors still write stays with them.
        record.modified = false;
        record.isNew = false;
        return;
    }
    Cache& cache = owningCache(record.mCache);
    if (localPath.empty())
        localPath = cache.localCopyPath(record.mDisplayNameWithPath8);
    cache.uploadQueue().addUploadRequest(record.getRemoteFolderPathUtf8(), localPath,
                                         Cache::uploadSettleDelay(record.getNameUtf8()));
    record.modified = false;
    record.isNew = false;
}

void CorvanFile::LocalCopy::markModified(CorvanFile& record) {
    if (!record.modified && !record.noUpload && !record.removed && !localPath.empty())
        owningCache(record.mCache).noteLocalWrite(record.getRemoteFolderPathUtf8(), localPath);
    record.modified = true;
}

void CorvanFile::LocalCopy::dropOutdated(CorvanFile& record) {
    std::lock_guard<std::recursive_mutex> lock(recordMutex);
    Cache& cache = owningCache(record.mCache);
    if (iv_pFileStrm || record.modified || record.isNew || record.removed || cache.cacheDirectory().empty())
        return;
    std::error_code ec;
    const std::string copy =
        localPath.empty() ? cache.localCopyPath(record.mDisplayNameWithPath8) : localPath;
    if (fs::exists(copy, ec) && cache.dropOutdatedCopy(record, copy))
        localPath.clear();
}

std::shared_ptr<CopyDownload> CorvanFile::LocalCopy::startReading(CorvanFile& record) {
    std::lock_guard<std::recursive_mutex> lock(recordMutex);
    if (iv_pFileStrm)
        return nullptr;
    if (incoming) {
        if (!incoming->ended())
            return record.size < kStreamFrom ? incoming : nullptr;
        // Complete: its copy is found below (and checked like any other). Failed: tried again
        // below, from the bytes it left.
        incoming.reset();
    }
    // Nobody reads this copy now: one of a version the server has since replaced goes, and the
    // current one is fetched below.
    dropOutdated(record);
    if (present()) {
        record.openLocalStream();
        return nullptr;
    }
    // Every download runs on a thread of its own, so that no request of the system is stuck in
    // a transfer it can no longer stop.
    std::shared_ptr<CopyDownload> download;
    if (!owningCache(record.mCache)
             .startCacheFile(record.mName8, record.mNameWithPath8, record.mDisplayNameWithPath8, localPath,
                             download))
        throw std::runtime_error("Corvan::CorvanFile::openForReading : cannot download " +
                                 record.mDisplayNameWithPath8);
    if (!download) {
        record.openLocalStream();
        return nullptr;
    }
    incoming = download;
    return record.size < kStreamFrom ? download : nullptr;
}

} // namespace Corvan
