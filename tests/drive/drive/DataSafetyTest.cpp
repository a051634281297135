// What users do every day, through a real shell on the mounted drive, checked on both sides once
// the upload queue has drained: the drive and the server must both hold the user's last intent.
// Each case once lost or mixed data: a flush taken for a close, a listing dropping a record
// being written, an empty file never sent, a name shortened into another file's name, a change
// on the server missed because its size stayed the same, a refused rename reported as done.

#include "DriveTestEnv.h"
#include "MountedDrive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using DriveTest::bash;
using DriveTest::readFile;
using DriveTest::run;

namespace {

using DataSafety = MountedDrive;

std::string versionText(int file, int round) {
    return "file " + std::to_string(file) + " round " + std::to_string(round) + " " +
           std::string(static_cast<std::size_t>(round % 7) * 100, 'v') + "\n";
}

// Lists `folder` over and over (each listing asks the server again) until `stop` is set.
class Lister {
public:
    explicit Lister(std::string folder)
        : thread([this, folder] {
              while (!stop) {
                  std::error_code ec;
                  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                      (void)it->path();
                  ++rounds;
              }
          }) {}
    ~Lister() {
        stop = true;
        thread.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};

private:
    std::thread thread;
};

TEST_F(DataSafety, RedirectOverAFileJustReadReplacesItWhole) {
    start();
    constexpr int kFiles = 10;
    for (int i = 0; i < kFiles; ++i)
        server->writeFile("Docs/r" + std::to_string(i) + ".txt", "hello world " + std::to_string(i) + "\n");
    for (int i = 0; i < kFiles; ++i) {
        const std::string f = at("Docs/r" + std::to_string(i) + ".txt");
        auto r = bash("cat " + f + " >/dev/null && printf abc > " + f);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    drainUploads();
    run("ls " + at("Docs")); // a fresh listing must not bring the old bytes back
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "Docs/r" + std::to_string(i) + ".txt";
        EXPECT_EQ(readFile(at(name)), "abc") << name;
        EXPECT_EQ(serverFile(name), "abc") << name;
    }
}

TEST_F(DataSafety, EmptiedAndEmptyNewFilesReachTheServerAndStay) {
    start();
    server->writeFile("Docs/colon.txt", "will be emptied by : >\n");
    server->writeFile("Docs/trunc.txt", "will be emptied by truncate\n");
    server->writeFile("Docs/read-then-empty.txt", "read, then emptied\n");
    const std::string d = at("Docs");
    const struct {
        const char* what;
        std::string command;
        const char* name;
    } cases[] = {
        {": > over a server file", ": > " + d + "/colon.txt", "colon.txt"},
        {"truncate -s 0", "truncate -s 0 " + d + "/trunc.txt", "trunc.txt"},
        {"read, then : >", "cat " + d + "/read-then-empty.txt >/dev/null; : > " + d + "/read-then-empty.txt",
         "read-then-empty.txt"},
        {"touch a new file", "touch " + d + "/touched.txt", "touched.txt"},
        {"cp /dev/null", "cp /dev/null " + d + "/copied-empty.txt", "copied-empty.txt"},
    };
    for (const auto& c : cases) {
        auto r = bash(c.command);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.output;
    }
    drainUploads();
    run("ls -l " + d);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("Docs/") + c.name;
        ASSERT_TRUE(server->exists(name));
        EXPECT_EQ(server->readFile(name), "");
        ASSERT_TRUE(fs::exists(at(name)));
        EXPECT_EQ(fs::file_size(at(name)), 0u);
    }
}

TEST_F(DataSafety, SqliteInTruncateJournalModeKeepsEveryCommittedRow) {
    start();
    const std::string db = at("Docs/rows.db");
    auto r = run("sqlite3 " + db + " 'PRAGMA journal_mode=TRUNCATE; CREATE TABLE t(x INTEGER);' >/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    for (int batch = 0; batch < 20; ++batch) {
        r = run("sqlite3 " + db +
                " 'PRAGMA journal_mode=TRUNCATE; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                "SELECT i+1 FROM n WHERE i<50) INSERT INTO t SELECT i FROM n; COMMIT;' >/dev/null");
        ASSERT_EQ(r.status, 0) << r.output;
    }
    drainUploads();
    run("ls " + at("Docs"));
    r = run("sqlite3 " + db + " 'SELECT count(*) FROM t;'");
    EXPECT_EQ(r.output, "1000\n");
    r = run("sqlite3 " + server->localPath("Docs/rows.db") + " 'SELECT count(*) FROM t;'");
    EXPECT_EQ(r.output, "1000\n");
    // The journal, emptied at each commit, is empty on both sides: never the old one back.
    if (server->exists("Docs/rows.db-journal")) {
        EXPECT_EQ(server->readFile("Docs/rows.db-journal"), "");
        EXPECT_EQ(fs::file_size(at("Docs/rows.db-journal")), 0u);
    }
}

