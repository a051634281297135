#pragma once
// The part stream of the chunked upload: one byte range of a local file, read straight from
// the file as the multipart form writes the request, so that no chunk is held in memory.
//
// How it is used: chunkedUploadFile adds `new ChunkFilePartSource(localPath, offset, end)` to
// an HTMLForm as the part "attachment"; the form owns it and destroys it with the request.
// PartStreamBuf positions the file at the range start (64-bit, beyond 4 GiB) on the first read
// and then delivers at most end - start bytes through a 1024-byte buffer.
//
// Locking: none; one instance serves one request on one thread.
//
// On failure: a file that cannot be opened raises Poco::FileException from the constructor;
// a stream that is not good after opening raises the path as std::string; a range start that
// cannot be reached makes the first read throw the text "Failed Reading from File" (a
// std::runtime_error). A file shorter than the range ends the part early. Writing is refused.

#include <cstdint>
#include <fstream>
#include <istream>
#include <string>

#include <Poco/BufferedStreamBuf.h>
#include <Poco/Net/PartSource.h>

namespace Corvan {

class PartStreamBuf : public Poco::BufferedStreamBuf {
public:
    static constexpr std::streamsize bufferSize = 1024;

    PartStreamBuf(const std::string& localPath, std::int64_t startOffset, std::int64_t endOffset);
    ~PartStreamBuf() override;

    bool good() const { return file.good(); }
    std::int64_t remainingBytes() const { return remaining; }

protected:
    int readFromDevice(char* buffer, std::streamsize length) override;
    int writeToDevice(const char*, std::streamsize) override { return -1; }

private:
    std::ifstream file;
    const std::int64_t startOffset;
    const std::int64_t endOffset;
    std::int64_t remaining;
    bool positioned = false;
};

// The stream base that owns one PartStreamBuf.
class PartIOS : public virtual std::ios {
public:
    PartIOS(const std::string& localPath, std::int64_t startOffset, std::int64_t endOffset);
    PartStreamBuf* rdbuf() { return &buf; }

protected:
    PartStreamBuf buf;
};

class PartInputStream : public PartIOS, public std::istream {
public:
    PartInputStream(const std::string& localPath, std::int64_t startOffset, std::int64_t endOffset);
    ~PartInputStream() override;
    // True while the underlying file stream is good.
    bool fileGood() const;
};

class ChunkFilePartSource : public Poco::Net::PartSource {
public:
    // Bytes [startOffset, endOffset) of `localPath`; content type application/octet-stream.
    ChunkFilePartSource(const std::string& localPath, std::int64_t startOffset, std::int64_t endOffset);
    ~ChunkFilePartSource() override;

    std::istream& stream() override { return partStream; }
    // The last component of the local path.
    /// The file's name as the form writes it between quotes (escaped, see quotedName).
    const std::string& filename() const override { return name; }
    /// `fileName` with `"` and `\` escaped, as an HTTP quoted string holds them.
    static std::string quotedName(const std::string& fileName);
    /// False when the name holds a control character, which no header can carry intact.
    static bool canTravel(const std::string& fileName);

private:
    PartInputStream partStream;
    std::string name;
};

} // namespace Corvan
