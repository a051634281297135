#pragma once
// The one data model through which the program sees server replies, the settings and the
// override file: a record maps element names to their texts (UTF-8 byte strings), a list
// holds records in document order. Copying a list copies the pointers, never the maps.
// An absent key reads as the empty text: readers use operator[] on the map.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Corvan {

using XmlRecordMap = std::map<std::string, std::string>;
using XmlRecord = std::shared_ptr<XmlRecordMap>;
using XmlRecordList = std::vector<XmlRecord>;

inline XmlRecord makeRecord() {
    return std::make_shared<XmlRecordMap>();
}

} // namespace Corvan
