#pragma once

// What the POSIX services share: the calls the copy worker needs as well (SystemCalls.h), the
// system's reason for a failure, and their forms for Qt's byte arrays.

#include "posix/SystemCalls.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <string_view>

namespace platform {

QString SystemReason(int error);

inline bool WriteAll(int Fd, QByteArrayView Bytes)
{
    return WriteAll(Fd, std::string_view(Bytes.data(), static_cast<std::size_t>(Bytes.size())));
}

inline int OpenWithoutWaiting(const QByteArray& Path, int Flags, mode_t Mode = 0)
{
    return OpenWithoutWaiting(AT_FDCWD, Path.constData(), Flags, Mode);
}

inline bool Exists(const QByteArray& Native, bool WantFolder)
{
    return Exists(Native.constData(), WantFolder);
}

} // namespace platform
