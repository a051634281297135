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

} // namespace

// Guards everything in it: the open copy, its path, the running download; the record's modified
// flag changes only under its mutex too.
struct CorvanFile::LocalCopy {
    mutable std::recursive_mutex recordMutex;
    std::unique_ptr<std::fstream> iv_pFileStrm;
    std::string openedPath; // the copy iv_pFileStrm holds open (counted by the cache)
    // The download of the copy while reads take its bytes as they arrive (openForReading); the
    // stream replaces it once the copy is complete.
    std::shared_ptr<CopyDownload> incoming;
    std::string localPath;
};

CorvanFile::LocalCopy& CorvanFile::local() const {
    LocalCopy* have = mLocal.load(std::memory_order_acquire);
    if (have)
        return *have;
    auto made = std::make_unique<LocalCopy>();
    if (mLocal.compare_exchange_strong(have, made.get(), std::memory_order_acq_rel))
        return *made.release();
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
            queueUpload();
        if (localIfAny())
            closeStream();
        if (removed && localIfAny() && !localIfAny()->localPath.empty()) {
            std::error_code ec;
            fs::remove(localIfAny()->localPath, ec);
        }
    } catch (...) {
        // A destructor must not throw; the journal already holds the "writing" mark.
    }
    delete localIfAny();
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
    LocalCopy* copy = localIfAny();
    if (!copy)
        return std::string();
    std::lock_guard<std::recursive_mutex> lock(copy->recordMutex);
    return copy->localPath;
}

bool CorvanFile::isOpen() const {
    LocalCopy* copy = localIfAny();
    if (!copy)
        return false;
    std::lock_guard<std::recursive_mutex> lock(copy->recordMutex);
    return copy->iv_pFileStrm != nullptr;
}

std::unique_lock<std::recursive_mutex> CorvanFile::tryLock() {
    return std::unique_lock<std::recursive_mutex>(local().recordMutex, std::try_to_lock);
}

void CorvanFile::closeStream() {
    if (local().iv_pFileStrm) {
        local().iv_pFileStrm->close();
        local().iv_pFileStrm.reset();
        cache().releaseCopy(local().openedPath);
        local().openedPath.clear();
    }
    local().incoming.reset(); // the download goes on and completes the copy for the next open
}

void CorvanFile::queueUpload() {
    if (removed) {
        // Deleted on the drive: what its open descriptors still write stays with them.
        modified = false;
        isNew = false;
        return;
    }
    if (local().localPath.empty())
        local().localPath = cache().localCopyPath(mDisplayNameWithPath8);
    cache().uploadQueue().addUploadRequest(getRemoteFolderPathUtf8(), local().localPath,
                                           Cache::uploadSettleDelay(getNameUtf8()));
    modified = false;
    isNew = false;
}

void CorvanFile::markModified() {
    if (!modified && !noUpload && !removed && !local().localPath.empty())
        cache().noteLocalWrite(getRemoteFolderPathUtf8(), local().localPath);
    modified = true;
}

void CorvanFile::openLocalStream() {
    std::lock_guard<std::recursive_mutex> lock(local().recordMutex);
    if (local().iv_pFileStrm)
        return;
    std::error_code ec;
    // A writer opens without fetching (an open for writing may empty the file first): before
    // it writes in place, a copy of a version the server has since replaced goes, so the
    // change lands on the current one.
    dropOutdatedCopy();
    // Twice: a newer version from the server may replace the copy between its download and
    // its opening.
    std::unique_ptr<std::fstream> stream;
    for (int attempt = 0; attempt < 2 && !stream; ++attempt) {
        // Also after a failed download: the copy is absent, so the next open tries again.
        if (local().localPath.empty() || !fs::exists(local().localPath, ec))
            cache().cacheFile(mName8, mNameWithPath8, mDisplayNameWithPath8, local().localPath, false);
        if (local().localPath.empty() || !fs::exists(local().localPath, ec))
            break; // the download failed: reported now, not hidden by a second one
        stream = cache().openCopy(local().localPath);
    }
    if (!stream)
        throw std::runtime_error("Corvan::CorvanFile::openLocalStream : cannot open local copy [" +
                                 local().localPath + "] of " + mDisplayNameWithPath8);
    local().openedPath = local().localPath;
    local().iv_pFileStrm = std::move(stream);
}

void CorvanFile::openForReading() {
    std::shared_ptr<CopyDownload> arriving;
    {
        std::lock_guard<std::recursive_mutex> lock(local().recordMutex);
        arriving = startReading();
    }
    if (!arriving)
        return;
    // A small file arrives in moments: it is in place when the open returns. The wait holds no
    // lock of the record, so another reader of the file is never stuck behind it, and it gives
    // up when the open is called off (its caller killed); the download goes on regardless.
    const bool complete = arriving->waitEnd();
    std::lock_guard<std::recursive_mutex> lock(local().recordMutex);
    if (local().iv_pFileStrm)
        return;
    if (local().incoming == arriving)
        local().incoming.reset();
    // A download that did not complete may still leave a copy: one made or written on the drive
    // meanwhile, which the download never overwrites. Without one, the failure is reported now,
    // not hidden behind a second download.
    std::error_code ec;
    if (!complete && (local().localPath.empty() || !fs::exists(local().localPath, ec)))
        throw std::runtime_error("Corvan::CorvanFile::openForReading : cannot download " +
                                 mDisplayNameWithPath8);
    openLocalStream();
}

