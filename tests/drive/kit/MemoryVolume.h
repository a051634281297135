// MemoryVolume: the kit's event handlers over a small in-memory tree, for the kit's own tests.
//
// It behaves like the drive in the ways that matter to the kit: an item is known to OnGetFileInfo
// only once its folder has been enumerated (so a path never listed needs the kit's direct name
// lookup), a folder never listed counts as empty for OnIsDirectoryEmpty, read-only items cannot be
// deleted. Tests can make a handler throw or block. Every event is recorded by name.
// One mutex guards the tree and the record; a blocked handler does not hold it.
#pragma once

#include "kit/CallbackFileSystem.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace KitTest {

struct Node {
    bool folder = false;
    bool readOnly = false;
    std::string data;
};

class MemoryVolume {
public:
    void install(Corvan::Kit::CallbackFileSystem& kit);

    // Tree access for the tests (drive paths, "\" separated).
    void addFolder(const std::u16string& path, bool readOnly = false);
    void addFile(const std::u16string& path, const std::string& data, bool readOnly = false);
    bool exists(const std::u16string& path);
    std::string data(const std::u16string& path);
    void setData(const std::u16string& path, const std::string& data);

    // Events seen so far, e.g. "enumerate \Docs a.txt", "delete \b.txt", "rename \a \b".
    std::vector<std::string> events();
    bool sawEvent(const std::string& event);

    // A handler that throws for one path (OnOpenFile).
    void throwOnOpen(const std::u16string& path, std::function<void()> thrower);

    // OnReadFile of path waits until releaseBlockedRead(); waitUntilReadBlocked() returns once a
    // read is waiting, waitUntilBlockedReadLeft() once it has returned.
    void blockReadsOf(const std::u16string& path);
    void waitUntilReadBlocked();
    void releaseBlockedRead();
    void waitUntilBlockedReadLeft();

    // OnOpenFile of path waits, as the drive waits for its server, until releaseBlockedOpens()
    // or until the system calls the open off (Kit::waitInterruptibly). openWaiters() counts the
    // opens waiting now, opensCalledOff() those that gave up because they were called off.
    void blockOpensOf(const std::u16string& path);
    void releaseBlockedOpens();
    int openWaiters();
    int opensCalledOff();

    void setFreeSectors(int64_t free);

    int64_t totalSectors = 2000000;
    int64_t freeSectors = 1500000; // set through setFreeSectors once mounted
    std::u16string label = u"CorvanDrive (127.0.0.1:8080)";
    int mounts = 0;
    int unmounts = 0;

private:
    void record(const std::string& event);
    std::vector<std::pair<std::u16string, Node>> childrenOf(const std::u16string& folder);

    std::mutex mLock;
    std::map<std::u16string, Node> mNodes{{u"\\", Node{true, false, {}}}};
    std::set<std::u16string> mListed;
    std::vector<std::string> mEvents;
    std::map<std::u16string, std::function<void()>> mThrowOnOpen;

    std::condition_variable mBlockChanged;
    std::u16string mBlockedPath;
    bool mReadBlocked = false;
    bool mReadReleased = false;
    bool mBlockedReadLeft = false;
    std::u16string mBlockedOpenPath;
    bool mOpensReleased = false;
    int mOpenWaiters = 0;
    int mOpensCalledOff = 0;
};

std::string utf8(const std::u16string& text);
std::u16string parentOf(const std::u16string& path);

} // namespace KitTest
