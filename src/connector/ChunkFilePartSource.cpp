#include "connector/ChunkFilePartSource.h"
#include "connector/CorvanConnector.h"
#include "connector/RateLimiter.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <algorithm>
#include <stdexcept>

namespace Corvan {

PartStreamBuf::PartStreamBuf(const std::string& localPath, std::int64_t start, std::int64_t end)
    : Poco::BufferedStreamBuf(bufferSize, std::ios::in), file(localPath, std::ios::in | std::ios::binary),
      startOffset(start), endOffset(end), remaining(end > start ? end - start : 0) {
    if (!file.is_open())
        throw Poco::OpenFileException(localPath);
    CorvanConnector::uploadBytesSent = startOffset;
}

PartStreamBuf::~PartStreamBuf() = default;

int PartStreamBuf::readFromDevice(char* buffer, std::streamsize length) {
    if (remaining <= 0 || !file.good())
        return -1;
    if (!positioned) {
        if (!corvancbfs_largeFileSeekg(file, startOffset))
            throw std::runtime_error("Failed Reading from File");
        positioned = true;
    }
    const std::streamsize want = static_cast<std::streamsize>(std::min<std::int64_t>(length, remaining));
    file.read(buffer, want);
    const std::streamsize got = file.gcount();
    remaining -= got;
    CorvanConnector::uploadBytesSent = endOffset - remaining;
    RateLimiter::uploads().consume(static_cast<std::uint64_t>(got));
    // A file that shrank since its size was taken would send a short chunk that the server
    // accepts as whole, leaving a corrupt copy there; the upload fails instead.
    if (got < want)
        throw std::runtime_error("Failed Reading from File: it ends before byte " +
                                 std::to_string(endOffset));
    return static_cast<int>(got);
}

PartIOS::PartIOS(const std::string& localPath, std::int64_t startOffset, std::int64_t endOffset)
    : buf(localPath, startOffset, endOffset) {
    poco_ios_init(&buf);
}

PartInputStream::PartInputStream(const std::string& localPath, std::int64_t startOffset,
                                 std::int64_t endOffset)
    : PartIOS(localPath, startOffset, endOffset), std::istream(&buf) {
    // A read error inside the buffer must reach the upload, not end the part quietly.
    exceptions(std::ios::badbit);
}

PartInputStream::~PartInputStream() = default;

bool PartInputStream::fileGood() const {
    return buf.good();
}

ChunkFilePartSource::ChunkFilePartSource(const std::string& localPath, std::int64_t startOffset,
                                         std::int64_t endOffset)
    : partStream(localPath, startOffset, endOffset), name(quotedName(Poco::Path(localPath).getFileName())) {
    if (!partStream.fileGood())
        throw std::runtime_error(localPath);
}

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
