// libFuzzer entry: one input through CorvanFuzz::checkListing (see FuzzHarness.h). A broken rule
// aborts with its sentence so that libFuzzer keeps the input.

#include "FuzzHarness.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string fault =
        CorvanFuzz::checkListing(std::string(reinterpret_cast<const char*>(data), size));
    if (!fault.empty()) {
        std::fprintf(stderr, "fuzz finding: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