TEST_F(DataSafety, OverwritesWhileAnotherProcessListsEndWithTheLastVersion) {
    start();
    constexpr int kFiles = 6, kRounds = 20;
    const std::string src = DriveTest::scratchFolder("overwrite-src");
    {
        Lister lister(at("Docs"));
        Lister second(at("Docs"));
        for (int round = 0; round < kRounds; ++round)
            for (int f = 0; f < kFiles; ++f) {
                const std::string from = src + "/v" + std::to_string(f);
                DriveTest::writeFile(from, versionText(f, round));
                auto r = run("cp " + from + " " + at("Docs/o" + std::to_string(f) + ".txt"));
                ASSERT_EQ(r.status, 0) << r.output;
            }
        ASSERT_GT(lister.rounds.load(), 0);
    }
    drainUploads();
    run("ls " + at("Docs"));
    for (int f = 0; f < kFiles; ++f) {
        const std::string name = "Docs/o" + std::to_string(f) + ".txt";
        EXPECT_EQ(readFile(at(name)), versionText(f, kRounds - 1)) << name;
        EXPECT_EQ(serverFile(name), versionText(f, kRounds - 1)) << name;
    }
}

TEST_F(DataSafety, WriteAndReadBackWhileAListerRunsNeverFails) {
    start();
    constexpr int kRounds = 150;
    const std::string file = at("Docs/loop.txt");
    const std::size_t logBefore = DriveTest::logText().size();
    int failures = 0;
    std::string firstFailure;
    {
        Lister lister(at("Docs"));
        for (int round = 0; round < kRounds; ++round) {
            const std::string text = versionText(0, round);
            {
                std::ofstream out(file, std::ios::binary | std::ios::trunc);
                out << text;
                out.close();
                if (!out) {
                    ++failures;
                    firstFailure = "write failed in round " + std::to_string(round);
                    continue;
                }
            }
            std::ifstream in(file, std::ios::binary);
            std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (back != text) {
                if (firstFailure.empty())
                    firstFailure = "round " + std::to_string(round) + " read back [" + back + "]";
                ++failures;
            }
        }
    }
    EXPECT_EQ(failures, 0) << firstFailure;
    drainUploads();
    run("ls " + at("Docs"));
    EXPECT_EQ(readFile(file), versionText(0, kRounds - 1));
    EXPECT_EQ(serverFile("Docs/loop.txt"), versionText(0, kRounds - 1));
    EXPECT_EQ(DriveTest::logText().substr(logBefore).find("removed from remote server. Purging"),
              std::string::npos);
}

