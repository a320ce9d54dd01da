#pragma once

// What the Windows services share: the calls the copy worker needs as well (SystemCalls.h), wide
// paths, the system's message for an error and the existence tests that follow links.

#include "windows/SystemCalls.h"

#include <QString>

#include <memory>
#include <string>

#include <windows.h>

namespace platform {

inline std::wstring Wide(const QString& text)
{
    return text.toStdWString();
}

// True when Path names a folder (WantFolder) or a file that is no folder; a link counts only
// when its target can be opened.
bool Exists(const QString& Path, bool WantFolder);

QString SystemMessage(DWORD error);

// Opens Path as CreateFileW would, but refuses a symbolic link or a junction at Path's own name
// (ERROR_CANT_ACCESS_FILE) instead of following it. Other reparse points, such as files kept by
// a cloud service, open as usual.
HANDLE OpenUnlessLink(const QString& Path, DWORD Access, DWORD Share, DWORD Disposition);

// Puts a private copy of the folder tree From into the database engine's working folder (made
// now, when missing) under Name, for files of the engine's own whose path it cannot open: hard
// links where the volume allows, else copies. Returns the copy's path, or "" and Reason.
QString CopyIntoEngineFolder(const QString& From, const QString& Name, QString& Reason);

} // namespace platform
