/*
 * Turns Windows error codes into errno values with one switch that keeps no state. Several codes
 * can share one errno value, so the original code cannot be recovered from the result.
 */
#include "kit/KitErrno.h"

#include "kit/ECBFSError.h"

#include <cerrno>

namespace Corvan::Kit {

int errnoFromWinError(uint32_t winError) {
    switch (winError) {
    // ENOSYS is kept apart from EOPNOTSUPP below: for several FUSE operations the kernel takes
    // ENOSYS to mean "never implemented" and stops sending them.
    case WinError::InvalidFunction:
        return ENOSYS;
    case WinError::FileNotFound:
    case WinError::PathNotFound:
        return ENOENT;
    case WinError::AccessDenied:
        return EACCES;
    case WinError::NotEnoughMemory:
        return ENOMEM;
    case WinError::WriteProtect:
        return EROFS;
    case WinError::SharingViolation:
    case WinError::LockViolation:
    case WinError::Busy:
        return EBUSY;
    case WinError::HandleDiskFull:
    case WinError::DiskFull:
        return ENOSPC;
    case WinError::NotSupported:
        return EOPNOTSUPP;
    case WinError::FileExists:
    case WinError::AlreadyExists:
        return EEXIST;
    case WinError::InvalidParameter:
    case WinError::InvalidName:
        return EINVAL;
    case WinError::DirNotEmpty:
        return ENOTEMPTY;
    case WinError::FilenameTooLong:
        return ENAMETOOLONG;
    case WinError::Directory:
        return ENOTDIR;
    // Gives the same errno value with which the kit answers a RequestInterrupted, so both kinds of
    // called-off work look alike to the caller.
    case WinError::OperationAborted:
        return EINTR;
    case WinError::Timeout:
        return ETIMEDOUT;
    case WinError::PrivilegeNotHeld:
        return EPERM;
    default:
        // Success (0) thrown as an error is still a failure: never report it as success.
        return EIO;
    }
}

} // namespace Corvan::Kit
