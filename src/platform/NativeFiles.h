#pragma once

// Single files by their native paths, without Qt: reading a whole regular file, writing a new one
// or replacing one whole, renaming over a name, removing a name. Nothing here follows a link at
// the name it changes, and nothing waits for whatever stands behind a pipe or a device. A reason
// of a failure is the system's words (UTF-8); an empty reason is success. platform/Files.h gives
// the same with Qt's types.

#include "platform/TreeCopy.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// What reading a file found.
enum class ReadOutcome { Read, NotARegularFile, TooLarge, Failed };
struct NativeFileContents
{
    ReadOutcome Outcome = ReadOutcome::Failed;
    std::string Bytes; // the whole file, when Read
    std::uint64_t Size = 0; // the file's size, when TooLarge
    std::string Error; // the system's reason, when Failed
};

// Reads the whole of the regular file Path (a link is followed), when it holds at most MaxBytes.
// Opening never waits: a pipe, a device or anything else that is not a regular file is refused
// without being read.
NativeFileContents ReadNativeFile(const NativePath& Path, std::uint64_t MaxBytes);

// Makes the new file Path holding Bytes; refused when anything has that name already, a link
// included. Not forced to the disk. A file made in part is removed again.
std::string WriteNewNativeFile(const NativePath& Path, std::string_view Bytes);

// Writes Bytes to a new hidden file in Path's folder and renames it over Path once it is complete
// and on the disk: no reader ever sees part of it, and a link at Path is replaced, never written
// through. The file takes the permission bits of the file PermissionsLike, its owner always
// reading and writing it; without one it is private to its owner.
std::string ReplaceNativeFile(const NativePath& Path, std::string_view Bytes, const NativePath& PermissionsLike = {});

// Gives the file From the name To in one step, replacing whatever had that name, a link included,
// without following it.
std::string RenameNativeFile(const NativePath& From, const NativePath& To);

// Removes the name Path when it names a file or a link (never what a link leads to, nor a folder).
// True when nothing of the kind has that name afterwards.
bool RemoveNativeFile(const NativePath& Path);

// Folder with every link along it resolved, where the system keeps links that a library might
// refuse to follow (POSIX); Folder itself elsewhere, or when it cannot be resolved.
NativePath ResolvedFolder(const NativePath& Folder);

// True when Path's own name is a symbolic link (on Windows a symbolic link or a junction).
bool IsNativeLink(const NativePath& Path);

// True when the file at Path (not followed when a link) has more names than this one: hard links.
bool NativeFileHasOtherNames(const NativePath& Path);

} // namespace platform
