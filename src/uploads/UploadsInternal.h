#pragma once
// What the upload queue's source files share and nobody else needs.

#include <string>

namespace Corvan::UploadsDetail {

// The queue's log label. These lines have always carried it, and readers of older logs and their
// tools look for it, so it outlived the class's rename.
inline constexpr const char* kQueueLogLabel = "Corvan::CbfsActivity::";

inline bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace Corvan::UploadsDetail
