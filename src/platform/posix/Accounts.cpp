#include "platform/Accounts.h"

#include <QFile>

#include <array>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

QString AccountName(uid_t Uid)
{
    struct passwd entry = {};
    struct passwd* found = nullptr;
    std::array<char, 4096> buffer;
    if (::getpwuid_r(Uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
        && found->pw_name != nullptr) {
        return QStringLiteral("uid %1 (%2)").arg(Uid).arg(QString::fromLocal8Bit(found->pw_name));
    }
    return QStringLiteral("uid %1").arg(Uid);
}

} // namespace

QString OtherAccountOwning(const QString& Path)
{
    // An ordinary account cannot write where another's link leads unless it could write there
    // anyway; only root can.
    const uid_t self = ::geteuid();
    if (self != 0) {
        return {};
    }
    const QByteArray native = QFile::encodeName(Path);
    struct stat info = {};
    // The entry itself, which a link's maker owns, then what it leads to.
    if (::lstat(native.constData(), &info) == 0 && info.st_uid != self) {
        return AccountName(info.st_uid);
    }
    if (::stat(native.constData(), &info) == 0 && info.st_uid != self) {
        return AccountName(info.st_uid);
    }
    return {};
}

} // namespace platform
