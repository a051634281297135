// EarlySend: the leading chunks of a large file sent while it is written (see EarlySend.h).

#include "uploads/EarlySend.h"
#include "config/Logging.h"
#include "uploads/UploadsInternal.h"

#include <Poco/Logger.h>

#include <algorithm>

namespace Corvan {

namespace {

const char* const kName = UploadsDetail::kQueueLogLabel;
using UploadsDetail::startsWith;

} // namespace

EarlySend::EarlySend(std::mutex& lock, Host& owner) : sharedLock(lock), host(owner) {}

void EarlySend::configure(SendFunction sendFunction, std::int64_t sendFrom) {
    std::lock_guard<std::mutex> lock(sharedLock);
    send = std::move(sendFunction);
    threshold = sendFrom;
}

bool EarlySend::noteWrite(const std::string& localPath, std::int64_t position, std::int64_t end) {
    // Called on every write: most, small files' among them, concern no send and take no lock.
    const std::int64_t from = threshold;
    if (!anyMark && (from <= 0 || end <= from))
        return false;
    std::lock_guard<std::mutex> lock(sharedLock);
    auto p = marks.find(localPath);
    if (p != marks.end()) {
        // Bytes the server may already hold changed: they cannot be kept.
        if (position < p->second.claimed)
            p->second.valid = false;
        p->second.written = std::max(p->second.written, end);
        changeSignal.notify_all();
        return false;
    }
    if (!send || from <= 0 || end <= from || running || host.uploading(localPath))
        return false;
    const std::string* folder = host.writingInto(localPath);
    if (!folder)
        return false;
    Mark& fresh = marks[localPath];
    anyMark = true;
    fresh.serverFolder = *folder;
    fresh.written = end;
    wanted = localPath;
    return true;
}

std::int64_t EarlySend::takePresent(const std::string& localPath) {
    std::lock_guard<std::mutex> lock(sharedLock);
    auto p = marks.find(localPath);
    if (p == marks.end())
        return 0;
    const std::int64_t at = p->second.valid ? p->second.sent : 0;
    marks.erase(p);
    anyMark = !marks.empty();
    return at;
}

void EarlySend::forget(const std::string& localPath) {
    // The names below a folder do not follow its own name directly ("a b" sorts between "a" and
    // "a/x"): the folder's entry and its subtree are two ranges.
    marks.erase(localPath);
    const std::string prefix = localPath + "/";
    for (auto p = marks.lower_bound(prefix); p != marks.end() && startsWith(p->first, prefix);)
        p = marks.erase(p);
    anyMark = !marks.empty();
    if (wanted == localPath || startsWith(wanted, prefix))
        wanted.clear();
}

void EarlySend::forgetUnder(const std::string& localPrefix) {
    for (auto p = marks.lower_bound(localPrefix); p != marks.end() && startsWith(p->first, localPrefix);)
        p = marks.erase(p);
    anyMark = !marks.empty();
}

void EarlySend::wake() {
    changeSignal.notify_all();
}

bool EarlySend::ready() const {
    if (wanted.empty() || running || host.uploading(wanted))
        return false;
    return host.writingInto(wanted) && marks.count(wanted);
}

void EarlySend::run(std::unique_lock<std::mutex>& lock) {
    const std::string local = wanted;
    wanted.clear();
    auto mark = marks.find(local);
    if (mark == marks.end())
        return;
    const std::string folder = mark->second.serverFolder;
    running = true;
    host.sendStarts(local, folder);
    SendFunction sendNow = send;
    lock.unlock();
    bool ok = false;
    try {
        ok = sendNow(
            folder, local, [this, local](std::int64_t end) { return mayRead(local, end); },
            [this, local](std::int64_t end) {
                std::lock_guard<std::mutex> guard(sharedLock);
                if (auto p = marks.find(local); p != marks.end())
                    p->second.sent = end;
            });
    } catch (const std::exception& e) {
        cbfsLog().error(std::string(kName) + "process : Caught Exception " + e.what());
    } catch (...) {
        cbfsLog().error(std::string(kName) + "process : Caught unknown exception");
    }
    lock.lock();
    running = false;
    // A failed send leaves the whole file to the upload after its close, and is not tried again
    // while the file is written.
    if (auto p = marks.find(local); !ok && p != marks.end())
        p->second.valid = false;
    host.sendEnded(local);
}

bool EarlySend::mayRead(const std::string& localPath, std::int64_t end) {
    std::unique_lock<std::mutex> lock(sharedLock);
    for (;;) {
        auto p = marks.find(localPath);
        // Closed (its upload waits now), renamed, deleted, overwritten below, or stopping.
        if (p == marks.end() || !p->second.valid || !host.sendMayGoOn(localPath))
            return false;
        // Only a chunk with more bytes after it: the last one goes with the upload after the close.
        if (p->second.written > end) {
            p->second.claimed = end;
            return true;
        }
        changeSignal.wait(lock);
    }
}

} // namespace Corvan