void CorvanFile::dropOutdatedCopy() {
    std::lock_guard<std::recursive_mutex> lock(local().recordMutex);
    if (local().iv_pFileStrm || modified || isNew || removed || cache().cacheDirectory().empty())
        return;
    std::error_code ec;
    const std::string copy =
        local().localPath.empty() ? cache().localCopyPath(mDisplayNameWithPath8) : local().localPath;
    if (fs::exists(copy, ec) && cache().dropOutdatedCopy(*this, copy))
        local().localPath.clear();
}

std::shared_ptr<CopyDownload> CorvanFile::startReading() {
    std::lock_guard<std::recursive_mutex> lock(local().recordMutex);
    if (local().iv_pFileStrm)
        return nullptr;
    if (local().incoming) {
        if (!local().incoming->ended())
            return size < kStreamFrom ? local().incoming : nullptr;
        // Complete: its copy is found below (and checked like any other). Failed: tried again
        // below, from the bytes it left.
        local().incoming.reset();
    }
    std::error_code ec;
    // Nobody reads this copy now: one of a version the server has since replaced goes, and the
    // current one is fetched below.
    dropOutdatedCopy();
    if (!local().localPath.empty() && fs::exists(local().localPath, ec)) {
        openLocalStream();
        return nullptr;
    }
    // Every download runs on a thread of its own, so that no request of the system is stuck in
    // a transfer it can no longer stop.
    std::shared_ptr<CopyDownload> download;
    if (!cache().startCacheFile(mName8, mNameWithPath8, mDisplayNameWithPath8, local().localPath, download))
        throw std::runtime_error("Corvan::CorvanFile::openForReading : cannot download " +
                                 mDisplayNameWithPath8);
    if (!download) {
        openLocalStream();
        return nullptr;
    }
    local().incoming = download;
    return size < kStreamFrom ? download : nullptr;
}

void CorvanFile::Close() {
    std::lock_guard<std::recursive_mutex> lock(local().recordMutex);
    closeStream();
    if ((modified || isNew) && !noUpload)
        queueUpload();
    if (removed && handles == 0 && !local().localPath.empty()) {
        // The copy kept for the descriptors of a deleted file: the last one is gone.
        std::error_code ec;
        fs::remove(local().localPath, ec);
        local().localPath.clear();
    }
}

void CorvanFile::opened(bool writing) {
    ++handles;
    if (writing)
        ++writers;
}

void CorvanFile::released(bool writing) {
    std::lock_guard<std::recursive_mutex> lock(local().recordMutex);
    if (writing && writers > 0)
        --writers;
    // A release without a counted open (the record was made after the open) closes as well.
    if (handles > 0 && --handles > 0) {
        // Readers may stay as long as they like: what the writers left goes now.
        if (writers == 0 && (modified || isNew) && !noUpload)
            queueUpload();
        return;
    }
    Close();
}

bool CorvanFile::handedOver(bool writing) {
    std::lock_guard<std::recursive_mutex> lock(local().recordMutex);
    if (writing && writers > 0)
        --writers;
    const bool unsent = (modified || isNew) && !noUpload;
    if (handles > 0 && --handles > 0)
        return unsent;
    // The request of what was written went with the rename; the record of the new name sends
    // whatever comes next.
    closeStream();
    modified = false;
    isNew = false;
    return unsent;
}

std::string CorvanFile::keepCopyWhileOpen() {
    std::lock_guard<std::recursive_mutex> lock(local().recordMutex);
    if (handles == 0 || directory || cache().cacheDirectory().empty())
        return std::string();
    const std::string copy =
        local().localPath.empty() ? cache().localCopyPath(mDisplayNameWithPath8) : local().localPath;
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
    std::lock_guard<std::recursive_mutex> lock(local().recordMutex);
    std::error_code ec;
    if (!done) {
        if (!keptCopy.empty())
            fs::remove(keptCopy, ec);
        return;
    }
    removed = true;
    modified = false;
    isNew = false;
    local().localPath = keptCopy;
    if (handles == 0 && !keptCopy.empty()) {
        fs::remove(keptCopy, ec);
        local().localPath.clear();
    }
}

void CorvanFile::flushed() {
    std::lock_guard<std::recursive_mutex> lock(local().recordMutex);
    if (local().iv_pFileStrm)
        local().iv_pFileStrm->flush();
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
    LocalCopy* copy = localIfAny();
    if (!copy)
        return false;
    std::unique_lock<std::recursive_mutex> lock(copy->recordMutex, std::try_to_lock);
    return !lock.owns_lock() || copy->iv_pFileStrm != nullptr || copy->incoming != nullptr;
}

