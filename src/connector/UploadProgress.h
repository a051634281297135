#pragma once
// How far the uploads of the whole process have got, for the status report and for telling
// whether an upload runs now. Written by the uploading threads (ChunkedUploader, the part
// stream that reads a chunk), read by any; plain atomics, no lock.

#include <atomic>
#include <cstdint>

namespace Corvan {

struct UploadProgress {
    // Chunked uploads running now, on any connector (several when uploads run in parallel).
    static inline std::atomic<int> active{0};
    // Bytes of the file being uploaded that have been handed to the network so far (the chunks
    // before the current one included).
    static inline std::atomic<std::int64_t> bytesSent{0};
};

} // namespace Corvan
