// Sending a large file while it is still written: only its leading whole chunks go, as its bytes
// arrive, never the last one; a change below what was read spoils what was sent, so the upload
// after the close starts over; the close, a rename, a delete and a stop end the send; one file
// at a time; a threshold of 0 never sends.
//
// The first group drives EarlySend on its own, with a fake send function that sends chunks the
// way the connector does and a small stand-in for the queue's bookkeeping. The second drives it
// through the real upload queue (fake upload and send functions, real local files), to show that
// the queue's close, rename, delete and stop reach it, and that the upload after the close
// resumes where the early send ended.

#include "TempFolder.h"

#include "uploads/EarlySend.h"
#include "uploads/UploadQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Corvan::EarlySend;
using Corvan::UploadQueue;
using Corvan::UploadResult;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ends = std::vector<std::int64_t>;

constexpr std::int64_t kChunk = 10;
constexpr std::int64_t kThreshold = 2 * kChunk;

// Polls `done` for at most 30 s.
bool eventually(const std::function<bool()>& done) {
    const auto end = Clock::now() + 30s;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The server's side: the chunks it accepted, per file, as the connector sends them (each chunk
// only after mayRead said yes for its end).
class FakeServer {
public:
    enum class Fault { None, RefuseSecondChunk, ThrowOnSecondChunk };

    explicit FakeServer(Fault fault = Fault::None) : fault(fault) {}

    EarlySend::SendFunction sender() {
        return [this](const std::string& serverFolder, const std::string& local,
                      const std::function<bool(std::int64_t)>& mayRead,
                      const std::function<void(std::int64_t)>& sent) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                folders[local] = serverFolder;
                ++sends[local];
            }
            for (std::int64_t offset = 0;; offset += kChunk) {
                asking = offset + kChunk;
                if (!mayRead(offset + kChunk))
                    break;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (offset > 0 && fault == Fault::RefuseSecondChunk)
                        return false;
                    if (offset > 0 && fault == Fault::ThrowOnSecondChunk)
                        throw std::runtime_error("connection reset");
                    chunks[local].push_back(offset + kChunk);
                }
                sent(offset + kChunk);
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++ends[local];
            return true;
        };
    }
    Ends chunksOf(const std::string& local) {
        std::lock_guard<std::mutex> lock(mutex);
        return chunks[local];
    }
    int sendsOf(const std::string& local) {
        std::lock_guard<std::mutex> lock(mutex);
        return sends[local];
    }
    // Sends of `local` that ended because mayRead said no.
    int stoppedOf(const std::string& local) {
        std::lock_guard<std::mutex> lock(mutex);
        return ends[local];
    }
    std::string folderOf(const std::string& local) {
        std::lock_guard<std::mutex> lock(mutex);
        return folders[local];
    }
    std::atomic<std::int64_t> asking{0}; // the end of the chunk the running send asks about

private:
    const Fault fault;
    std::mutex mutex;
    std::map<std::string, Ends> chunks;
    std::map<std::string, int> sends, ends;
    std::map<std::string, std::string> folders;
};

// ------------------------------------------------------------------------------------------------
// EarlySend on its own

// Stands in for the upload queue: which files are being written, which are sent whole, and the
// one early send in flight with whether its file changed since it started.
struct QueueStandIn final : EarlySend::Host {
    const std::string* writingInto(const std::string& local) const override {
        auto w = writing.find(local);
        return w == writing.end() ? nullptr : &w->second;
    }
    bool uploading(const std::string& local) const override {
        return wholeUploads.count(local) > 0 || running == local;
    }
    void sendStarts(const std::string& local, const std::string&) override {
        running = local;
        changed = false;
        started.push_back(local);
    }
    bool sendMayGoOn(const std::string& local) const override {
        if (asking)
            asked.push_back(*asking);
        return !stopping && running == local && !changed && writing.count(local);
    }
    void sendEnded(const std::string& local) override {
        running.clear();
        ended.push_back(local);
    }

    std::mutex lock;                            // the lock the queue shares with its early send
    std::map<std::string, std::string> writing; // local path -> server folder
    std::set<std::string> wholeUploads;
    std::string running;
    bool changed = false;
    bool stopping = false;
    std::vector<std::string> started, ended;
    // Which chunk's end each question of the send was about: once one shows here (read under the
    // lock), the send has had its answer or waits for the next change.
    const std::atomic<std::int64_t>* asking = nullptr;
    mutable std::vector<std::int64_t> asked;
};

