// The upload queue never forgets a file the server refused: a held upload is asked again after
// its hold delay (doubled per refusal, capped), at once on retryNow, and stays held and counted
// as unsent however often it is refused. Driven with a fake upload function, so the schedule is
// read from the queue's own snapshot rather than from a clock.

#include "TempFolder.h"

#include "uploads/UploadQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Corvan::UploadQueue;
using Corvan::UploadResult;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the fake server answers to each attempt, in order; the last answer repeats.
class FakeServer {
public:
    explicit FakeServer(std::vector<UploadResult> answers) : answers_(std::move(answers)) {}
    UploadResult answer(const std::string& local) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t n = calls_.size();
        calls_.push_back(local);
        return answers_[std::min(n, answers_.size() - 1)];
    }
    std::size_t calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<UploadResult> answers_;
    std::vector<std::string> calls_;
};

UploadResult refused(const char* why, bool forGood = false) {
    return {forGood ? UploadResult::Kind::RefusedForGood : UploadResult::Kind::Refused, why};
}

// Polls `done` for at most 30 s.
bool eventually(const std::function<bool()>& done) {
    const auto end = Clock::now() + 30s;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Queue {
    explicit Queue(FakeServer& server)
        : activity([&server](const std::string&, const std::string& local,
                             const UploadQueue::UnchangedCheck&) { return server.answer(local); },
                   nullptr, "") {
        activity.setRefusalListener([this](const std::string& local, const std::string& reason) {
            std::lock_guard<std::mutex> lock(mutex);
            told.push_back(local + ": " + reason);
        });
    }
    // A local copy to send (the queue drops a request whose file is gone).
    std::string file(const std::string& name) {
        const std::string path = folder.path() + "/" + name;
        std::ofstream(path) << name;
        return path;
    }
    std::vector<std::string> notices() {
        std::lock_guard<std::mutex> lock(mutex);
        return told;
    }
    // The held entry of `local`, which must be there.
    UploadQueue::Entry heldEntry(const std::string& local) {
        for (const auto& e : activity.snapshot())
            if (e.localPath == local && e.state == UploadQueue::Entry::State::Refused)
                return e;
        ADD_FAILURE() << local << " is not held";
        return {};
    }
    CorvanTest::TempFolder folder{"upload-retry"};
    std::mutex mutex;
    std::vector<std::string> told;
    UploadQueue activity;
};

// A server that says "Busy" for a while: the file is held, then tried again by itself and sent,
// without being written again; the user is told once.
TEST(UploadRetry, HeldUploadIsTriedAgainAfterItsHoldAndSent) {
    FakeServer server(
        {refused("Busy"), refused("Busy"), refused("Busy"), refused("Busy"), UploadResult::sent()});
    Queue q(server);
    q.activity.setRetryDelay(1ms, 2ms);
    q.activity.setHeldRetryDelay(20ms, 40ms);
    q.activity.start();
    const std::string a = q.file("a.txt");
    q.activity.addUploadRequest("/Docs", a);

    ASSERT_TRUE(eventually([&] { return server.calls() == 5 && !q.activity.hasUnsentChanges(a); }))
        << server.calls() << " attempts";
    EXPECT_EQ(q.activity.heldCount(), 0u);
    EXPECT_TRUE(q.activity.waitUntilIdle(10s));
    ASSERT_EQ(q.notices().size(), 1u) << "told once per hold, not once per refusal";
    EXPECT_EQ(q.notices()[0], a + ": Busy");
}

// Refused for good, again and again: the hold grows from its first delay, doubling, up to the
// cap; the file stays held, unsent and visible with the reason; retryNow asks at once.
TEST(UploadRetry, HoldDoublesUpToItsCapAndTheFileIsNeverDropped) {
    FakeServer server({refused("Folder is locked", true)});
    Queue q(server);
    const auto first = std::chrono::milliseconds(1h);
    q.activity.setHeldRetryDelay(first, 3h);
    q.activity.start();
    const std::string local = q.file("locked.txt");
    q.activity.addUploadRequest("/Docs", local);

    struct Step {
        std::size_t attempts;
        std::chrono::milliseconds hold; // the delay this hold must last
    };
    for (const Step& step : {Step{1, first}, Step{2, 2 * first}, Step{3, 3 * first}, Step{4, 3 * first}}) {
        SCOPED_TRACE(step.attempts);
        ASSERT_TRUE(
            eventually([&] { return server.calls() == step.attempts && q.activity.heldCount() == 1; }));
        const auto asked = Clock::now();
        const UploadQueue::Entry e = q.heldEntry(local);
        EXPECT_EQ(e.lastError, "Folder is locked");
        EXPECT_EQ(e.attempts, static_cast<int>(step.attempts));
        // Set when the refusal came, a moment before `asked`: within a minute of the hold.
        EXPECT_LE(e.nextAttempt, asked + step.hold);
        EXPECT_GT(e.nextAttempt, asked + step.hold - 1min);
        EXPECT_TRUE(q.activity.hasUnsentChanges(local));
        EXPECT_TRUE(q.activity.waitUntilIdle(10s)) << "a held file keeps nobody waiting";
        EXPECT_EQ(q.activity.retryNow(), 1u);
    }
    ASSERT_TRUE(eventually([&] { return server.calls() == 5 && q.activity.heldCount() == 1; }));
    EXPECT_EQ(q.notices().size(), 1u);
}

// A failed upload waits its retry delay, a held one its hold: retryNow sends both at once.
TEST(UploadRetry, RetryNowSendsWaitingAndHeldUploadsAtOnce) {
    FakeServer server({UploadResult::failed(), refused("Busy", true), UploadResult::sent()});
    Queue q(server);
    q.activity.setRetryDelay(1h, 1h);
    q.activity.setHeldRetryDelay(1h, 1h);
    q.activity.setParallelUploads(1);
    q.activity.start();
    const std::string a = q.file("a.txt"), b = q.file("b.txt");
    q.activity.addUploadRequest("/Docs", a); // fails: waits an hour
    ASSERT_TRUE(eventually([&] { return server.calls() == 1; }));
    q.activity.addUploadRequest("/Docs", b); // refused for good: held an hour
    ASSERT_TRUE(eventually([&] { return server.calls() == 2 && q.activity.heldCount() == 1; }));
    EXPECT_EQ(q.activity.pendingCount(), 1u);

    EXPECT_EQ(q.activity.retryNow(), 2u);
    ASSERT_TRUE(eventually([&] { return server.calls() == 4; }));
    EXPECT_TRUE(q.activity.waitUntilIdle(10s));
    EXPECT_FALSE(q.activity.hasUnsentChanges(a));
    EXPECT_FALSE(q.activity.hasUnsentChanges(b));
    EXPECT_EQ(q.activity.retryNow(), 0u) << "nothing left to retry";
}

} // namespace
