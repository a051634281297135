#include "connector/ChunkFilePartSource.h"
#include "connector/RateLimiter.h"
#include "connector/UploadProgress.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Corvan {

namespace {
// Below this a range lives on the heap: unmapping memory makes every core drop its address
// cache, which costs a small file's upload more than the upload's own work.
constexpr std::size_t kMappedFrom = std::size_t(1) << 20;
} // namespace

ChunkBytes::ChunkBytes(std::size_t size) : length(size) {
    if (size == 0)
        return;
    if (size < kMappedFrom) {
        bytes = static_cast<char*>(std::malloc(size));
        if (!bytes)
            throw std::bad_alloc();
        return;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    bytes = static_cast<char*>(p);
}

ChunkBytes::~ChunkBytes() {
    if (!bytes)
        return;
    if (length < kMappedFrom)
        std::free(bytes);
    else
        ::munmap(bytes, length);
}

PartStreamBuf::PartStreamBuf(const std::string& localPath, std::int64_t start, std::int64_t end,
                             ChunkBytes* into)
    : Poco::BufferedStreamBuf(std::clamp<std::streamsize>(end - start, 1, bufferSize), std::ios::in),
      startOffset(start), endOffset(end > start ? end : start), chunk(into) {
    const auto wanted = static_cast<std::size_t>(endOffset - startOffset);
    if (!chunk || chunk->size() < wanted) {
        own = std::make_unique<ChunkBytes>(wanted);
        chunk = own.get();
    }
    const int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Poco::OpenFileException(localPath);
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t n = ::pread(fd, chunk->data() + got, wanted - got,
                                  static_cast<off_t>(startOffset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A file that shrank since its size was taken would send a short chunk that the server
    // accepts as whole, leaving a corrupt copy there; the upload fails instead.
    if (got < wanted)
        throw std::runtime_error("Failed Reading from File: " + localPath + " ends before byte " +
                                 std::to_string(endOffset));
    UploadProgress::bytesSent = startOffset;
}

PartStreamBuf::~PartStreamBuf() = default;

int PartStreamBuf::readFromDevice(char* buffer, std::streamsize length) {
    const auto size = static_cast<std::size_t>(endOffset - startOffset);
    if (next >= size)
        return -1;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), size - next);
    std::memcpy(buffer, chunk->data() + next, n);
    next += n;
    UploadProgress::bytesSent = startOffset + static_cast<std::int64_t>(next);
    RateLimiter::uploads().consume(static_cast<std::uint64_t>(n));
    return static_cast<int>(n);
}

PartIOS::PartIOS(const std::string& localPath, std::int64_t startOffset, std::int64_t endOffset,
                 ChunkBytes* into)
    : buf(localPath, startOffset, endOffset, into) {
    poco_ios_init(&buf);
}

PartInputStream::PartInputStream(const std::string& localPath, std::int64_t startOffset,
                                 std::int64_t endOffset, ChunkBytes* into)
    : PartIOS(localPath, startOffset, endOffset, into), std::istream(&buf) {
    // A read error inside the buffer must reach the upload, not end the part quietly.
    exceptions(std::ios::badbit);
}

PartInputStream::~PartInputStream() = default;

ChunkFilePartSource::ChunkFilePartSource(const std::string& localPath, std::int64_t startOffset,
                                         std::int64_t endOffset, ChunkBytes* into)
    : partStream(localPath, startOffset, endOffset, into),
      name(quotedName(Poco::Path(localPath).getFileName())) {}

bool ChunkFilePartSource::canTravel(const std::string& fileName) {
    return std::none_of(fileName.begin(), fileName.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

std::string ChunkFilePartSource::quotedName(const std::string& fileName) {
    // The form writer puts the name between double quotes as it stands: inside an HTTP quoted
    // string, a quote or a backslash must be escaped, or the server reads another name.
    std::string out;
    out.reserve(fileName.size());
    for (char c : fileName) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

ChunkFilePartSource::~ChunkFilePartSource() = default;

} // namespace Corvan