struct EarlySendRig {
    explicit EarlySendRig(FakeServer::Fault fault = FakeServer::Fault::None,
                          std::int64_t threshold = kThreshold)
        : server(fault) {
        queue.asking = &server.asking;
        early.configure(server.sender(), threshold);
    }
    ~EarlySendRig() {
        {
            std::lock_guard<std::mutex> guard(queue.lock);
            queue.stopping = true;
            early.wake();
        }
        for (auto& w : workers)
            w.join();
    }
    void beginWriting(const std::string& local, const std::string& folder = "/Docs") {
        std::lock_guard<std::mutex> guard(queue.lock);
        queue.writing[local] = folder;
    }
    // A change of the queue's bookkeeping, as the queue makes it: under the shared lock, then
    // whoever waits is woken.
    void change(const std::function<void()>& what) {
        std::lock_guard<std::mutex> guard(queue.lock);
        what();
        early.wake();
    }
    bool ready() {
        std::lock_guard<std::mutex> guard(queue.lock);
        return early.ready();
    }
    // Runs the waiting send on a thread of its own, as a queue worker does, and waits until it
    // has started.
    void startSend(const std::string& local) {
        ASSERT_TRUE(ready());
        workers.emplace_back([this] {
            std::unique_lock<std::mutex> guard(queue.lock);
            if (early.ready())
                early.run(guard);
        });
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> guard(queue.lock);
            return std::count(queue.started.begin(), queue.started.end(), local) > 0;
        }));
    }
    // How often the send asked about the chunk ending at `end`.
    std::size_t askedAbout(std::int64_t end) {
        std::lock_guard<std::mutex> guard(queue.lock);
        return static_cast<std::size_t>(std::count(queue.asked.begin(), queue.asked.end(), end));
    }
    bool sendEnded(const std::string& local) {
        return eventually([&] {
            std::lock_guard<std::mutex> guard(queue.lock);
            return queue.running.empty() && std::count(queue.ended.begin(), queue.ended.end(), local) > 0;
        });
    }
    // A file written to 25 bytes, its send started and its first two chunks accepted; the send
    // waits for a byte past 30 before reading the third.
    void twoChunksSent(const std::string& local) {
        beginWriting(local);
        ASSERT_TRUE(early.noteWrite(local, 0, 25));
        startSend(local);
        ASSERT_TRUE(eventually([&] {
            return server.chunksOf(local) == Ends{10, 20};
        })) << ::testing::PrintToString(server.chunksOf(local));
    }

    QueueStandIn queue;
    FakeServer server;
    EarlySend early{queue.lock, queue};
    std::vector<std::thread> workers;
};

const std::string kFile = "/cache/Docs/big.bin";

TEST(EarlySend, LeadingChunksGoAsBytesArriveButNeverTheLast) {
    EarlySendRig rig;
    rig.beginWriting(kFile, "/Docs/Sub");
    EXPECT_FALSE(rig.early.noteWrite(kFile, 0, 15)) << "below the threshold nothing is sent";
    EXPECT_FALSE(rig.ready());
    EXPECT_TRUE(rig.early.noteWrite(kFile, 15, 25)) << "past the threshold a send waits for a thread";
    rig.startSend(kFile);
    ASSERT_TRUE(eventually([&] { return rig.server.chunksOf(kFile) == Ends{10, 20}; }));
    EXPECT_EQ(rig.server.folderOf(kFile), "/Docs/Sub");

    // More bytes arrive: the chunk they complete goes once a byte beyond it is written.
    EXPECT_FALSE(rig.early.noteWrite(kFile, 25, 31));
    ASSERT_TRUE(eventually([&] { return rig.server.chunksOf(kFile) == Ends{10, 20, 30}; }));
    // The file ends exactly on a chunk's end: that chunk is its last, and waits for the close,
    // even once the send has looked at it with all its bytes written.
    ASSERT_TRUE(eventually([&] { return rig.askedAbout(40) > 0; }));
    const std::size_t asked = rig.askedAbout(40); // it waits for more bytes now
    EXPECT_FALSE(rig.early.noteWrite(kFile, 31, 40));
    ASSERT_TRUE(eventually([&] { return rig.askedAbout(40) > asked; }));
    rig.change([&] { rig.queue.writing.erase(kFile); }); // closed
    ASSERT_TRUE(rig.sendEnded(kFile));

    EXPECT_EQ(rig.server.chunksOf(kFile), (Ends{10, 20, 30}));
    EXPECT_EQ(rig.server.stoppedOf(kFile), 1) << "the close stops the send through mayRead";
    EXPECT_EQ(rig.early.takePresent(kFile), 30) << "the upload after the close resumes there";
    EXPECT_EQ(rig.early.takePresent(kFile), 0) << "the mark is used up";
}