TEST_F(DataSafety, OddNamesReachTheServerUnderTheirOwnNames) {
    start();
    server->writeFile("Docs/report.txt", "the real report\n");
    server->writeFile("Docs/a.txt", "the real a\n");
    const std::vector<std::string> names = {"report.txt ",    " lead.txt",   "a\".txt",
                                            "semi;colon.txt", "quote'd.txt", "ünï cödé.txt"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::ofstream out(at("Docs/" + names[i]), std::ios::binary);
        out << "odd " << i << "\n";
        out.close();
        ASSERT_TRUE(out) << "[" << names[i] << "]";
    }
    drainUploads();
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE("[" + names[i] + "]");
        EXPECT_EQ(serverFile("Docs/" + names[i]), "odd " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(serverFile("Docs/report.txt"), "the real report\n");
    EXPECT_EQ(serverFile("Docs/a.txt"), "the real a\n");

    // A name that no request can carry is refused here, never shortened.
    const int fd = ::open(at("Docs/line\nbreak.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    const int err = errno;
    EXPECT_LT(fd, 0);
    EXPECT_EQ(err, EINVAL);
    if (fd >= 0)
        ::close(fd);
    EXPECT_NE(::rename(at("Docs/a.txt").c_str(), at("Docs/b\n.txt").c_str()), 0);
    EXPECT_EQ(serverFile("Docs/a.txt"), "the real a\n");
    drainUploads();
    EXPECT_FALSE(server->exists("Docs/line"));
    EXPECT_FALSE(server->exists("Docs/b"));
}

TEST_F(DataSafety, SameSizeChangeOnTheServerIsSeenAtTheNextListing) {
    start();
    server->writeFile("Docs/same.txt", "version one\n");
    ASSERT_EQ(readFile(at("Docs/same.txt")), "version one\n");
    server->writeFile("Docs/same.txt", "version TWO\n");
    // Another second on the server's clock, whatever the speed of this machine.
    const auto t = fs::last_write_time(server->localPath("Docs/same.txt"));
    fs::last_write_time(server->localPath("Docs/same.txt"), t + std::chrono::seconds(5));
    EXPECT_TRUE(eventuallyShows([&] {
        run("ls " + at("Docs"));
        return readFile(at("Docs/same.txt")) == "version TWO\n";
    })) << readFile(at("Docs/same.txt"));
}

TEST_F(DataSafety, MoveOntoANameTheServerHoldsButTheDriveNeverListedReplacesIt) {
    start();
    ASSERT_EQ(run("ls " + at("Docs")).status, 0);
    ASSERT_EQ(bash("printf mine > " + at("Docs/y.txt")).status, 0);
    drainUploads();
    server->writeFile("Docs/x.txt", "made on the server after the listing\n");
    auto r = run("mv " + at("Docs/y.txt") + " " + at("Docs/x.txt"));
    ASSERT_EQ(r.status, 0) << r.output;
    drainUploads();
    run("ls " + at("Docs"));
    EXPECT_EQ(serverFile("Docs/x.txt"), "mine");
    EXPECT_FALSE(server->exists("Docs/y.txt"));
    EXPECT_EQ(readFile(at("Docs/x.txt")), "mine");
    EXPECT_FALSE(fs::exists(at("Docs/y.txt")));
}

TEST_F(DataSafety, RefusedRenameAndFolderCreationFailAndChangeNothing) {
    start();
    ASSERT_EQ(readFile(at("Docs/a.txt")), "hello drive\n");
    CorvanDev::Fault refuse;
    refuse.kind = CorvanDev::Fault::Kind::Refuse;
    refuse.occurrence = 0;
    refuse.path = "/app/explorer/renameormove";
    server->armFault(refuse);
    refuse.path = "/app/explorer/createfolder";
    server->armFault(refuse);

    auto mv = run("mv " + at("Docs/a.txt") + " " + at("Docs/b.txt"));
    EXPECT_NE(mv.status, 0) << mv.output;
    auto mkdir = run("mkdir " + at("Docs/newdir"));
    EXPECT_NE(mkdir.status, 0) << mkdir.output;

    server->clearFaults();
    run("ls " + at("Docs"));
    EXPECT_EQ(readFile(at("Docs/a.txt")), "hello drive\n");
    EXPECT_FALSE(fs::exists(at("Docs/b.txt")));
    EXPECT_FALSE(fs::exists(at("Docs/newdir")));
    EXPECT_EQ(serverFile("Docs/a.txt"), "hello drive\n");
    EXPECT_FALSE(server->exists("Docs/b.txt"));
    EXPECT_FALSE(server->exists("Docs/newdir"));
}

// When the cache's disk refuses, the writer learns it at once and why, and nothing is left
// that the drive cannot back: a new file whose local copy cannot be made (a file stands where
// its folder belongs) fails and leaves no name; a full disk says "No space left on device", for
// a new file (no inode left) as for a write (no space left). Tiny tmpfs mounts stand in for the
// full disk; mounting them needs root.
TEST_F(DataSafety, RefusingCacheDiskFailsTheWriterAndSaysWhy) {
    start();
    for (const char* folder : {"Docs/blocked", "Docs/noinode", "Docs/nospace"})
        server->makeFolder(folder);
    ASSERT_EQ(run("ls " + at("Docs/blocked")).status, 0);
    const std::string copyFolder = Corvan::Cache::instance().localCopyPath("\\Docs\\blocked");
    fs::remove_all(copyFolder);
    fs::create_directories(fs::path(copyFolder).parent_path());
    std::ofstream(copyFolder) << "in the way";

    auto touch = run("touch " + at("Docs/blocked/new.txt"));
    EXPECT_NE(touch.status, 0) << touch.output;
    auto ls = run("ls -A " + at("Docs/blocked"));
    EXPECT_EQ(ls.status, 0) << ls.output;
    EXPECT_EQ(ls.output.find("new.txt"), std::string::npos) << ls.output;

    struct FullCase {
        const char* folder;
        const char* mountOptions;
        const char* command; // run in the folder on the drive
    };
    bool mounted = true;
    for (const FullCase& c : {FullCase{"noinode", "size=16k,nr_inodes=1", "touch new.txt"},
                              FullCase{"nospace", "size=16k", "head -c 100000 /dev/zero > new.bin"}}) {
        SCOPED_TRACE(c.folder);
        const std::string folder = std::string("Docs/") + c.folder;
        ASSERT_EQ(run("ls " + at(folder)).status, 0);
        const std::string copy = Corvan::Cache::instance().localCopyPath("\\Docs\\" + std::string(c.folder));
        fs::create_directories(copy);
        if (run("mount -t tmpfs -o " + std::string(c.mountOptions) + " tmpfs '" + copy + "'").status != 0) {
            mounted = false;
            continue;
        }
        auto full = run("(cd " + at(folder) + " && " + c.command + ")");
        run("umount -l '" + copy + "'");
        EXPECT_NE(full.status, 0) << full.output;
        EXPECT_NE(full.output.find("No space left on device"), std::string::npos) << full.output;
    }

    // Elsewhere files are made as before.
    ASSERT_EQ(run("touch " + at("Docs/fine.txt")).status, 0);
    drainUploads();
    EXPECT_TRUE(server->exists("Docs/fine.txt"));
    EXPECT_FALSE(server->exists("Docs/blocked/new.txt"));
    EXPECT_FALSE(server->exists("Docs/noinode/new.txt"));
    if (!mounted)
        GTEST_SKIP() << "no tmpfs could be mounted here: the full-disk cases did not run";
}

// Three writers, a renamer and a lister on one folder, for a fixed number of rounds: at the end
// the server and the drive both hold, for every file, the last version written.
TEST_F(DataSafety, ConcurrentWritersRenamerAndListerEndWithTheLastIntent) {
    start();
    constexpr int kWriters = 3, kRounds = 40;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    {
        Lister lister(at("Docs"));
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                for (int round = 0; round < kRounds; ++round) {
                    std::ofstream out(at("Docs/w" + std::to_string(w) + ".txt"),
                                      std::ios::binary | std::ios::trunc);
                    out << versionText(w, round);
                    out.close();
                    if (!out)
                        ++failures;
                }
            });
        std::thread renamer([&] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string tmp = at("Docs/save.tmp~");
                std::ofstream(tmp, std::ios::binary) << versionText(9, round);
                if (::rename(tmp.c_str(), at("Docs/saved.txt").c_str()) != 0)
                    ++failures;
            }
        });
        for (auto& t : writers)
            t.join();
        renamer.join();
    }
    EXPECT_EQ(failures.load(), 0);
    drainUploads();
    run("ls " + at("Docs"));
    for (int w = 0; w < kWriters; ++w) {
        const std::string name = "Docs/w" + std::to_string(w) + ".txt";
        EXPECT_EQ(readFile(at(name)), versionText(w, kRounds - 1)) << name;
        EXPECT_EQ(serverFile(name), versionText(w, kRounds - 1)) << name;
    }
    EXPECT_EQ(readFile(at("Docs/saved.txt")), versionText(9, kRounds - 1));
    EXPECT_EQ(serverFile("Docs/saved.txt"), versionText(9, kRounds - 1));
    EXPECT_FALSE(server->exists("Docs/save.tmp~"));
}

} // namespace

