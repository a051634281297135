#pragma once
// The drive's file-system event handlers ("CbFs..."): free functions that answer the kit's
// events from the one Cache and the CorvanFile records it holds.
//
// How they are used: CorvanCbfs installs them all on the process's kit with
// installCbfsHandlers() while no storage exists; from then on the kit calls them on its worker
// threads, several at once, possibly for the same item. Paths arrive as UTF-16 drive paths
// ("\Docs\a.txt") and are converted to UTF-8 before they reach the cache.
//
// What they keep: each open file descriptor carries, in the kit's context slot, the record it
// was opened on (read, write, size changes, fsync, fstat and close use it, with no look-up by
// name). A rename on the drive moves it to the record of the new name at its next event; a
// file deleted on the drive stays with its record, which its descriptors go on using and which
// is never sent again. Process-wide state: the download limit (atomic), the volume label (its
// own mutex), the renames made on the drive (their own mutex) and the read-ahead windows of large
// files (RangeReader). Each listing keeps its position counter in the kit's context slot.
//
// Failure: a handler that returns has succeeded. A refusal the user must see (a read-only item
// deleted, renamed or written; a folder the server would not create) is thrown as ECBFSError
// with a Windows error code, which the kit turns into an errno value. Other exceptions (a
// download that left no local copy, a path whose parent was never listed) make the kit fail
// the request with an I/O error. Every refusal is logged on "corvancbfs" first.
//
// Locking: the handlers take no lock of their own around the cache (it serialises itself) or a
// record (each CorvanFile serialises calls on itself); the order where they nest: docs/locks.md.

#include "kit/CallbackFileSystem.h"

#include <any>
#include <cstdint>
#include <memory>
#include <string>

namespace Corvan {

class CorvanFile;

// --- process-wide drive state --------------------------------------------------------------

/// Files at or above this size (bytes) are not fetched whole when opened or read; their reads
/// are served by ranged downloads instead. Default 10 MiB; the override file may change it.
std::int64_t cbfsMaxDownloadSize();
void setCbfsMaxDownloadSize(std::int64_t bytes);

/// The number of sectors reported when the server gives no usable size figures.
constexpr std::int64_t kFixedVolumeSectors = 31512600;
/// The volume serial number.
constexpr std::uint32_t kVolumeId = 0x12345678;

/// Installs every handler below on `kit`. Throws ECBFSError when the kit refuses (a storage
/// exists already).
void installCbfsHandlers(Kit::CallbackFileSystem& kit);

// --- volume and folders ----------------------------------------------------------------------
void CbFsMount(Kit::CallbackFileSystem& kit);
void CbFsUnmount(Kit::CallbackFileSystem& kit);
void CbFsGetVolumeSize(Kit::CallbackFileSystem& kit, std::int64_t& totalSectors, std::int64_t& freeSectors);
void CbFsGetVolumeLabel(Kit::CallbackFileSystem& kit, std::u16string& label);
void CbFsSetVolumeLabel(Kit::CallbackFileSystem& kit, const std::u16string& label);
void CbFsGetVolumeId(Kit::CallbackFileSystem& kit, std::uint32_t& volumeId);
void CbFsGetFileInfo(Kit::CallbackFileSystem& kit, const std::u16string& path, Kit::ItemInfo& info);
void CbFsEnumerateDirectory(Kit::CallbackFileSystem& kit, const Kit::FileHandle& folder, std::any& context,
                            const std::u16string& mask, bool restart, bool& found, std::u16string& name,
                            Kit::ItemInfo& info);
void CbFsCloseEnumeration(Kit::CallbackFileSystem& kit, const Kit::FileHandle& folder, std::any& context);
void CbFsIsDirectoryEmpty(Kit::CallbackFileSystem& kit, const std::u16string& path, bool& empty);

// --- file contents ---------------------------------------------------------------------------
void CbFsCreateFile(Kit::CallbackFileSystem& kit, const std::u16string& path, std::uint32_t attributes);
void CbFsOpenFile(Kit::CallbackFileSystem& kit, Kit::FileHandle& file);
void CbFsGetOpenFileInfo(Kit::CallbackFileSystem& kit, const Kit::FileHandle& file, Kit::ItemInfo& info);
/// The record an event of an open descriptor is about (the one it carries, or the record of the
/// name it was renamed to since); an event without one is looked up by its path. Null: unknown.
std::shared_ptr<CorvanFile> recordOfFile(const Kit::FileHandle& file);
/// A rename the drive made: descriptors open under the old name (or below it, for a folder)
/// follow it.
void noteDriveRename(const std::string& oldPath, const std::string& newPath);
void CbFsReadFile(Kit::CallbackFileSystem& kit, const Kit::FileHandle& file, std::int64_t position,
                  void* buffer, std::uint32_t count, std::uint32_t& done);
void CbFsWriteFile(Kit::CallbackFileSystem& kit, const Kit::FileHandle& file, std::int64_t position,
                   const void* buffer, std::uint32_t count, std::uint32_t& done);
void CbFsSetEndOfFile(Kit::CallbackFileSystem& kit, const Kit::FileHandle& file, std::int64_t size);
void CbFsSetAllocationSize(Kit::CallbackFileSystem& kit, const Kit::FileHandle& file, std::int64_t size);
void CbFsFlushFile(Kit::CallbackFileSystem& kit, const Kit::FileHandle* file);
void CbFsCloseFile(Kit::CallbackFileSystem& kit, const Kit::FileHandle& file);

// --- delete, rename, attributes --------------------------------------------------------------
void CbFsCanFileBeDeleted(Kit::CallbackFileSystem& kit, const Kit::FileHandle& file, bool& allowed);
void CbFsDeleteFile(Kit::CallbackFileSystem& kit, const Kit::FileHandle& file);
void CbFsRenameOrMoveFile(Kit::CallbackFileSystem& kit, const Kit::FileHandle& file,
                          const std::u16string& newPath);
void CbFsSetFileAttributes(Kit::CallbackFileSystem& kit, const Kit::FileHandle& file,
                           const Kit::AttributeChange& change);

} // namespace Corvan
