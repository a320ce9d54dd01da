/*
 * Converts between Qt strings and the wide-string system calls that do the work.
 */
#include "windows/Support.h"

namespace platform {

bool Exists(const QString& Path, bool WantFolder)
{
    return Exists(Wide(Path), WantFolder);
}

QString SystemMessage(DWORD error)
{
    return QString::fromStdString(SystemErrorText(error));
}

} // namespace platform
