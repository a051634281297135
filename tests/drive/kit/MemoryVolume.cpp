/*
 * Serves the kit's file system callbacks from a map of full paths to nodes, so that the kit's
 * tests need no real drive. A test fills the tree, calls install() to give the kit handlers that
 * capture this object, then drives the kit and checks the tree, the event record and the counters;
 * the object must therefore outlive the kit's last call. The test's thread and the handlers share
 * one non-recursive mutex, which each handler that touches the volume takes itself. One condition
 * variable carries the blocking of both reads and opens, with flags under that mutex telling the
 * waiters apart.
 */
#include "MemoryVolume.h"

#include "kit/Interruption.h"

#include <cstring>
#include <stdexcept>

using namespace Corvan::Kit;

namespace KitTest {

// Narrows a path for the event text. A character from 0x80 up throws rather than putting a wrong
// letter into the record.
std::string utf8(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c >= 0x80) {
            throw std::invalid_argument("test paths are ASCII");
        }
        out += static_cast<char>(c);
    }
    return out;
}

// The root is its own parent: its backslash is at index 0, as is that of \b.txt, so both give \.
// In \Docs\a.txt the last backslash is at 5 and the result is \Docs.
std::u16string parentOf(const std::u16string& path) {
    const auto slash = path.find_last_of(u'\\');
    return slash == 0 ? u"\\" : path.substr(0, slash);
}

namespace {
// " w" for a descriptor opened for writing, " t" when its open empties the file.
std::string accessText(const FileHandle& file) {
    return std::string(file.forWriting() ? " w" : "") + (file.truncating() ? " t" : "");
}

std::u16string nameOf(const std::u16string& path) {
    return path.substr(path.find_last_of(u'\\') + 1);
}

// The character after the prefix must be a separator, so \Docs2 is not below \Docs, and neither is
// \Docs itself.
bool isBelow(const std::u16string& path, const std::u16string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == u'\\';
}

// Both sizes are the plain byte count, without rounding to sectors. The write time is one
// constant, so a write never shows in it.
void fill(const Node& node, ItemInfo& info) {
    info.attributes = node.folder ? FileAttribute::Directory : FileAttribute::Normal;
    if (node.readOnly) {
        info.attributes |= FileAttribute::ReadOnly;
    }
    info.endOfFile = static_cast<int64_t>(node.data.size());
    info.allocationSize = info.endOfFile;
    info.lastWriteTime = 133000000000000000LL; // 2022-06-16
}
} // namespace

// Call with mLock held, as the handlers do; the mutex is not recursive, so taking it here would
// deadlock.
void MemoryVolume::record(const std::string& event) {
    mEvents.push_back(event);
}

// Scans the whole map and copies each direct child, data included, in path order; mLock must be
// held. The root is skipped because parentOf() names it as its own parent, and it would otherwise
// be listed inside itself.
std::vector<std::pair<std::u16string, Node>> MemoryVolume::childrenOf(const std::u16string& folder) {
    std::vector<std::pair<std::u16string, Node>> result;
    for (const auto& [path, node] : mNodes) {
        if (path != u"\\" && parentOf(path) == folder) {
            result.emplace_back(path, node);
        }
    }
    return result;
}

// Replaces whatever stood at the path. The parent is neither checked nor created.
void MemoryVolume::addFolder(const std::u16string& path, bool readOnly) {
    std::lock_guard<std::mutex> guard(mLock);
    mNodes[path] = Node{true, readOnly, {}};
}

void MemoryVolume::addFile(const std::u16string& path, const std::string& data, bool readOnly) {
    std::lock_guard<std::mutex> guard(mLock);
    mNodes[path] = Node{false, readOnly, data};
}

bool MemoryVolume::exists(const std::u16string& path) {
    std::lock_guard<std::mutex> guard(mLock);
    return mNodes.count(path) != 0;
}

// at() throws std::out_of_range for an unknown path; the same holds for setData().
std::string MemoryVolume::data(const std::u16string& path) {
    std::lock_guard<std::mutex> guard(mLock);
    return mNodes.at(path).data;
}

void MemoryVolume::setData(const std::u16string& path, const std::string& data) {
    std::lock_guard<std::mutex> guard(mLock);
    mNodes.at(path).data = data;
}

void MemoryVolume::setFreeSectors(int64_t free) {
    std::lock_guard<std::mutex> guard(mLock);
    freeSectors = free;
}

std::vector<std::string> MemoryVolume::events() {
    std::lock_guard<std::mutex> guard(mLock);
    return mEvents;
}

