/*
 * Serves ranged reads of remote files from memory, without a complete local copy. A read looks up
 * the window for the record's display path and copies from it or from the stretch held before it,
 * while fill moves the window whenever neither holds the wanted byte. Windows grow while the
 * reader goes forward, and once one has continued another, detached threads fetch the following
 * ones, which fill takes in order before it asks the server itself. A window's mutex is held for
 * the whole read; mapMutex guards the table and the size cap, fetchesMutex the count of running
 * fetches.
 */
#include "drive/RangeReader.h"

#include "cache/Cache.h"
#include "cache/CorvanFile.h"
#include "config/Logging.h"
#include "connector/CorvanConnector.h"
#include "drive/CbfsText.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace Corvan {

namespace {} // namespace

RangeReader& RangeReader::instance() {
    static RangeReader reader;
    return reader;
}

void RangeReader::setWindowSize(std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(mapMutex);
    // The floor also catches zero and negative sizes: 0 is stored as 4096. nextWindow takes a
    // remainder by a length limited by this cap, so the cap must stay above zero.
    windowBytes = std::max<std::int64_t>(bytes, 4096);
}

std::int64_t RangeReader::windowSize() const {
    std::lock_guard<std::mutex> lock(mapMutex);
    return windowBytes;
}

std::shared_ptr<RangeReader::Window> RangeReader::windowFor(const std::string& drivePath) {
    std::lock_guard<std::mutex> lock(mapMutex);
    auto& slot = windows[drivePath];
    if (!slot)
        slot = std::make_shared<Window>();
    // Stamped before the eviction below, so the path just asked for has the highest number and the
    // longest unused one goes instead.
    slot->lastUse = ++useCounter;
    while (windows.size() > kMaxWindows) {
        auto oldest = windows.begin();
        for (auto it = windows.begin(); it != windows.end(); ++it)
            if (it->second->lastUse < oldest->second->lastUse)
                oldest = it;
        // A reader still holding the evicted window finishes with it; it is freed afterwards.
        windows.erase(oldest);
    }
    return slot;
}

// A read in progress keeps its window through its own shared_ptr; the next read of this path
// starts with an empty one.
void RangeReader::forget(const std::string& drivePath) {
    std::lock_guard<std::mutex> lock(mapMutex);
    windows.erase(drivePath);
}

int RangeReader::fetchesRunning() {
    std::lock_guard<std::mutex> lock(fetchesMutex);
    return runningFetches;
}

void RangeReader::forgetAll() {
    {
        std::lock_guard<std::mutex> lock(mapMutex);
        windows.clear();
    }
    // A fetch still running holds its own copy of what it needs; a short wait lets it end before
    // the program does.
    std::unique_lock<std::mutex> lock(fetchesMutex);
    fetchesEnded.wait_for(lock, std::chrono::seconds(5), [&] { return runningFetches == 0; });
}

// Raises the flags and drops the jobs without waiting. Each thread still owns its job, so it can
// store its result there, and it stays in runningFetches until it ends.
void RangeReader::Window::stopAhead() {
    for (const auto& job : ahead)
        job->stop = true;
    ahead.clear();
}

