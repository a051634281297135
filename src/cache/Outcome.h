#pragma once
// Outcome: what a change of a file on the drive that can fail returns, so that the failure
// reaches the user as what it was: success, or the system's error number (errno) of the step
// that failed. The drive hands that number on to the kit, which answers the request with it.
//
//   Outcome r = record->set_EndOfFile(5);
//   if (!r)
//       ... r.error() is ENOSPC, EIO (the copy could not be fetched), ...
//
// A failed outcome always carries a number: a failure without one is an I/O error (EIO),
// never a success.

#include <cerrno>

namespace Corvan {

class Outcome {
public:
    /// Success.
    Outcome() = default;
    static Outcome failed(int systemError) { return Outcome(systemError != 0 ? systemError : EIO); }
    explicit operator bool() const { return error_ == 0; }
    /// 0 on success, else the errno value of what failed.
    int error() const { return error_; }

private:
    explicit Outcome(int systemError) : error_(systemError) {}
    int error_ = 0;
};

} // namespace Corvan