namespace {

// An upload the server refuses with a reason is held after a few quick attempts (and asked
// again only after a long hold): the file stays on the drive, counts as unsent, the user learns
// the reason once, and a new write sends it at once.
TEST_F(DataSafety, RefusedUploadIsHeldWithTheReasonAndSentWhenWrittenAgain) {
    start();
    Corvan::UploadQueue& queue = Corvan::Cache::instance().uploadQueue();
    queue.setRetryDelay(std::chrono::milliseconds(20), std::chrono::milliseconds(100));
    Corvan::Cache::instance().session().takeNotices();
    CorvanDev::Fault refuse;
    refuse.kind = CorvanDev::Fault::Kind::Refuse;
    refuse.occurrence = 0;
    refuse.path = "/upload";
    refuse.message = "Quota exceeded";
    server->armFault(refuse);

    {
        // One close, so one request: the refusals counted below are its attempts.
        std::ofstream out(at("Docs/quota.txt"), std::ios::binary);
        out << "first";
    }
    for (int i = 0; i < 600 && queue.heldCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(queue.heldCount(), 1u);
    EXPECT_EQ(server->journal().count("/upload"),
              static_cast<std::size_t>(Corvan::UploadQueue::kMaxRefusals));
    EXPECT_TRUE(queue.waitUntilIdle(std::chrono::seconds(10))) << "a held upload keeps nobody waiting";
    const auto refusals = Corvan::Cache::instance().session().takeNotices();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find("quota.txt"), std::string::npos) << refusals[0];
    EXPECT_NE(refusals[0].find("Quota exceeded"), std::string::npos) << refusals[0];
    run("ls " + at("Docs"));
    EXPECT_EQ(readFile(at("Docs/quota.txt")), "first") << "a held file stays on the drive";

    server->clearFaults();
    ASSERT_EQ(bash("printf second > " + at("Docs/quota.txt")).status, 0);
    drainUploads();
    EXPECT_EQ(queue.heldCount(), 0u);
    EXPECT_EQ(serverFile("Docs/quota.txt"), "second");
    queue.setRetryDelay(std::chrono::milliseconds(1000), std::chrono::milliseconds(60000));
}

} // namespace