// Called with the window's mutex held. A jump sets run to 0, so a lone random read starts no
// threads. Jobs are chained end to end: each begins where the last queued one ends, or where the
// window ends if none is queued.
void RangeReader::readAhead(Window& window, const CorvanFile& record) {
    if (window.run < 1 || window.data.empty())
        return;
    Cache& cache = Cache::instance();
    std::shared_ptr<CorvanConnector> connector;
    while (window.ahead.size() < kReadAheadDepth) {
        const std::int64_t held = window.ahead.empty() ? static_cast<std::int64_t>(window.data.size())
                                                       : window.ahead.back()->length;
        const std::int64_t end = window.ahead.empty()
                                     ? window.start + held
                                     : window.ahead.back()->start + window.ahead.back()->length;
        if (end >= window.fileSize)
            return;
        if (!connector) {
            connector = cache.connector();
            if (!connector || cache.isShuttingDown())
                return;
        }
        auto job = std::make_shared<Prefetch>();
        job->serverPath = window.serverPath;
        job->fileSize = window.fileSize;
        job->start = end;
        // Cut at the end of the file: with fileSize 10000 and end 9000 the length is at most 1000,
        // and the thread asks for bytes 9000 to 9999, both included.
        job->length = std::min(grownLength(held), window.fileSize - end);
        const std::string name = record.getNameUtf8();
        {
            std::lock_guard<std::mutex> lock(fetchesMutex);
            // Counted before the thread exists, so forgetAll cannot see zero while a fetch is
            // about to start. The catch below takes the count back.
            ++runningFetches;
        }
        try {
            std::thread([this, job, connector, name] {
                std::vector<char> bytes;
                const bool ok = connector->downloadRange(job->serverPath, name, job->start,
                                                         job->start + job->length - 1, bytes, &job->stop);
                {
                    std::lock_guard<std::mutex> lock(job->mutex);
                    job->ok = ok;
                    job->data = std::move(bytes);
                    // Set after a failed download too, and under the job's mutex, because
                    // takePrefetch waits for it without a time limit.
                    job->done = true;
                }
                job->ended.notify_all();
                std::lock_guard<std::mutex> lock(fetchesMutex);
                --runningFetches;
                fetchesEnded.notify_all();
            }).detach();
        } catch (const std::exception&) {
            // No thread to spare: the next window is fetched when it is read, as without read-ahead.
            std::lock_guard<std::mutex> lock(fetchesMutex);
            --runningFetches;
            return;
        }
        // Queued only once its thread runs; a job without one would never be done and would block
        // its reader.
        window.ahead.push_back(std::move(job));
    }
}

bool RangeReader::takePrefetch(Window& window, const std::string& serverPath, std::int64_t size,
                               std::int64_t position) {
    if (window.ahead.empty())
        return false;
    std::shared_ptr<Prefetch> job = window.ahead.front();
    // The size and server path must match as well as the start, or bytes fetched for an earlier
    // state of the file would be served.
    if (job->serverPath != serverPath || job->fileSize != size || job->start != position) {
        // The reader went elsewhere: nothing fetched ahead fits any more.
        window.stopAhead();
        return false;
    }
    window.ahead.pop_front();
    std::unique_lock<std::mutex> lock(job->mutex);
    job->ended.wait(lock, [&] { return job->done; });
    if (!job->ok) {
        window.stopAhead();
        return false; // fetched again below, so a passing failure costs one more request
    }
    window.data = std::move(job->data);
    return true;
}

// With nothing held this gives the first window size; otherwise kGrowth times the held length,
// never above the cap.
std::int64_t RangeReader::grownLength(std::int64_t held) const {
    return std::min(windowSize(), std::max(kGrowth * held, std::min(kFirstWindowSize, windowSize())));
}

bool RangeReader::nextWindow(const Window& window, const std::string& serverPath, std::int64_t size,
                             std::int64_t at, std::int64_t& position, std::int64_t& length) const {
    const std::int64_t most = windowSize();
    const std::int64_t first = std::min(kFirstWindowSize, most);
    const bool same = window.fileSize == size && window.serverPath == serverPath && !window.data.empty();
    const auto held = static_cast<std::int64_t>(window.data.size());
    const std::int64_t end = window.start + held;
    const std::int64_t grown = grownLength(held);
    // Anything within one grown window past the end counts as going on. With 4096 bytes held from
    // 0 and a grown length of 8192, a read at 9000 continues from 4096, while one at 12288 is a
    // jump.
    const bool goingOn = same && at >= end && at < end + grown;
    if (goingOn) {
        // Going on: the next window starts where this one ends, so nothing is fetched twice,
        // even when the kernel's read-ahead, on several threads, asks for a later part of it
        // before the bytes right after this one.
        position = end;
        length = grown;
    } else {
        // Aligned down: with first at 4096, a read at 9000 starts at 8192. If the held window
        // starts at 10000, the length below shrinks from 4096 to 1808, which still covers 9000.
        position = at - at % first;
        length = first;
        // A read just before the window (out of order) stops short of what is held already.
        if (same && position < window.start && position + length > window.start)
            length = window.start - position;
    }
    length = std::min(length, size - position);
    return goingOn;
}

