// The one place where a Windows error code becomes an errno value.
#pragma once

#include <cstdint>

namespace Corvan::Kit {

// A positive errno value for a Windows error code; a code without an equivalent gives EIO.
int errnoFromWinError(uint32_t winError);

} // namespace Corvan::Kit
