#pragma once

// Single files by Qt's paths: whether a path names a file or a folder, reading a whole regular file
// and appending to one, never waiting for whatever stands behind a pipe or a device. What
// NativeFiles.h does for a native path is done by it (platform/Files.cpp).

#include "platform/NativeFiles.h"
#include "platform/TreeCopy.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>

namespace platform {

// Path as the system spells it, for the folder tree copy.
NativePath ToNativePath(const QString& Path);

// True only when Path names a folder; a link counts when it leads to a folder that can be opened.
bool IsExistingFolder(const QString& Path);

// True only when Path names a file (not a folder); a link counts when its target can be opened.
bool IsExistingFile(const QString& Path);

struct FileContents
{
    ReadOutcome Outcome = ReadOutcome::Failed;
    QByteArray Bytes; // the whole file, when Read
    std::uint64_t Size = 0; // the file's size, when TooLarge
    QString Error; // the system's reason, when Failed
};

// Reads the whole of the regular file Path (a link is followed), when it holds at most MaxBytes.
// Opening never waits: a pipe, a device or anything else that is not a regular file is refused
// without being read.
FileContents ReadRegularFile(const QString& Path, std::uint64_t MaxBytes);

// Appends Bytes to the regular file Path, made when missing, with Lead before them when the file
// is empty. Never waits for a reader: anything but a regular file is refused. Returns the
// reason of a failure, or an empty text.
QString AppendToRegularFile(const QString& Path, QByteArrayView Lead, QByteArrayView Bytes);

// Writes Bytes to a new hidden file in Path's folder and renames it over Path once it is complete
// and on the disk: no reader ever sees part of it, and a link at Path is replaced, never written
// through. The file takes the permission bits of the file PermissionsLike, its owner always
// reading and writing it; without one it is private to its owner. Returns the reason of a
// failure, or an empty text.
QString ReplaceFileContents(const QString& Path, QByteArrayView Bytes, const QString& PermissionsLike = {});

// True when the file at Path (not followed when a link) has more names than this one: hard links.
bool HasOtherNames(const QString& Path);

// Removes the hidden temporaries that ReplaceFileContents leaves in Folder when the process is
// ended while it writes: only regular files under that name pattern, never through a link.
void RemoveSaveLeftovers(const QString& Folder);

// Gives the file From the name To in one step, replacing whatever had that name, a link included,
// without following it. Returns the reason of a failure, or an empty text.
QString RenameReplacing(const QString& From, const QString& To);

} // namespace platform