// A change after two chunks were accepted: at or above their end the send goes on and what it
// sent is kept; below it what the server holds is spoilt and the upload starts from byte 0.
TEST(EarlySend, AChangeBelowWhatWasReadSpoilsWhatWasSent) {
    struct Case {
        const char* what;
        std::int64_t position, end; // end == position: a truncation
        std::int64_t present;       // what takePresent gives after the close
    };
    const Case cases[] = {
        {"write inside the first chunk", 5, 8, 0},
        {"write across the end of what was read", 19, 21, 0},
        {"truncation below what was read", 12, 12, 0},
        {"truncation to nothing", 0, 0, 0},
        {"write starting where the read ended", 20, 22, 20},
        {"truncation where the read ended", 20, 20, 20},
        {"append", 25, 28, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EarlySendRig rig;
        rig.twoChunksSent(kFile);
        EXPECT_FALSE(rig.early.noteWrite(kFile, c.position, c.end));
        if (c.present == 0) {
            EXPECT_TRUE(rig.sendEnded(kFile)) << "a spoilt send stops by itself";
        }
        rig.change([&] { rig.queue.writing.erase(kFile); });
        ASSERT_TRUE(rig.sendEnded(kFile));
        EXPECT_EQ(rig.server.chunksOf(kFile), (Ends{10, 20})) << "nothing more was read";
        EXPECT_EQ(rig.early.takePresent(kFile), c.present);
    }
}

// Whatever ends it, the send stops at its next question and hands the file back; what it sent
// counts only for a file still under its name.
TEST(EarlySend, CloseRenameDeleteAndStopEndTheSend) {
    struct Case {
        const char* what;
        std::function<void(EarlySendRig&)> act; // under the shared lock
        std::int64_t present;
    };
    const Case cases[] = {
        {"close", [](EarlySendRig& r) { r.queue.writing.erase(kFile); }, 20},
        {"stop", [](EarlySendRig& r) { r.queue.stopping = true; }, 20},
        {"rename",
         [](EarlySendRig& r) {
             // The queue carries the request to the new name and drops the old name's marks.
             r.queue.writing.erase(kFile);
             r.queue.writing["/cache/Docs/renamed.bin"] = "/Docs";
             r.queue.changed = true;
             r.early.forget(kFile);
         },
         0},
        {"delete",
         [](EarlySendRig& r) {
             r.queue.writing.erase(kFile);
             r.queue.changed = true;
             r.early.forget(kFile);
         },
         0},
        {"delete of its folder",
         [](EarlySendRig& r) {
             r.queue.writing.erase(kFile);
             r.queue.changed = true;
             r.early.forget("/cache/Docs");
         },
         0},
        {"another file renamed onto its name",
         [](EarlySendRig& r) {
             r.queue.changed = true;
             r.early.forget(kFile);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EarlySendRig rig;
        rig.twoChunksSent(kFile);
        rig.change([&] { c.act(rig); });
        ASSERT_TRUE(rig.sendEnded(kFile));
        EXPECT_EQ(rig.server.stoppedOf(kFile), 1);
        EXPECT_EQ(rig.early.takePresent(kFile), c.present);
        EXPECT_EQ(rig.early.takePresent("/cache/Docs/renamed.bin"), 0) << "a new name is sent whole";
    }
}

TEST(EarlySend, OneFileAtATime) {
    EarlySendRig rig;
    const std::string other = "/cache/Docs/other.bin";
    rig.beginWriting(other);
    rig.twoChunksSent(kFile);
    EXPECT_FALSE(rig.early.noteWrite(other, 0, 50)) << "another file waits while one is sent";
    EXPECT_FALSE(rig.ready());

    rig.change([&] { rig.queue.writing.erase(kFile); });
    ASSERT_TRUE(rig.sendEnded(kFile));
    EXPECT_EQ(rig.early.takePresent(other), 0) << "nothing of it was sent meanwhile";
    EXPECT_TRUE(rig.early.noteWrite(other, 50, 55)) << "its next write gives it its turn";
    rig.startSend(other);
    ASSERT_TRUE(eventually([&] { return rig.server.chunksOf(other) == Ends{10, 20, 30, 40, 50}; }));
    EXPECT_EQ(rig.server.chunksOf(kFile), (Ends{10, 20}));
}

// Forgetting a folder drops the marks below it, not those of a neighbour whose name starts the
// same ("a b" sorts between "a" and "a/x").
TEST(EarlySend, ForgettingAFolderKeepsItsNeighbours) {
    EarlySendRig rig;
    const std::string inside = "/cache/a/x.bin", neighbour = "/cache/a b", folderItself = "/cache/a";
    for (const std::string& local : {neighbour, inside}) {
        rig.twoChunksSent(local);
        rig.change([&] { rig.queue.writing.erase(local); });
        ASSERT_TRUE(rig.sendEnded(local));
    }
    rig.change([&] { rig.early.forget(folderItself); });
    EXPECT_EQ(rig.early.takePresent(inside), 0);
    EXPECT_EQ(rig.early.takePresent(neighbour), 20);
}

// Which writes start a send at all.
TEST(EarlySend, OnlyAFileWrittenPastTheThresholdIsSent) {
    struct Case {
        const char* what;
        std::int64_t threshold;
        std::function<void(QueueStandIn&)> state;
        std::int64_t end;
        bool starts;
    };
    const auto writing = [](QueueStandIn& q) { q.writing[kFile] = "/Docs"; };
    const Case cases[] = {
        {"threshold 0", 0, writing, 1000, false},
        {"negative threshold", -1, writing, 1000, false},
        {"exactly the threshold", kThreshold, writing, kThreshold, false},
        {"one byte past it", kThreshold, writing, kThreshold + 1, true},
        {"closed file", kThreshold, [](QueueStandIn&) {}, 1000, false},
        {"a whole upload of it runs", kThreshold,
         [&](QueueStandIn& q) {
             writing(q);
             q.wholeUploads.insert(kFile);
         },
         1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EarlySendRig rig(FakeServer::Fault::None, c.threshold);
        rig.change([&] { c.state(rig.queue); });
        EXPECT_EQ(rig.early.noteWrite(kFile, 0, c.end), c.starts);
        EXPECT_EQ(rig.ready(), c.starts);
        EXPECT_EQ(rig.early.takePresent(kFile), 0);
    }
    // No send function: nothing to send with.
    QueueStandIn queue;
    queue.writing[kFile] = "/Docs";
    EarlySend early(queue.lock, queue);
    EXPECT_FALSE(early.noteWrite(kFile, 0, 1000));
}

// A send the server breaks off leaves the whole file to the upload after the close, and is not
// tried again while the file is written.
TEST(EarlySend, AFailedSendIsNotKept) {
    for (auto fault : {FakeServer::Fault::RefuseSecondChunk, FakeServer::Fault::ThrowOnSecondChunk}) {
        SCOPED_TRACE(static_cast<int>(fault));
        EarlySendRig rig(fault);
        rig.beginWriting(kFile);
        ASSERT_TRUE(rig.early.noteWrite(kFile, 0, 45));
        rig.startSend(kFile);
        ASSERT_TRUE(rig.sendEnded(kFile));
        EXPECT_EQ(rig.server.chunksOf(kFile), (Ends{10})) << "the first chunk was accepted";
        EXPECT_FALSE(rig.early.noteWrite(kFile, 45, 60));
        EXPECT_FALSE(rig.ready());
        EXPECT_EQ(rig.server.sendsOf(kFile), 1);
        EXPECT_EQ(rig.early.takePresent(kFile), 0);
    }
}

// ------------------------------------------------------------------------------------------------
// Through the upload queue

// A queue with a fake upload that records where each upload would resume, and the fake send.
struct QueueRig {
    QueueRig()
        : queue(
              [this](const std::string&, const std::string& local, const UploadQueue::UnchangedCheck&) {
                  const std::int64_t resumeAt = queue.takePresent(local);
                  std::lock_guard<std::mutex> lock(mutex);
                  uploads.emplace_back(local, resumeAt);
                  return UploadResult::sent();
              },
              nullptr, "") {
        queue.setPresend(server.sender(), kThreshold);
        queue.start();
    }
    // A local copy being written, `size` bytes long so far, told to the queue like the record does.
    std::string writing(const std::string& name, std::int64_t size) {
        const std::string path = folder.path() + "/" + name;
        std::ofstream(path) << std::string(static_cast<std::size_t>(size), 'x');
        queue.noteWriting("/Docs", path);
        queue.noteWrite(path, 0, size);
        return path;
    }
    std::vector<std::pair<std::string, std::int64_t>> uploaded() {
        std::lock_guard<std::mutex> lock(mutex);
        return uploads;
    }

    CorvanTest::TempFolder folder{"early-send"};
    FakeServer server;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::int64_t>> uploads; // local path, where it resumed
    UploadQueue queue;
};

TEST(UploadQueueEarlySend, TheUploadAfterTheCloseResumesWhereTheSendEnded) {
    struct Case {
        const char* what;
        std::int64_t position, end; // a change after two chunks went; negative: none
        std::int64_t resumeAt;
    };
    const Case cases[] = {
        {"no change", -1, -1, 20},
        {"write below", 3, 4, 0},
        {"truncation below", 15, 15, 0},
        {"append", 25, 29, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueueRig rig;
        const std::string big = rig.writing("big.bin", 25);
        ASSERT_TRUE(eventually([&] { return rig.server.chunksOf(big) == Ends{10, 20}; }));
        EXPECT_TRUE(rig.queue.isInFlight(big)) << "the early send counts as being sent";
        EXPECT_EQ(rig.queue.pendingCount(), 0u) << "the file is still written";
        if (c.position >= 0)
            rig.queue.noteWrite(big, c.position, c.end);
        rig.queue.addUploadRequest("/Docs", big); // the close
        ASSERT_TRUE(rig.queue.waitUntilIdle(30s));
        EXPECT_EQ(rig.server.chunksOf(big), (Ends{10, 20}));
        using Upload = std::pair<std::string, std::int64_t>;
        EXPECT_EQ(rig.uploaded(), (std::vector<Upload>{{big, c.resumeAt}}));
        EXPECT_FALSE(rig.queue.hasUnsentChanges(big));
    }
}

TEST(UploadQueueEarlySend, RenameDeleteAndStopEndTheSend) {
    {
        SCOPED_TRACE("rename");
        QueueRig rig;
        const std::string big = rig.writing("big.bin", 25);
        ASSERT_TRUE(eventually([&] { return rig.server.chunksOf(big) == Ends{10, 20}; }));
        const std::string renamed = rig.folder.path() + "/renamed.bin";
        ASSERT_TRUE(rig.queue.moveRequest(big, renamed, "/Docs", false,
                                          [&] { std::filesystem::rename(big, renamed); }));
        ASSERT_TRUE(rig.queue.waitUntilIdle(30s));
        EXPECT_EQ(rig.server.stoppedOf(big), 1);
        using Upload = std::pair<std::string, std::int64_t>;
        EXPECT_EQ(rig.uploaded(), (std::vector<Upload>{{renamed, 0}})) << "the new name is sent whole";
        EXPECT_EQ(rig.queue.takePresent(big), 0);
    }
    {
        SCOPED_TRACE("delete");
        QueueRig rig;
        const std::string big = rig.writing("big.bin", 25);
        ASSERT_TRUE(eventually([&] { return rig.server.chunksOf(big) == Ends{10, 20}; }));
        rig.queue.forgetRequest(big);
        ASSERT_TRUE(rig.queue.waitUntilIdle(30s));
        EXPECT_EQ(rig.server.stoppedOf(big), 1);
        EXPECT_TRUE(rig.uploaded().empty());
        EXPECT_FALSE(rig.queue.hasUnsentChanges(big));
        EXPECT_EQ(rig.queue.takePresent(big), 0);
    }
    {
        SCOPED_TRACE("stop");
        QueueRig rig;
        const std::string big = rig.writing("big.bin", 25);
        ASSERT_TRUE(eventually([&] { return rig.server.chunksOf(big) == Ends{10, 20}; }));
        rig.queue.stopActivity(); // returns only once the send has ended
        EXPECT_EQ(rig.server.stoppedOf(big), 1);
        EXPECT_FALSE(rig.queue.isInFlight(big));
        EXPECT_TRUE(rig.queue.hasUnsentChanges(big)) << "still written: its upload waits for the close";
        EXPECT_TRUE(rig.uploaded().empty());
    }
}

} // namespace
