#pragma once

// What the Windows services share: the calls the copy worker and the conversion worker need as
// well (SystemCalls.h, NativeText.h), in the forms that Qt's paths and texts take.

#include "platform/NativeText.h"
#include "windows/SystemCalls.h"

#include <QString>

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

} // namespace platform
