// ECBFSError: the failure of every kit operation and the way an event handler refuses a request.
//
// What it is for: the kit reports its own failures (a handler set too late, a mount point text it
// cannot parse, a folder that cannot be mounted) by throwing ECBFSError, and an event handler that
// wants a request refused with a particular reason throws one too. It carries a UTF-16 message and
// a Windows error code (the WinError constants below); only the kit turns that code into an errno
// value, so no other layer ever sees errno.
//
// How it is used: catch it by const reference around kit calls; message() is the text, errorCode()
// the code, what() a UTF-8 copy of the message for logging. Inside a handler,
// `throw ECBFSError(u"read only", WinError::AccessDenied)` makes the request fail with EACCES.
// Any other exception that leaves a handler fails the request with EIO.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace Corvan::Kit {

// The Windows error codes the kit and the drive use. The kit maps each to an errno value; a code not
// listed here becomes EIO.
namespace WinError {
constexpr uint32_t Success = 0;
constexpr uint32_t InvalidFunction = 1;     // ENOSYS
constexpr uint32_t FileNotFound = 2;        // ENOENT
constexpr uint32_t PathNotFound = 3;        // ENOENT
constexpr uint32_t AccessDenied = 5;        // EACCES
constexpr uint32_t NotEnoughMemory = 8;     // ENOMEM
constexpr uint32_t WriteProtect = 19;       // EROFS
constexpr uint32_t NotReady = 21;           // EIO
constexpr uint32_t SharingViolation = 32;   // EBUSY
constexpr uint32_t LockViolation = 33;      // EBUSY
constexpr uint32_t HandleDiskFull = 39;     // ENOSPC
constexpr uint32_t NotSupported = 50;       // EOPNOTSUPP
constexpr uint32_t FileExists = 80;         // EEXIST
constexpr uint32_t InvalidParameter = 87;   // EINVAL
constexpr uint32_t DiskFull = 112;          // ENOSPC
constexpr uint32_t InvalidName = 123;       // EINVAL
constexpr uint32_t DirNotEmpty = 145;       // ENOTEMPTY
constexpr uint32_t Busy = 170;              // EBUSY
constexpr uint32_t AlreadyExists = 183;     // EEXIST
constexpr uint32_t FilenameTooLong = 206;   // ENAMETOOLONG
constexpr uint32_t Directory = 267;         // ENOTDIR (a folder name was expected)
constexpr uint32_t OperationAborted = 995;  // EINTR
constexpr uint32_t PrivilegeNotHeld = 1314; // EPERM
constexpr uint32_t InternalError = 1359;    // EIO
constexpr uint32_t Timeout = 1460;          // ETIMEDOUT
} // namespace WinError

class ECBFSError : public std::exception {
public:
    ECBFSError(std::u16string message, uint32_t errorCode);

    const std::u16string& message() const noexcept { return mMessage; }
    uint32_t errorCode() const noexcept { return mErrorCode; }
    // The message in UTF-8.
    const char* what() const noexcept override { return mUtf8.c_str(); }

private:
    std::u16string mMessage;
    uint32_t mErrorCode;
    std::string mUtf8;
};

} // namespace Corvan::Kit
