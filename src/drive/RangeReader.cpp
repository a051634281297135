#include "drive/RangeReader.h"

#include "cache/Cache.h"
#include "config/Logging.h"
#include "connector/CorvanConnector.h"
#include "drive/CbfsText.h"
#include "drive/CorvanFile.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/TemporaryFile.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace Corvan {

namespace {

Poco::Logger& log() {
    return Poco::Logger::get(kLogCbfs);
}

// Removes the scratch file whatever way the fetch ends.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& folder) : path(Poco::TemporaryFile::tempName(folder)) {}
    ~ScratchFile() {
        try {
            Poco::File f(path);
            if (f.exists())
                f.remove();
        } catch (...) {
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string path;
};

} // namespace

RangeReader& RangeReader::instance() {
    static RangeReader reader;
    return reader;
}

void RangeReader::setWindowSize(std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(mapMutex);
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

void RangeReader::forget(const std::string& drivePath) {
    std::lock_guard<std::mutex> lock(mapMutex);
    windows.erase(drivePath);
}

void RangeReader::forgetAll() {
    std::lock_guard<std::mutex> lock(mapMutex);
    windows.clear();
}

void RangeReader::fill(Window& window, const CorvanFile& record, std::int64_t position) {
    const std::string& serverPath = record.getNameWithPathUtf8();
    const std::int64_t size = record.getSize();
    const std::int64_t length = std::min(windowSize(), size - position);
    window.data.clear();
    window.fileSize = -1;

    Cache& cache = Cache::instance();
    std::shared_ptr<CorvanConnector> connector = cache.connector();
    if (!connector || cache.isShuttingDown()) {
        poco_error(log(), "Corvan::RangeReader::fill : No server session to read " + serverPath);
        throw std::runtime_error("no server session");
    }
    const std::string folder = cache.dataDirectory() + "/rangeread";
    Poco::File(folder).createDirectories();
    ScratchFile scratch(folder);

    // The connector writes a ranged body at its own offset, so the scratch file holds the
    // window at [position, position + length) and nothing before it (a sparse file).
    if (!connector->downloadFile(serverPath, record.getNameUtf8(), scratch.path, "", position,
                                 position + length - 1)) {
        poco_error(log(), "Corvan::RangeReader::fill : Error downloading bytes " + std::to_string(position) +
                              "-" + std::to_string(position + length - 1) + " of " + serverPath);
        throw std::runtime_error("ranged download failed");
    }
    const auto got = static_cast<std::int64_t>(Poco::File(scratch.path).getSize());
    if (got != position + length) {
        // A cut body or a server that answered with the whole file: serving it would hand the
        // reader wrong bytes.
        poco_error(log(), "Corvan::RangeReader::fill : Server sent " + std::to_string(got - position) +
                              " bytes instead of " + std::to_string(length) + " for " + serverPath);
        throw std::runtime_error("ranged download incomplete");
    }
    std::ifstream in(scratch.path, std::ios::binary);
    in.seekg(position);
    window.data.resize(static_cast<std::size_t>(length));
    in.read(window.data.data(), length);
    if (in.gcount() != length) {
        window.data.clear();
        poco_error(log(), "Corvan::RangeReader::fill : Cannot read back the window of " + serverPath);
        throw std::runtime_error("ranged download unreadable");
    }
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
    std::lock_guard<std::mutex> lock(window->mutex);
    std::int64_t delivered = 0;
    // A read longer than the window takes several windows: a short read would look like the end
    // of the file to the kernel.
    while (delivered < n) {
        const std::int64_t at = position + delivered;
        const bool current = window->fileSize == size && window->serverPath == record->getNameWithPathUtf8();
        const std::int64_t end = window->start + static_cast<std::int64_t>(window->data.size());
        if (!current || at < window->start || at >= end)
            fill(*window, *record, at);
        const std::int64_t offset = at - window->start;
        const std::int64_t take =
            std::min<std::int64_t>(n - delivered, static_cast<std::int64_t>(window->data.size()) - offset);
        std::memcpy(buffer + delivered, window->data.data() + offset, static_cast<std::size_t>(take));
        delivered += take;
    }
    return static_cast<std::uint32_t>(delivered);
}

} // namespace Corvan
