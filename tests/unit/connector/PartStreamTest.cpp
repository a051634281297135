// The upload's part stream reads exactly one byte range of the local file. Tested directly on a
// sparse file, so that ranges beyond 4 GiB cost no disk space.

#include "TempFolder.h"
#include "connector/ChunkFilePartSource.h"

#include <Poco/Exception.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Reads the way the multipart form writer does, through the stream's read().
std::string readAll(std::istream& in) {
    std::ostringstream out;
    Poco::StreamCopier::copyStream(in, out);
    return out.str();
}

class PartStream : public ::testing::Test {
protected:
    CorvanTest::TempFolder dir{"partstream"}; // removed with its contents at the end of the test
    std::string path;

    void SetUp() override { path = dir.path() + "/chunk source.bin"; }
    void writeAt(std::int64_t offset, const std::string& data, std::int64_t size) {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
        ::close(fd);
    }
};

TEST_F(PartStream, RangeBeyondFourGiBIsReadFromTheRightPlace) {
    const std::int64_t at = 4LL * 1024 * 1024 * 1024 + 4097; // above 2^32, not buffer-aligned
    writeAt(at, "MARKER-1234", at + 4096);
    Corvan::ChunkFilePartSource source(path, at - 2, at + 13);
    EXPECT_EQ(readAll(source.stream()), std::string("\0\0MARKER-1234\0\0", 15));
    EXPECT_EQ(source.filename(), "chunk source.bin");
    EXPECT_EQ(source.mediaType(), "application/octet-stream");
}

TEST_F(PartStream, RangeLongerThanTheBufferComesWholeAndEndsAtItsEnd) {
    std::string data;
    for (int i = 0; i < 5000; ++i)
        data += static_cast<char>('a' + i % 26);
    {
        std::ofstream out(path, std::ios::binary);
        out << data;
    }
    Corvan::ChunkFilePartSource first(path, 0, 3000);
    EXPECT_EQ(readAll(first.stream()), data.substr(0, 3000));
    Corvan::ChunkFilePartSource second(path, 3000, 5000);
    EXPECT_EQ(readAll(second.stream()), data.substr(3000));
}

TEST_F(PartStream, FileShorterThanTheRangeFailsInsteadOfSendingAShortChunk) {
    {
        std::ofstream out(path, std::ios::binary);
        out << "0123456789";
    }
    // The range is read when the part is made: a short file fails there, before any request.
    EXPECT_THROW(Corvan::ChunkFilePartSource(path, 5, 20), std::runtime_error);
}

TEST_F(PartStream, MissingFileRaisesTheLibraryFileException) {
    EXPECT_THROW(Corvan::ChunkFilePartSource(path + ".missing", 0, 10), Poco::FileException);
}

} // namespace
