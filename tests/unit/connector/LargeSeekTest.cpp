// The 64-bit seek helpers reach positions beyond what one 32-bit stream offset can express, in
// relative steps; a wrong step count or direction puts a download or an upload chunk at the wrong
// place in the file.

#include "LogCapture.h"
#include "connector/CorvanConnector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <istream>
#include <ostream>
#include <streambuf>
#include <utility>
#include <vector>

namespace {

// Records every positioning request; optionally refuses the n-th one.
class RecordingBuf : public std::streambuf {
public:
    explicit RecordingBuf(int failAt = -1) : failAt(failAt) {}
    std::vector<std::pair<std::streamoff, std::ios::seekdir>> moves;
    std::int64_t position = 0;

protected:
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override {
        moves.emplace_back(off, dir);
        if (static_cast<int>(moves.size()) - 1 == failAt)
            return pos_type(off_type(-1));
        position = dir == std::ios::beg ? off : position + off;
        return pos_type(position);
    }

private:
    int failAt;
};

const std::int64_t fiveGiB = 5LL * 1024 * 1024 * 1024;
const std::int64_t stepMax = 2147483647;

TEST(LargeFileSeek, InputReachesFiveGiBInThreeRelativeSteps) {
    RecordingBuf buf;
    std::istream in(&buf);
    ASSERT_TRUE(Corvan::corvancbfs_largeFileSeekg(in, fiveGiB));
    ASSERT_EQ(buf.moves.size(), 4u);
    EXPECT_EQ(buf.moves[0], std::make_pair(std::streamoff(0), std::ios::beg));
    EXPECT_EQ(buf.moves[1], std::make_pair(std::streamoff(stepMax), std::ios::cur));
    EXPECT_EQ(buf.moves[2], std::make_pair(std::streamoff(stepMax), std::ios::cur));
    EXPECT_EQ(buf.moves[3], std::make_pair(std::streamoff(fiveGiB - 2 * stepMax), std::ios::cur));
    EXPECT_EQ(buf.position, fiveGiB);
}

TEST(LargeFileSeek, OutputUsesTheSameStepsAndClearsAnEarlierError) {
    RecordingBuf buf;
    std::ostream out(&buf);
    out.setstate(std::ios::failbit); // left over from an earlier failure
    ASSERT_TRUE(Corvan::corvancbfs_largeFileSeekgOut(out, stepMax + 1));
    ASSERT_EQ(buf.moves.size(), 3u);
    EXPECT_EQ(buf.moves[1].first, stepMax);
    EXPECT_EQ(buf.moves[2].first, 1);
    EXPECT_EQ(buf.position, stepMax + 1);
}

TEST(LargeFileSeek, ZeroStaysAtTheStart) {
    RecordingBuf buf;
    std::istream in(&buf);
    ASSERT_TRUE(Corvan::corvancbfs_largeFileSeekg(in, 0));
    ASSERT_EQ(buf.moves.size(), 1u);
    EXPECT_EQ(buf.moves[0].second, std::ios::beg);
}

TEST(LargeFileSeek, AFailedStepStopsAndReportsFalse) {
    CorvanTest::LogCapture capture;
    RecordingBuf buf(/*failAt=*/2);
    std::istream in(&buf);
    EXPECT_FALSE(Corvan::corvancbfs_largeFileSeekg(in, fiveGiB));
    EXPECT_EQ(buf.moves.size(), 3u) << "no step after the failed one";
}

} // namespace
