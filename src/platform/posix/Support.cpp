/*
 * Turns an errno value into a QString, decoding it as local 8-bit text.
 */
#include "posix/Support.h"

#include "platform/NativeText.h"

namespace platform {

QString SystemReason(int error)
{
    return QString::fromLocal8Bit(SystemErrorText(static_cast<unsigned long>(error)));
}

} // namespace platform
