// A server that holds its answer back, or answers with something that is no listing, seen through
// the mounted drive by ordinary tools:
//   - a reader killed while the drive waits for the server on its behalf is let go (reaped, not
//     left unkillable), and the download it was waiting for goes on for the other readers;
//   - a folder whose first listing fails is an error for `ls` and for lookups in it, never an
//     empty folder, and lists once the server answers properly; a refresh that fails keeps the
//     listing the drive had.

#include "DriveTestEnv.h"
#include "MountedDrive.h"

#include "cache/Cache.h"
#include "devserver/DevServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace DriveTest;

constexpr std::size_t MiB = 1024 * 1024;

// A tool started on the drive with its output in a file; the test keeps its process id to
// signal it and reaps it. Killed and reaped at the latest when the object goes.
class Tool {
public:
    Tool(const std::vector<std::string>& argv, const std::string& output) {
        pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0)
                ::_exit(126);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Tool() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            // A tool the drive never lets go would hang the test program here: bounded.
            waitFor(std::chrono::seconds(30));
        }
    }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    bool started() const { return pid > 0; }
    void signal(int sig) { ::kill(pid, sig); }

    // True once the process has ended and been reaped within `bound`; status() is then its
    // wait status.
    bool waitFor(std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!reaped) {
            const pid_t r = ::waitpid(pid, &status_, WNOHANG);
            if (r == pid) {
                reaped = true;
                break;
            }
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    int status() const { return status_; }

    // The state letter of /proc/<pid>/stat: 'D' is the unkillable wait inside the kernel.
    char state() const {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    }

private:
    pid_t pid = -1;
    bool reaped = false;
    int status_ = 0;
};

