#include "platform/FirebirdRuntime.h"

namespace platform {

QString FirebirdClientLibraryName()
{
    return QStringLiteral("libfbclient.so.2");
}

} // namespace platform
