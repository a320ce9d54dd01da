#include "platform/Files.h"

#include "posix/Support.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool IsExistingFolder(const QString& Path)
{
    return Exists(QFile::encodeName(Path), true);
}

bool IsExistingFile(const QString& Path)
{
    return Exists(QFile::encodeName(Path), false);
}

FileContents ReadRegularFile(const QString& Path, std::uint64_t MaxBytes)
{
    FileContents contents;
    const FileDescriptor fd(OpenWithoutWaiting(QFile::encodeName(Path), O_RDONLY));
    struct stat info = {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
        contents.Error = SystemReason(errno);
        return contents;
    }
    if (!S_ISREG(info.st_mode)) {
        contents.Outcome = ReadOutcome::NotARegularFile;
        return contents;
    }
    if (static_cast<std::uint64_t>(info.st_size) > MaxBytes) {
        contents.Outcome = ReadOutcome::TooLarge;
        contents.Size = static_cast<std::uint64_t>(info.st_size);
        return contents;
    }
    // The file may grow while it is read; one byte past the limit tells.
    QByteArray bytes(static_cast<qsizetype>(info.st_size), Qt::Uninitialized);
    qsizetype used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (static_cast<std::uint64_t>(used) > MaxBytes) {
                contents.Outcome = ReadOutcome::TooLarge;
                contents.Size = static_cast<std::uint64_t>(used);
                return contents;
            }
            bytes.resize(used + std::max<qsizetype>(4096, used / 2));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + used, static_cast<std::size_t>(bytes.size() - used));
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            contents.Error = SystemReason(errno);
            return contents;
        }
        used += n;
    }
    bytes.truncate(used);
    if (static_cast<std::uint64_t>(used) > MaxBytes) {
        contents.Outcome = ReadOutcome::TooLarge;
        contents.Size = static_cast<std::uint64_t>(used);
        return contents;
    }
    contents.Outcome = ReadOutcome::Read;
    contents.Bytes = std::move(bytes);
    return contents;
}

QString AppendToRegularFile(const QString& Path, QByteArrayView Lead, QByteArrayView Bytes)
{
    // A pipe without a reader refuses a non-blocking open at once; one with a reader opens, and
    // is refused below like anything else that is not a regular file.
    FileDescriptor fd(OpenWithoutWaiting(QFile::encodeName(Path), O_WRONLY | O_APPEND | O_CREAT, 0666));
    struct stat info = {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
        return SystemReason(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return QStringLiteral("not a regular file");
    }
    QByteArray all;
    if (info.st_size == 0) {
        all += Lead;
    }
    all += Bytes;
    const char* data = all.constData();
    std::size_t size = static_cast<std::size_t>(all.size());
    while (size > 0) {
        const ssize_t n = ::write(fd.get(), data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? SystemReason(errno) : QStringLiteral("nothing could be written");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    if (!fd.close()) {
        return SystemReason(errno);
    }
    return {};
}

} // namespace platform
