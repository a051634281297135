#pragma once
// RangeReader: serves reads of files that are too large to be fetched whole when opened (at or
// above the download limit) and have no local copy, straight from the server with ranged
// downloads.
//
// Why: such a file is deliberately not cached whole on open, but a reader must still get its
// bytes (a copy off the drive must not come out empty). Each file read this way has one
// read-ahead window: a read that falls outside it fetches a window (one HTTP Range request) and
// later sequential reads are answered from memory, so a sequential copy costs one request per
// window, not one per kernel read.
//
// Windows grow with sequential access: a read that does not go on from the window fetches a
// small one (kFirstWindowSize, at a multiple of that size); a read anywhere in the stretch that
// follows the window (the kernel reads ahead on several threads, so later parts may come first)
// fetches that stretch exactly, kGrowth times as long as the window before, up to `windowSize`
// (the most). A lone read (a program looking at a header, or the kernel filling a
// few pages it dropped from a file it otherwise still holds) then costs a small request, while a
// long copy soon runs on large windows; and since each window starts where the last one ended,
// no byte of a sequential read is fetched twice.
//
// How it is used (by the read handler):
//   std::uint32_t done = RangeReader::instance().read(record, position, buffer, count);
//   RangeReader::instance().forget(drivePath);   // on close, write, delete, rename
//
// Window states per drive path: none -> filled [start, start + length) for the record's server
// path and size -> refilled when a read falls outside it or the record's path or size changed
// -> forgotten. At most kMaxWindows windows are kept; the least recently used goes first.
//
// Read-ahead, for a sequential reader only: once a window was reached by going on from the one
// before, the windows that follow (grown as above) are fetched on threads of their own, up to
// kReadAheadDepth of them at once, each on a kept transfer connection. Since the next request
// is out before the current one ends, the line never idles between windows: a sequential copy
// runs as fast as one long download. A reader that jumps about (a lone read, a seek elsewhere)
// fetches only what it reads. A refill takes the fetched bytes when they are for the same
// server path, size and position; otherwise (or when the fetch failed) it downloads as before,
// and fetches that no longer fit are dropped. A forgotten window (the file closed, written,
// removed) stops its fetches at once; teardown waits a few seconds for them to end.
//
// Locking (order: docs/locks.md): mapMutex guards the table of windows and is never held during
// a download; each window has its own mutex, held while it is filled and read, so readers of one
// file queue behind its download while other files go on.
//
// Failure: a download that fails, or whose body does not have exactly the bytes asked for (a
// cut connection, a server that ignored the range), throws std::runtime_error after an error
// line on "corvancbfs"; the kit then fails that read with an I/O error. Nothing partial is
// ever served. A window is fetched straight into memory: nothing is written to disk.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Corvan {

class CorvanFile;

class RangeReader {
public:
    /// Default largest window: several kernel reads' worth, a few requests per large copy.
    static constexpr std::int64_t kDefaultWindowSize = 8 * 1024 * 1024;
    /// The window of a read that does not go on from the one before.
    static constexpr std::int64_t kFirstWindowSize = 256 * 1024;
    /// How much longer each window of a sequential read is than the one before.
    static constexpr std::int64_t kGrowth = 4;
    static constexpr std::size_t kMaxWindows = 4;
    /// Windows fetched ahead of a sequential reader at most.
    static constexpr std::size_t kReadAheadDepth = 2;

    static RangeReader& instance();

    /// Copies up to `count` bytes of the file at `position` into `buffer`, never past the
    /// record's size; returns the bytes delivered (0 at or past the end).
    std::uint32_t read(const std::shared_ptr<CorvanFile>& record, std::int64_t position, char* buffer,
                       std::uint32_t count);
    /// Drops the window of a drive path (its contents may be stale from now on).
    void forget(const std::string& drivePath);
    /// Drops every window (teardown).
    void forgetAll();
    /// Windows being fetched ahead right now, for any file.
    int fetchesRunning();

    /// The largest window (windows grow up to it with sequential access).
    void setWindowSize(std::int64_t bytes);
    std::int64_t windowSize() const;

private:
    // A window ahead, being fetched by a thread of its own.
    struct Prefetch {
        std::string serverPath;
        std::int64_t fileSize = -1;
        std::int64_t start = 0;
        std::int64_t length = 0;
        std::atomic<bool> stop{false}; // set when nobody will take it
        std::mutex mutex;              // guards the three fields below
        std::condition_variable ended;
        bool done = false;
        bool ok = false;
        std::vector<char> data;
    };

    struct Window {
        std::mutex mutex; // guards every field below
        std::string serverPath;
        std::int64_t fileSize = -1;
        std::int64_t start = 0;
        std::vector<char> data;
        // The window before the current one: the kernel's reads of one file arrive on several
        // threads and not always in order, so a read just behind the window is still served.
        std::int64_t prevStart = 0;
        std::vector<char> prevData;
        // Windows being fetched ahead, in file order, each starting where the one before ends.
        std::deque<std::shared_ptr<Prefetch>> ahead;
        // Windows in a row reached by going on from the one before (0: a jump).
        int run = 0;
        std::uint64_t lastUse = 0; // written under mapMutex
        ~Window() { stopAhead(); }
        void stopAhead();
    };

    std::shared_ptr<Window> windowFor(const std::string& drivePath);
    void fill(Window& window, const CorvanFile& record, std::int64_t position);
    // The length of the window that follows one of `held` bytes on a sequential read.
    std::int64_t grownLength(std::int64_t held) const;
    // Where the window for a read at `at` starts and how long it is (see "Windows grow" above);
    // true when it goes on from the window held.
    bool nextWindow(const Window& window, const std::string& serverPath, std::int64_t size, std::int64_t at,
                    std::int64_t& position, std::int64_t& length) const;
    // Starts fetching the windows after `window` for a sequential reader (window locked).
    void readAhead(Window& window, const CorvanFile& record);
    // Moves a finished fetch for `position` into the window; false when there is none to take.
    bool takePrefetch(Window& window, const std::string& serverPath, std::int64_t size,
                      std::int64_t position);

    std::mutex fetchesMutex; // guards runningFetches
    std::condition_variable fetchesEnded;
    int runningFetches = 0;

    mutable std::mutex mapMutex; // guards windows, useCounter, windowBytes
    std::map<std::string, std::shared_ptr<Window>> windows;
    std::uint64_t useCounter = 0;
    std::int64_t windowBytes = kDefaultWindowSize;
};

} // namespace Corvan
