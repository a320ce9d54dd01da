#include "platform/FirebirdRuntime.h"

#include <firebird/Interface.h>

#include <QString>

#include <dlfcn.h>

using namespace Qt::StringLiterals;

namespace platform {

// The system's own installation provides the client and its engine. The client is loaded when
// the conversion first needs it, not with the program: a run without an old cache never loads it.
FirebirdClient LoadFirebirdClientLibrary()
{
    const QString name = FirebirdClientLibraryName();
    // Global: the engine plugin that the client loads takes the client's own symbols.
    void* library = ::dlopen(name.toLatin1().constData(), RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        return {nullptr, u"The Firebird client library %1 cannot be loaded (%2); install the system's Firebird 3 "
                         u"client and embedded server."_s.arg(name, QString::fromLocal8Bit(why ? why : "not found"))};
    }
    using MasterFunction = Firebird::IMaster* (*)();
    const auto master = reinterpret_cast<MasterFunction>(::dlsym(library, "fb_get_master_interface"));
    if (master == nullptr) {
        return {nullptr, u"The Firebird client library %1 is not one this program can use: it has no "
                         u"fb_get_master_interface."_s.arg(name)};
    }
    return {master(), {}};
}

QString FirebirdClientLibraryName()
{
    return QStringLiteral("libfbclient.so.2");
}

} // namespace platform
