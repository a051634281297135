#pragma once
// The cache's index of records by drive path ("\Docs\a.txt" -> its record), for lookups in O(1)
// however big the folder.
//
// A big folder puts 100 000 records in it, so it holds no copy of the paths: every key is a view
// of the record's own drive path, which never changes while the record lives, and the entry
// holds the record (and so the text the key views) for as long as it stands. That is why a
// record goes in only through insert(record), under its own path: a key made from any other
// string could outlive that string.
//
// Not thread-safe: the cache's lock guards it, like the listings.

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace Corvan {

class CorvanFile;

class RecordIndex {
public:
    using Map = std::unordered_map<std::string_view, std::shared_ptr<CorvanFile>>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    /// Adds `record` under its drive path, unless a record is there already (the first stays);
    /// true when added.
    bool insert(const std::shared_ptr<CorvanFile>& record);

    iterator find(std::string_view path) { return map.find(path); }
    const_iterator find(std::string_view path) const { return map.find(path); }
    std::size_t count(std::string_view path) const { return map.count(path); }
    std::size_t erase(std::string_view path) { return map.erase(path); }
    iterator erase(const_iterator it) { return map.erase(it); }
    void clear() { map.clear(); }
    std::size_t size() const { return map.size(); }
    bool empty() const { return map.empty(); }

    iterator begin() { return map.begin(); }
    iterator end() { return map.end(); }
    const_iterator begin() const { return map.begin(); }
    const_iterator end() const { return map.end(); }

private:
    Map map;
};

} // namespace Corvan