// A large file's leading chunks go to the server while it is still being written; the upload
// after the close goes on from there. Whatever the writer does meanwhile, the server ends with
// exactly the bytes the file ends with, sent as 10 MiB chunks in order with complete=1 only on
// the last; it resumes only when the bytes already sent are still the file's.
TEST_F(DataSafety, LargeFileSentWhileWrittenEndsAsItsLastBytes) {
    constexpr std::size_t kChunk = 10485760;
    struct Case {
        const char* name;
        // After the server accepted a leading chunk, with the file still open.
        void (*meanwhile)(int fd, std::string& expected);
        bool resumes; // the upload after the close starts past byte 0
    };
    const Case cases[] = {
        {"appended to the end", [](int, std::string&) {}, true},
        {"a sent byte overwritten",
         [](int fd, std::string& expected) {
             ASSERT_EQ(::pwrite(fd, "X", 1, 100), 1);
             expected[100] = 'X';
         },
         false},
        {"truncated below what was sent",
         [](int fd, std::string& expected) {
             ASSERT_EQ(::ftruncate(fd, 5 * 1048576), 0);
             expected.resize(5 * 1048576);
             ASSERT_EQ(::lseek(fd, 0, SEEK_END), off_t(5 * 1048576));
         },
         false},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->journal().clear();
        const std::string name = std::string("big-") + std::to_string(&c - cases) + ".bin";
        std::string expected(25 * 1048576, '\0');
        for (std::size_t i = 0; i < expected.size(); ++i)
            expected[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        const int fd = ::open(at("Docs/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        for (std::size_t at = 0; at < expected.size(); at += 1048576)
            ASSERT_EQ(::write(fd, expected.data() + at, 1048576), 1048576);
        auto leadingChunkArrived = [&] {
            for (const auto& r : server->journal().forPath("/upload"))
                if (r.status == 200 && r.param("complete") == "0" && !r.parts.empty() &&
                    r.parts[0].filename == name)
                    return true;
            return false;
        };
        for (int i = 0; i < 600 && !leadingChunkArrived(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(leadingChunkArrived()) << "no chunk went while the file was written";
        c.meanwhile(fd, expected);
        const std::string tail(3 * 1048576 + 17, 'z');
        ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
        expected += tail;
        ASSERT_EQ(::close(fd), 0);
        drainUploads();
        EXPECT_TRUE(serverFile("Docs/" + name) == expected) << "the server holds other bytes";

        // The last pass: from its first chunk on, whole chunks in order, complete=1 on the last.
        std::vector<CorvanDev::Request> sent;
        for (const auto& r : server->journal().forPath("/upload"))
            if (r.status == 200 && !r.parts.empty() && r.parts[0].filename == name)
                sent.push_back(r);
        ASSERT_FALSE(sent.empty());
        std::size_t first = sent.size() - 1;
        while (first > 0 && std::stoull(sent[first].param("offset")) > 0)
            --first;
        if (c.resumes)
            EXPECT_EQ(first, 0u) << "the upload after the close started over";
        else
            EXPECT_GT(first, 0u) << "bytes changed after they were sent, yet the upload resumed";
        std::uint64_t offset = 0;
        for (std::size_t i = first; i < sent.size(); ++i) {
            const bool last = i + 1 == sent.size();
            EXPECT_EQ(std::stoull(sent[i].param("offset")), offset);
            EXPECT_EQ(sent[i].param("complete"), last ? "1" : "0");
            if (!last) {
                EXPECT_EQ(sent[i].parts[0].size, kChunk);
            }
            offset += sent[i].parts[0].size;
        }
        EXPECT_EQ(offset, expected.size());
    }
}