// Bounded poll: true once `ready` holds, false after 60 s.
template <typename Ready> bool eventually(Ready ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::size_t requestsFor(const CorvanDev::Server& server, const std::string& path, const std::string& field,
                        const std::string& value) {
    std::size_t n = 0;
    for (const auto& r : server.journal().forPath(path))
        n += r.param(field) == value || r.field(field) == value ? 1 : 0; // a query or a form
    return n;
}

struct HeldCase {
    const char* what;
    const char* file; // below the server root; its folder is first listed by the reader
    std::size_t size; // of the file
    CorvanDev::Fault::Kind kind;
    const char* faultPath; // the request held
    const char* matchArg;
    std::uint64_t pauseAfter;
    int signal;
    bool listing; // the reader is `ls` of the folder, else `cat` of the file
};

using KilledReader = MountedDrive;

// The reader asks, the server holds the answer, the reader is killed: it must be gone at once,
// while a second reader of the same item waits on; released, the server's answer reaches the
// second reader whole, and it was asked for once.
TEST_F(KilledReader, IsLetGoWhileTheServerHoldsItsAnswerAndTheOthersGetIt) {
    start();
    const HeldCase cases[] = {
        {"a small file held before its first byte, reader killed in open", "Docs/held-small.txt", 4000,
         CorvanDev::Fault::Kind::Hold, "/core/downloadfile", "/Docs/held-small.txt", 0, SIGKILL, false},
        {"a big file paused half-way, reader killed in read", "Docs/held-big.bin", 3 * MiB,
         CorvanDev::Fault::Kind::PauseBody, "/core/downloadfile", "/Docs/held-big.bin", MiB + 17, SIGKILL,
         false},
        {"a small file held, reader ended by SIGTERM", "Docs/held-term.txt", 1000,
         CorvanDev::Fault::Kind::Hold, "/core/downloadfile", "/Docs/held-term.txt", 0, SIGTERM, false},
        {"a folder's first listing held, `ls` killed", "Media/Held/inside.txt", 10,
         CorvanDev::Fault::Kind::Hold, "/core/getfilelist", "/Media/Held", 0, SIGKILL, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const HeldCase& c = cases[i];
        server->writeFile(c.file, patternBytes(c.size, static_cast<unsigned>(i + 7)));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const HeldCase& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string content = patternBytes(c.size, static_cast<unsigned>(i + 7));
        const std::string file = at(c.file);
        const std::string folder = file.substr(0, file.rfind('/'));
        const std::string field = c.listing ? "path" : "filepath";
        const std::size_t askedBefore = requestsFor(*server, c.faultPath, field, c.matchArg);

        CorvanDev::Fault fault;
        fault.kind = c.kind;
        fault.path = c.faultPath;
        fault.matchArg = c.matchArg;
        fault.cutAfter = c.pauseAfter;
        server->armFault(fault);

        const std::string out = scratchFolder("killed-reader") + "/reader-" + std::to_string(i);
        const std::vector<std::string> argv =
            c.listing ? std::vector<std::string>{"ls", folder} : std::vector<std::string>{"cat", file};
        Tool first(argv, out + "-first");
        ASSERT_TRUE(first.started());
        // The server journals a request once it has answered: a held one is seen by the hold
        // count, a paused download by the bytes the reader got before the pause.
        ASSERT_TRUE(eventually([&] {
            if (c.kind == CorvanDev::Fault::Kind::Hold)
                return server->heldRequests() > 0;
            struct stat st {};
            return ::stat((out + "-first").c_str(), &st) == 0 && st.st_size > 0;
        })) << "the reader's request never reached the server";
        Tool second(argv, out + "-second");
        ASSERT_TRUE(second.started());
        // The second reader shares the first one's request, so the server never sees it: it is
        // given a moment to get into the drive's wait before the first one goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        first.signal(c.signal);
        EXPECT_TRUE(first.waitFor(std::chrono::seconds(10)))
            << "the killed reader is still there, in state " << first.state();
        EXPECT_TRUE(WIFSIGNALED(first.status()) && WTERMSIG(first.status()) == c.signal);
        EXPECT_FALSE(second.waitFor(std::chrono::milliseconds(0)))
            << "the second reader ended while the server still held the answer: "
            << readFile(out + "-second");

        server->releaseHolds();
        server->clearFaults();
        ASSERT_TRUE(second.waitFor(std::chrono::seconds(60))) << "the second reader never ended";
        EXPECT_TRUE(WIFEXITED(second.status()) && WEXITSTATUS(second.status()) == 0)
            << readFile(out + "-second");
        if (c.listing) {
            EXPECT_EQ(readFile(out + "-second"), "inside.txt\n");
        } else {
            EXPECT_TRUE(readFile(out + "-second") == content) << "the second reader's bytes differ";
            EXPECT_EQ(requestsFor(*server, c.faultPath, field, c.matchArg), askedBefore + 1)
                << "the download was not shared, or started again after the first reader went";
        }
        // And the drive goes on: the item reads (or lists) again, from what was fetched.
        const auto again = run((c.listing ? "ls " + folder : "cat " + file + " | wc -c"));
        EXPECT_EQ(again.status, 0) << again.output;
        EXPECT_EQ(again.output, c.listing ? std::string("inside.txt\n") : std::to_string(c.size) + "\n");
    }
}

struct FailedListingCase {
    const char* what;
    CorvanDev::Fault::Kind kind;
    std::uint64_t cutAfter;
    int status;
};

using UnlistableFolder = MountedDrive;

// The server answers a folder's first listing with something that is no listing, every time:
// `ls` fails with an I/O error instead of showing an empty folder, a name in it is an I/O error
// rather than "not found", and once the server answers properly the folder lists whole.
TEST_F(UnlistableFolder, FailsUntilTheServerListsIt) {
    start();
    const FailedListingCase cases[] = {
        {"a page that is not XML", CorvanDev::Fault::Kind::NotXml, 0, 0},
        {"a body cut after a few bytes", CorvanDev::Fault::Kind::CutBody, 60, 0},
        {"a 500 with a text body", CorvanDev::Fault::Kind::Status, 0, 500},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        server->writeFile("Docs/case" + std::to_string(i) + "/inside.txt", "listed at last\n");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const FailedListingCase& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string folder = "Docs/case" + std::to_string(i);
        CorvanDev::Fault fault;
        fault.kind = c.kind;
        fault.path = "/core/getfilelist";
        fault.matchArg = "/" + folder;
        fault.occurrence = 0; // every listing of it, until cleared
        fault.cutAfter = c.cutAfter;
        fault.status = c.status;
        server->armFault(fault);

        const auto ls = run("ls " + at(folder));
        EXPECT_NE(ls.status, 0) << ls.output;
        EXPECT_NE(ls.output.find("Input/output error"), std::string::npos) << ls.output;
        struct stat st {};
        errno = 0;
        EXPECT_NE(::stat(at(folder + "/inside.txt").c_str(), &st), 0);
        EXPECT_EQ(errno, EIO) << std::strerror(errno);
        const auto cat = run("cat " + at(folder + "/inside.txt"));
        EXPECT_NE(cat.status, 0) << cat.output;
        EXPECT_EQ(cat.output.find("No such file"), std::string::npos) << cat.output;
        EXPECT_GE(requestsFor(*server, "/core/getfilelist", "path", "/" + folder), 1u);
        EXPECT_NE(logText().find("\\Docs\\case" + std::to_string(i) + " could not be listed"),
                  std::string::npos)
            << "no log line names the folder";

        server->clearFaults();
        const auto listed = run("ls " + at(folder));
        EXPECT_EQ(listed.status, 0) << listed.output;
        EXPECT_EQ(listed.output, "inside.txt\n");
        EXPECT_EQ(readFile(at(folder + "/inside.txt")), "listed at last\n");
    }
}

// A folder listed once keeps that listing when a later refresh fails: the server's hiccup does
// not empty it, and its files still read.
TEST_F(UnlistableFolder, ARefreshThatFailsKeepsTheLastListing) {
    start();
    ASSERT_EQ(run("ls " + at("Docs/sub")).output, "deep.txt\n");
    // Every `ls` from here on asks the server again.
    Corvan::Cache::instance().listings().setListingFreshness(std::chrono::milliseconds(0));
    for (const auto kind : {CorvanDev::Fault::Kind::NotXml, CorvanDev::Fault::Kind::CutBody}) {
        SCOPED_TRACE(CorvanDev::faultKindName(kind));
        const std::size_t before = requestsFor(*server, "/core/getfilelist", "path", "/Docs/sub");
        CorvanDev::Fault fault;
        fault.kind = kind;
        fault.path = "/core/getfilelist";
        fault.matchArg = "/Docs/sub";
        fault.occurrence = 0;
        fault.cutAfter = 60;
        server->armFault(fault);
        const auto ls = run("ls " + at("Docs/sub"));
        EXPECT_EQ(ls.status, 0) << ls.output;
        EXPECT_EQ(ls.output, "deep.txt\n");
        EXPECT_GT(requestsFor(*server, "/core/getfilelist", "path", "/Docs/sub"), before)
            << "the refresh never asked the server";
        EXPECT_EQ(readFile(at("Docs/sub/deep.txt")), "deep inside\n");
        server->clearFaults();
    }
}

} // namespace