// The whole text has to match, including the " w" and " t" endings that opens and closes may
// carry.
bool MemoryVolume::sawEvent(const std::string& event) {
    std::lock_guard<std::mutex> guard(mLock);
    for (const auto& seen : mEvents) {
        if (seen == event) {
            return true;
        }
    }
    return false;
}

// The entry stays in place, so each later open of the path throws too; a second call for the same
// path replaces the thrower.
void MemoryVolume::throwOnOpen(const std::u16string& path, std::function<void()> thrower) {
    std::lock_guard<std::mutex> guard(mLock);
    mThrowOnOpen[path] = std::move(thrower);
}

// Call this before the read starts. One path is held at a time, and the read flags are never
// reset, so a volume serves one round of block and release; later reads of the path pass straight
// through.
void MemoryVolume::blockReadsOf(const std::u16string& path) {
    std::lock_guard<std::mutex> guard(mLock);
    mBlockedPath = path;
}

void MemoryVolume::waitUntilReadBlocked() {
    std::unique_lock<std::mutex> guard(mLock);
    mBlockChanged.wait(guard, [&] { return mReadBlocked; });
}

void MemoryVolume::releaseBlockedRead() {
    std::lock_guard<std::mutex> guard(mLock);
    mReadReleased = true;
    // Reads, opens and waiting tests sleep on the same condition variable with different
    // conditions. Waking just one could pick a thread whose condition is still false and leave the
    // right one asleep.
    mBlockChanged.notify_all();
}

// Returns at once when no read has been blocked yet, so call it after waitUntilReadBlocked().
void MemoryVolume::waitUntilBlockedReadLeft() {
    std::unique_lock<std::mutex> guard(mLock);
    mBlockChanged.wait(guard, [&] { return mBlockedReadLeft || !mReadBlocked; });
}

void MemoryVolume::blockOpensOf(const std::u16string& path) {
    std::lock_guard<std::mutex> guard(mLock);
    mBlockedOpenPath = path;
    // Clearing the flag lets opens be blocked again after an earlier release.
    mOpensReleased = false;
}

void MemoryVolume::releaseBlockedOpens() {
    std::lock_guard<std::mutex> guard(mLock);
    mOpensReleased = true;
    mBlockChanged.notify_all();
}

// Nothing signals a change of this count, so a test that waits for an open to arrive has to poll.
int MemoryVolume::openWaiters() {
    std::lock_guard<std::mutex> guard(mLock);
    return mOpenWaiters;
}

int MemoryVolume::opensCalledOff() {
    std::lock_guard<std::mutex> guard(mLock);
    return mOpensCalledOff;
}