void CorvanFile::Read(char* ReadBuf, std::int64_t position, std::uint32_t count, std::uint32_t& done) {
    std::unique_lock<std::recursive_mutex> lock(local().recordMutex);
    done = 0;
    if (!ReadBuf)
        throw std::logic_error("corvancbfs_RemoteFile: assertion failed: ReadBuf");
    // Waited for with the record unlocked (a small copy arrives whole before it is read, as at
    // an open); a big one is read as it arrives, below.
    lock.unlock();
    openForReading();
    lock.lock();
    if (!local().iv_pFileStrm && local().incoming) {
        if (position < 0 || position >= size)
            return;
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(count, size.load() - position));
        std::shared_ptr<CopyDownload> download = local().incoming;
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
    if (!local().iv_pFileStrm)
        throw std::logic_error("corvancbfs_RemoteFile: assertion failed: local().iv_pFileStrm");
    if (position < 0 || position >= size)
        return;
    const std::int64_t n = std::min<std::int64_t>(count, size.load() - position);
    local().iv_pFileStrm->clear();
    local().iv_pFileStrm->seekg(position);
    local().iv_pFileStrm->read(ReadBuf, n);
    done = static_cast<std::uint32_t>(local().iv_pFileStrm->gcount());
    local().iv_pFileStrm->clear();
}

void CorvanFile::Write(const char* WriteBuf, std::int64_t position, std::uint32_t count, std::uint32_t& done,
                       int* systemError) {
    std::lock_guard<std::recursive_mutex> lock(local().recordMutex);
    if (!WriteBuf)
        throw std::logic_error("corvancbfs_RemoteFile: assertion failed: WriteBuf");
    if (readOnly) {
        rootLog().information("Corvan::CorvanFile::Write : " + getDisplayNameUtf8() +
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
    local().iv_pFileStrm->clear();
    local().iv_pFileStrm->seekp(position);
    errno = 0;
    local().iv_pFileStrm->write(WriteBuf, count);
    local().iv_pFileStrm->flush();
    const int failed = errno;
    done = local().iv_pFileStrm->good() ? count : 0;
    local().iv_pFileStrm->clear();
    if (done == 0 && count != 0) {
        // Typically a full disk: the writer is told, and the record shows what the copy holds.
        const std::string why = failed ? std::strerror(failed) : "the local copy refused it";
        rootLog().error("Corvan::CorvanFile::Write : cannot write " + local().localPath + ": " + why);
        if (systemError)
            *systemError = failed;
        std::error_code ec;
        const auto held = fs::file_size(local().localPath, ec);
        if (!ec)
            size = static_cast<std::int64_t>(held);
    }
    // Told after the bytes changed: a send of the file's leading chunks that read them before
    // cannot be kept.
    if (!noUpload && !removed && !local().localPath.empty())
        cache().noteLocalBytes(local().localPath, position, position + count);
}

Outcome CorvanFile::set_EndOfFile(std::int64_t newSize) {
    std::lock_guard<std::recursive_mutex> lock(local().recordMutex);
    if (directory) {
        size = newSize;
        return {};
    }
    if (newSize < 0)
        return Outcome::failed(EINVAL);
    const std::int64_t oldSize = size;
    // The recorded size changes only once the copy has: a change the drive cannot make (the
    // old bytes cannot be fetched, the disk refuses) leaves the file as it was, and says why.
    try {
        std::error_code ec;
        if (local().localPath.empty() || !fs::exists(local().localPath, ec)) {
            if (newSize == 0) {
                if (oldSize == 0)
                    return {}; // already empty: nothing changes (a new file is sent at its close)
                // Truncating to nothing needs no download: the empty copy is the new file. It
                // counts as being written before it exists, so no newer server version can
                // take its place before the change below marks it modified.
                const std::string copy = cache().localCopyPath(mDisplayNameWithPath8);
                local().localPath = copy;
                if (!noUpload && !removed)
                    cache().noteLocalWrite(getRemoteFolderPathUtf8(), copy);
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
        closeStream();
        const auto before = static_cast<std::int64_t>(fs::file_size(local().localPath));
        // A size change is a change of the file: it is sent like a write. Marked before the
        // copy changes, so no newer server version replaces it in between.
        if (before != newSize || oldSize != newSize)
            markModified();
        if (before != newSize) {
            fs::resize_file(local().localPath, static_cast<std::uintmax_t>(newSize));
            if (!noUpload && !removed)
                cache().noteLocalBytes(local().localPath, newSize, newSize);
        }
        size = newSize;
        // With a writer open, its writes usually follow (`> f`): its last release sends the
        // result once. A truncate by name with no writer has nobody to wait for.
        if (handles == 0)
            Close();
        else if (writers == 0 && (modified || isNew) && !noUpload)
            queueUpload();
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

} // namespace Corvan