void RangeReader::fill(Window& window, const CorvanFile& record, std::int64_t at) {
    const std::string& serverPath = record.getNameWithPathUtf8();
    const std::int64_t size = record.getSize();
    std::int64_t position = 0;
    std::int64_t length = 0;
    const bool goingOn = nextWindow(window, serverPath, size, at, position, length);
    window.run = goingOn ? window.run + 1 : 0;
    // The outgoing bytes are kept as the previous window, but only for the same path and size, so
    // slightly late reads from other threads need no new request.
    if (window.fileSize == size && window.serverPath == serverPath && !window.data.empty()) {
        window.prevStart = window.start;
        window.prevData = std::move(window.data);
    } else {
        window.prevData.clear();
    }
    window.data.clear();
    // Marks the window invalid until new bytes are in place. If the download below throws, the
    // next read matches neither this window nor the previous one and fetches again.
    window.fileSize = -1;
    if (!goingOn)
        window.stopAhead();
    // The second test matters when the cap was raised after the job started: the wanted byte may
    // then lie beyond the fetched part, and the range is requested directly.
    if (takePrefetch(window, serverPath, size, position) &&
        at < position + static_cast<std::int64_t>(window.data.size())) {
        window.start = position;
        window.serverPath = serverPath;
        window.fileSize = size;
        return;
    }
    window.data.clear();

    Cache& cache = Cache::instance();
    std::shared_ptr<CorvanConnector> connector = cache.connector();
    if (!connector || cache.isShuttingDown()) {
        poco_error(cbfsLog(), "Corvan::RangeReader::fill : No server session to read " + serverPath);
        throw std::runtime_error("no server session");
    }
    std::vector<char> bytes;
    if (!connector->downloadRange(serverPath, record.getNameUtf8(), position, position + length - 1, bytes)) {
        // A failed request, a cut body or a server that answered with anything but exactly this
        // range: serving it would hand the reader wrong bytes.
        poco_error(cbfsLog(), "Corvan::RangeReader::fill : Error downloading bytes " +
                                  std::to_string(position) + "-" + std::to_string(position + length - 1) +
                                  " of " + serverPath);
        throw std::runtime_error("ranged download failed");
    }
    window.data = std::move(bytes);
    window.start = position;
    window.serverPath = serverPath;
    window.fileSize = size;
    logTrace("Corvan::RangeReader::fill : " + serverPath + " [" + std::to_string(position) + ", " +
             std::to_string(position + length) + ")");
}

std::uint32_t RangeReader::read(const std::shared_ptr<CorvanFile>& record, std::int64_t position,
                                char* buffer, std::uint32_t count) {
    const std::int64_t size = record->getSize();
    if (position < 0 || position >= size || count == 0)
        return 0;
    const std::int64_t n = std::min<std::int64_t>(count, size - position);

    std::shared_ptr<Window> window = windowFor(record->getDisplayNameWithPathUtf8());
    // Held through downloads as well, so readers of one file take turns while other files go on.
    std::lock_guard<std::mutex> lock(window->mutex);
    std::int64_t delivered = 0;
    // A read longer than the window takes several windows: a short read would look like the end
    // of the file to the kernel.
    auto holds = [](std::int64_t start, const std::vector<char>& data, std::int64_t at) {
        return at >= start && at < start + static_cast<std::int64_t>(data.size());
    };
    while (delivered < n) {
        const std::int64_t at = position + delivered;
        const bool current = window->fileSize == size && window->serverPath == record->getNameWithPathUtf8();
        const bool inPrevious = current && holds(window->prevStart, window->prevData, at);
        // The loop relies on fill either leaving a window that holds this byte or throwing; each
        // pass then copies at least one byte. An exception leaves read without a count, even if
        // earlier passes filled part of the buffer.
        if (!inPrevious && (!current || !holds(window->start, window->data, at)))
            fill(*window, *record, at);
        const std::int64_t start = inPrevious ? window->prevStart : window->start;
        const std::vector<char>& data = inPrevious ? window->prevData : window->data;
        const std::int64_t offset = at - start;
        const std::int64_t take =
            std::min<std::int64_t>(n - delivered, static_cast<std::int64_t>(data.size()) - offset);
        std::memcpy(buffer + delivered, data.data() + offset, static_cast<std::size_t>(take));
        delivered += take;
    }
    // Runs after reads served from memory too, so the queue is refilled as soon as a job has been
    // taken.
    readAhead(*window, *record);
    return static_cast<std::uint32_t>(delivered);
}

} // namespace Corvan