void MemoryVolume::install(CallbackFileSystem& kit) {
    kit.setOnMount([this](CallbackFileSystem&) {
        std::lock_guard<std::mutex> guard(mLock);
        ++mounts;
    });
    kit.setOnUnmount([this](CallbackFileSystem&) {
        std::lock_guard<std::mutex> guard(mLock);
        ++unmounts;
    });
    kit.setOnGetVolumeSize([this](CallbackFileSystem&, int64_t& total, int64_t& free) {
        std::lock_guard<std::mutex> guard(mLock);
        total = totalSectors;
        free = freeSectors;
    });
    kit.setOnGetVolumeLabel([this](CallbackFileSystem&, std::u16string& out) {
        std::lock_guard<std::mutex> guard(mLock);
        out = label;
    });
    // A new label is accepted and dropped; the handler above keeps answering with the label
    // member.
    kit.setOnSetVolumeLabel([](CallbackFileSystem&, const std::u16string&) {});
    kit.setOnGetVolumeId([](CallbackFileSystem&, uint32_t& id) { id = 0x12345678; });
    kit.setOnCreateFile([this](CallbackFileSystem&, const std::u16string& path, uint32_t attributes) {
        std::lock_guard<std::mutex> guard(mLock);
        record("create " + utf8(path) + " " + std::to_string(attributes));
        // An existing node is replaced by an empty one. Of the attributes just the directory bit
        // is kept, so an item created as read-only is not read-only here.
        mNodes[path] = Node{(attributes & FileAttribute::Directory) != 0, false, {}};
    });
    kit.setOnOpenFile([this](CallbackFileSystem&, const FileHandle& file) {
        const std::u16string& path = file.fileName();
        // The thrower is copied under the lock and run after it is released, so it may call the
        // volume's own methods without deadlock. The event is recorded first, so an open that
        // throws still shows up in the record.
        std::function<void()> thrower;
        {
            std::unique_lock<std::mutex> guard(mLock);
            record("open " + utf8(path) + accessText(file));
            auto it = mThrowOnOpen.find(path);
            if (it != mThrowOnOpen.end()) {
                thrower = it->second;
            }
            if (path == mBlockedOpenPath) {
                ++mOpenWaiters;
                try {
                    Corvan::Kit::waitInterruptibly(
                        mBlockChanged, guard, [&] { return mOpensReleased; }, "the test");
                } catch (const Corvan::Kit::RequestInterrupted&) {
                    // The count must drop on this way out as well as after a release. Rethrowing
                    // lets the kit see that the open was called off.
                    --mOpenWaiters;
                    ++mOpensCalledOff;
                    throw;
                }
                --mOpenWaiters;
            }
        }
        if (thrower) {
            thrower();
        }
    });
    kit.setOnCloseFile([this](CallbackFileSystem&, const FileHandle& file) {
        std::lock_guard<std::mutex> guard(mLock);
        record("close " + utf8(file.fileName()) + accessText(file));
    });
    kit.setOnGetFileInfo([this](CallbackFileSystem&, const std::u16string& path, ItemInfo& info) {
        std::lock_guard<std::mutex> guard(mLock);
        // Like the drive: only what a listing of the folder has shown is known.
        auto it = mNodes.find(path);
        // An unknown item leaves info untouched; setting info.exists is what reports a hit.
        if (it == mNodes.end() || mListed.count(parentOf(path)) == 0) {
            return;
        }
        info.exists = true;
        fill(it->second, info);
    });
    kit.setOnEnumerateDirectory([this](CallbackFileSystem&, const FileHandle& folder, std::any& context,
                                       const std::u16string& mask, bool restart, bool& found,
                                       std::u16string& name, ItemInfo& info) {
        std::lock_guard<std::mutex> guard(mLock);
        record("enumerate " + utf8(folder.fileName()) + " " + utf8(mask) + (restart ? " restart" : ""));
        // Any enumeration marks the folder as listed, even one for a single name, so a lookup of
        // a.txt makes the folder's other items known to the info handler too.
        mListed.insert(folder.fileName());
        // The context carries the number of children already returned from one call to the next.
        // The cast yields a reference, so the increment below changes the stored value; the stored
        // type must stay size_t or the cast throws.
        if (!context.has_value()) {
            context = size_t(0);
        }
        auto& position = std::any_cast<size_t&>(context);
        // Rebuilt on each call, so position 2 means the third child as the tree stands now. Adding
        // or deleting an item in the middle of a listing can make it repeat or skip one.
        const auto children = childrenOf(folder.fileName());
        if (mask == u"*") {
            if (position < children.size()) {
                found = true;
                name = nameOf(children[position].first);
                fill(children[position].second, info);
                ++position;
            }
            return;
        }
        // A single name has at most one match, which is given on the restarting call. A following
        // call leaves found untouched, since reporting the match again would keep the enumeration
        // from ending.
        if (!restart) {
            return;
        }
        for (const auto& [path, node] : children) {
            if (nameOf(path) == mask) {
                found = true;
                name = mask;
                fill(node, info);
            }
        }
    });
    kit.setOnCloseEnumeration([this](CallbackFileSystem&, const FileHandle& folder, std::any& context) {
        std::lock_guard<std::mutex> guard(mLock);
        record("close enumeration " + utf8(folder.fileName()));
        // With the context empty, the next enumeration that uses it starts again at position 0.
        context.reset();
    });
    kit.setOnSetAllocationSize([this](CallbackFileSystem&, const FileHandle& file, int64_t size) {
        std::lock_guard<std::mutex> guard(mLock);
        record("allocate " + utf8(file.fileName()) + " " + std::to_string(size));
    });
    kit.setOnSetEndOfFile([this](CallbackFileSystem&, const FileHandle& file, int64_t size) {
        std::lock_guard<std::mutex> guard(mLock);
        record("end of file " + utf8(file.fileName()) + " " + std::to_string(size));
        // Shrinking cuts the data off, growing fills it with zero bytes.
        mNodes.at(file.fileName()).data.resize(static_cast<size_t>(size));
    });
    kit.setOnSetFileAttributes(
        [this](CallbackFileSystem&, const FileHandle& file, const AttributeChange& change) {
            std::lock_guard<std::mutex> guard(mLock);
            // The change is only recorded; the node's readOnly flag stays as it was.
            record("attributes " + utf8(file.fileName()) + " " + std::to_string(change.attributes));
        });
    kit.setOnCanFileBeDeleted([this](CallbackFileSystem&, const FileHandle& file, bool& allowed) {
        std::lock_guard<std::mutex> guard(mLock);
        auto it = mNodes.find(file.fileName());
        // This handler can only refuse: for other items, allowed keeps the value the kit passed
        // in.
        if (it != mNodes.end() && it->second.readOnly) {
            allowed = false;
        }
    });
    kit.setOnDeleteFile([this](CallbackFileSystem&, const FileHandle& file) {
        std::lock_guard<std::mutex> guard(mLock);
        record("delete " + utf8(file.fileName()));
        // Takes the whole subtree along, since children are separate entries keyed by full path.
        // erase() returns the next valid iterator, so the loop must not advance again after it.
        for (auto it = mNodes.begin(); it != mNodes.end();) {
            it = (it->first == file.fileName() || isBelow(it->first, file.fileName())) ? mNodes.erase(it)
                                                                                       : std::next(it);
        }
    });
    kit.setOnRenameOrMoveFile([this](CallbackFileSystem&, const FileHandle& file, const std::u16string& to) {
        std::lock_guard<std::mutex> guard(mLock);
        record("rename " + utf8(file.fileName()) + " " + utf8(to));
        const std::u16string from = file.fileName();
        if (mNodes.at(from).readOnly) {
            throw ECBFSError(u"read only", WinError::AccessDenied);
        }
        // Moved nodes are gathered apart, so the walk cannot meet an entry it has just renamed.
        // Moving \Docs to \Old turns \Docs\a.txt into \Old plus what follows the first 5
        // characters, \a.txt.
        std::map<std::u16string, Node> moved;
        for (auto it = mNodes.begin(); it != mNodes.end();) {
            if (it->first == from || isBelow(it->first, from)) {
                moved[to + it->first.substr(from.size())] = it->second;
                it = mNodes.erase(it);
            } else {
                ++it;
            }
        }
        mNodes.insert(moved.begin(), moved.end());
    });
    kit.setOnReadFile([this](CallbackFileSystem&, const FileHandle& file, int64_t position, void* buffer,
                             uint32_t count, uint32_t& done) {
        std::unique_lock<std::mutex> guard(mLock);
        if (file.fileName() == mBlockedPath) {
            mReadBlocked = true;
            mBlockChanged.notify_all();
            // Waiting releases the mutex, so the test can go on using the volume. The data is
            // looked up afterwards, so the read sees changes made while it was held.
            mBlockChanged.wait(guard, [&] { return mReadReleased; });
            // Set before the copy, but the mutex is held until the handler returns, so a test
            // woken by this goes on only once the bytes are in the buffer.
            mBlockedReadLeft = true;
            mBlockChanged.notify_all();
        }
        const std::string& bytes = mNodes.at(file.fileName()).data;
        // Reading at or past the end leaves done untouched. The check also keeps the subtraction
        // below from wrapping: with 10 bytes, position 8 and count 4, done becomes 2.
        if (position >= static_cast<int64_t>(bytes.size())) {
            return;
        }
        done = static_cast<uint32_t>(std::min<size_t>(count, bytes.size() - static_cast<size_t>(position)));
        std::memcpy(buffer, bytes.data() + position, done);
    });
    kit.setOnWriteFile([this](CallbackFileSystem&, const FileHandle& file, int64_t position,
                              const void* buffer, uint32_t count, uint32_t& done) {
        std::lock_guard<std::mutex> guard(mLock);
        std::string& bytes = mNodes.at(file.fileName()).data;
        // A write past the end grows the data and zeroes the gap: 3 bytes written at position 5
        // with count 2 become 7, with bytes 3 and 4 zero. Reads and writes leave no entry in the
        // event record.
        if (bytes.size() < static_cast<size_t>(position) + count) {
            bytes.resize(static_cast<size_t>(position) + count);
        }
        std::memcpy(&bytes[static_cast<size_t>(position)], buffer, count);
        done = count;
    });
    kit.setOnIsDirectoryEmpty([this](CallbackFileSystem&, const std::u16string& path, bool& empty) {
        std::lock_guard<std::mutex> guard(mLock);
        // As the drive does: a folder whose listing is not held counts as empty.
        empty = mListed.count(path) == 0 || childrenOf(path).empty();
    });
    kit.setOnFlushFile([this](CallbackFileSystem&, const FileHandle* file) {
        std::lock_guard<std::mutex> guard(mLock);
        // A null file means a flush of the whole volume.
        record("flush " + (file ? utf8(file->fileName()) : std::string("volume")));
    });
}

} // namespace KitTest
