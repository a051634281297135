#pragma once
// The part stream of the chunked upload: one byte range of a local file, read whole into memory
// when the part is made, then written into the request from there.
//
// Reading the range first lets the upload ask whether the file changed while it was being read
// before a byte of it goes out (a copy changed mid-read must never reach the server as the file),
// and lets the request carry it in large pieces. One range is at most one
// upload chunk (10 MiB); a large range's memory is mapped for it and handed back to the system
// when the part goes, so a burst of uploads leaves no grown heap behind.
//
// How it is used: chunkedUploadFile makes one ChunkBytes for the whole upload and, per chunk, a
// ChunkFilePartSource(localPath, offset, end, &bytes) that reads the range into it; it writes the
// multipart envelope around bytes() itself, so the chunk goes to the socket in large pieces. As a
// PartSource it also serves an HTMLForm through stream().
//
// Locking: none; one instance serves one request on one thread.
//
// On failure: a file that cannot be opened raises Poco::OpenFileException from the constructor;
// a file that ends before the range does (it shrank since its size was taken) raises
// std::runtime_error "Failed Reading from File: ..." from the constructor, so the server never
// receives a short chunk as whole. Writing is refused.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include <Poco/BufferedStreamBuf.h>
#include <Poco/Net/PartSource.h>

namespace Corvan {

// Bytes held in memory of their own (mapped for a large range), released on destruction.
class ChunkBytes {
public:
    explicit ChunkBytes(std::size_t size);
    ~ChunkBytes();
    ChunkBytes(const ChunkBytes&) = delete;
    ChunkBytes& operator=(const ChunkBytes&) = delete;
    char* data() { return bytes; }
    const char* data() const { return bytes; }
    std::size_t size() const { return length; }

private:
    char* bytes = nullptr;
    std::size_t length = 0;
};

class PartStreamBuf : public Poco::BufferedStreamBuf {
public:
    static constexpr std::streamsize bufferSize = 65536;

    // Reads bytes [startOffset, endOffset) of the file now, into `into` when given (it must hold
    // the range), else into memory of its own.
    PartStreamBuf(const std::string& localPath, std::int64_t startOffset, std::int64_t endOffset,
                  ChunkBytes* into = nullptr);
    const char* bytes() const { return chunk->data(); }
    ~PartStreamBuf() override;

    std::int64_t remainingBytes() const { return endOffset - startOffset - static_cast<std::int64_t>(next); }
    std::int64_t length() const { return endOffset - startOffset; }

protected:
    int readFromDevice(char* buffer, std::streamsize length) override;
    int writeToDevice(const char*, std::streamsize) override { return -1; }

private:
    const std::int64_t startOffset;
    const std::int64_t endOffset;
    std::unique_ptr<ChunkBytes> own;
    ChunkBytes* chunk;
    std::size_t next = 0; // the first byte not yet handed to the request
};

// The stream base that owns one PartStreamBuf.
class PartIOS : public virtual std::ios {
public:
    PartIOS(const std::string& localPath, std::int64_t startOffset, std::int64_t endOffset, ChunkBytes* into);
    PartStreamBuf* rdbuf() { return &buf; }

protected:
    PartStreamBuf buf;
};

class PartInputStream : public PartIOS, public std::istream {
public:
    PartInputStream(const std::string& localPath, std::int64_t startOffset, std::int64_t endOffset,
                    ChunkBytes* into);
    ~PartInputStream() override;
    std::int64_t length() const { return buf.length(); }
    const char* bytes() const { return buf.bytes(); }
};

class ChunkFilePartSource : public Poco::Net::PartSource {
public:
    // Bytes [startOffset, endOffset) of `localPath`; content type application/octet-stream.
    ChunkFilePartSource(const std::string& localPath, std::int64_t startOffset, std::int64_t endOffset,
                        ChunkBytes* into = nullptr);
    ~ChunkFilePartSource() override;
    /// The range's bytes, as read when the part was made.
    const char* bytes() const { return partStream.bytes(); }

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
