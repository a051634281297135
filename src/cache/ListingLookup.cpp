// Finding what the server made after a folder was listed: a name looked up in a folder whose
// listing lacks it fetches that listing again, when the listing is old enough to be outdated.
// Tools ask for missing names all the time (a shell's command search, an editor's backup and
// swap names, git's lock files), so the refetch is limited to one per folder per interval, and a
// request that fails counts as well: a server that is down is not asked in a loop.

#include "cache/FolderListings.h"

#include "cache/Cache.h"

#include "cache/CorvanFile.h"
#include "uploads/UploadQueue.h"

namespace Corvan {

namespace {
// About the time a user needs to create a file elsewhere and then look for it here; well below
// it, every miss of a busy tool would cost a listing.
constexpr auto kListingRefreshInterval = std::chrono::milliseconds(1500);
} // namespace

void FolderListings::noteListingRequest(const std::string& key) {
    cache_.listingRequestedAt[key] = std::chrono::steady_clock::now();
}

FolderListings::RecordPtr FolderListings::listedRecord(const std::string& key,
                                                       const std::string& name) const {
    // Every record is indexed by its drive path (its folder's key and its name) and, when it is
    // shown under another name, by that name too: one hash lookup instead of a scan of the
    // folder, which every new name copied in would cost.
    const bool top = !key.empty() && (key.back() == '\\' || key.back() == '/');
    const std::string path = top ? key + name : key + "\\" + name;
    auto byPath = cache_.index.find(path);
    if (byPath != cache_.index.end() && byPath->second->getDisplayNameUtf8() == name)
        return byPath->second;
    auto byShown = cache_.shownNames.find(path);
    if (byShown != cache_.shownNames.end() && byShown->second->getDisplayNameUtf8() == name)
        return byShown->second;
    return nullptr;
}

bool FolderListings::missingNameWarrantsRefresh(const std::string& key, const std::string& name) {
    if (!cache_.listingMap.count(key))
        return false; // never listed: the caller fetches it anyway
    if (listedRecord(key, name))
        return false;
    // Fetched a moment ago, or mended in place since by what the drive itself changed: it is as
    // current as an enumeration takes it to be, and the name is missing.
    if (isListingFresh(key))
        return false;
    const auto now = std::chrono::steady_clock::now();
    auto last = cache_.listingRequestedAt.find(key);
    if (last != cache_.listingRequestedAt.end() && now - last->second < kListingRefreshInterval)
        return false;
    // Files being copied into the folder miss by the thousand (every new name is looked up
    // first), and the uploads waiting for it would outdate a listing taken now anyway.
    try {
        if (cache_.uploadQueue_->hasWaitingFor(cache_.translation_->driveToCorvan(key)))
            return false;
    } catch (const std::exception&) {
        return false; // a folder without a server path cannot be listed
    }
    cache_.listingRequestedAt[key] = now;
    return true;
}

} // namespace Corvan
