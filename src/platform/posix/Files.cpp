#include "platform/Files.h"
#include "platform/FilesRules.h"

#include "posix/Support.h"

#include <QFile>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

NativePath ToNativePath(const QString& Path)
{
    const QByteArray bytes = QFile::encodeName(Path);
    return NativePath(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

namespace {

// Writes all of Bytes; the reason of a failure, or an empty text.
QString WriteFully(int fd, QByteArrayView Bytes)
{
    if (WriteAll(fd, Bytes)) {
        return {};
    }
    return errno != 0 ? SystemReason(errno) : files::NothingWritten();
}

} // namespace

bool IsExistingFolder(const QString& Path)
{
    return Exists(QFile::encodeName(Path), true);
}

bool IsExistingFile(const QString& Path)
{
    return Exists(QFile::encodeName(Path), false);
}

namespace files {

OpenFile::OpenFile(const QString& Path, Purpose For)
{
    // A pipe without a reader refuses a non-blocking open for writing at once; one with a reader
    // opens, and is refused by its facts like anything else that is not a regular file.
    const int fd = For == Purpose::Reading
        ? OpenWithoutWaiting(QFile::encodeName(Path), O_RDONLY)
        : OpenWithoutWaiting(QFile::encodeName(Path), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666);
    if (fd < 0) {
        m_error = SystemReason(errno);
    }
    m_native = fd;
}

OpenFile::~OpenFile()
{
    Close();
}

std::optional<FileFacts> OpenFile::Facts()
{
    if (m_native < 0) {
        return std::nullopt;
    }
    struct stat info = {};
    if (::fstat(static_cast<int>(m_native), &info) != 0) {
        m_error = SystemReason(errno);
        return std::nullopt;
    }
    return FileFacts{S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_nlink),
                     static_cast<std::uint64_t>(info.st_size)};
}

namespace {

// Calls Transfer again while a signal interrupts it: the bytes it moved, or none and the reason.
template <typename Call> std::optional<std::size_t> Uninterrupted(Call Transfer, QString& Error)
{
    for (;;) {
        const ssize_t n = Transfer();
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            Error = SystemReason(errno);
            return std::nullopt;
        }
    }
}

} // namespace

std::optional<std::size_t> OpenFile::Read(char* Into, std::size_t Size)
{
    return Uninterrupted([&] { return ::read(static_cast<int>(m_native), Into, Size); }, m_error);
}

std::optional<std::size_t> OpenFile::Append(QByteArrayView Bytes)
{
    return Uninterrupted(
        [&] { return ::write(static_cast<int>(m_native), Bytes.data(), static_cast<std::size_t>(Bytes.size())); },
        m_error);
}

bool OpenFile::Close()
{
    const int fd = static_cast<int>(std::exchange(m_native, -1));
    if (fd >= 0 && ::close(fd) != 0) {
        m_error = SystemReason(errno);
        return false;
    }
    return true;
}

} // namespace files

QString ReplaceFileContents(const QString& Path, QByteArrayView Bytes, const QString& PermissionsLike)
{
    const QByteArray path = QFile::encodeName(Path);
    const qsizetype slash = path.lastIndexOf('/');
    QByteArray temporary = (slash < 0 ? QByteArray() : path.left(slash + 1)) + ".velq-save-XXXXXX";
    mode_t mode = S_IRUSR | S_IWUSR;
    struct stat like = {};
    if (!PermissionsLike.isEmpty() && ::stat(QFile::encodeName(PermissionsLike).constData(), &like) == 0) {
        mode |= like.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    }
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) {
        return SystemReason(errno);
    }
    QString failure = WriteFully(fd.get(), Bytes);
    if (failure.isEmpty() && (::fchmod(fd.get(), mode) != 0 || ::fdatasync(fd.get()) != 0)) {
        failure = SystemReason(errno);
    }
    if (!fd.close() && failure.isEmpty()) {
        failure = SystemReason(errno);
    }
    // rename replaces whatever has Path's name, a link included, and never follows it.
    if (failure.isEmpty() && ::rename(temporary.constData(), path.constData()) != 0) {
        failure = SystemReason(errno);
    }
    if (!failure.isEmpty()) {
        ::unlink(temporary.constData());
    }
    return failure;
}

bool HasOtherNames(const QString& Path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(Path).constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1;
}

void RemoveSaveLeftovers(const QString& Folder)
{
    const QByteArray folder = QFile::encodeName(Folder);
    DIR* listing = ::opendir(folder.constData());
    if (listing == nullptr) {
        return;
    }
    constexpr std::string_view Prefix = ".velq-save-";
    // mkostemp's six characters.
    const auto isLeftover = [&](std::string_view name) {
        return name.size() == Prefix.size() + 6 && name.substr(0, Prefix.size()) == Prefix
            && std::all_of(name.begin() + Prefix.size(), name.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    };
    while (const dirent* entry = ::readdir(listing)) {
        struct stat info = {};
        if (isLeftover(entry->d_name) && ::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
            ::unlinkat(::dirfd(listing), entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

QString RenameReplacing(const QString& From, const QString& To)
{
    if (::rename(QFile::encodeName(From).constData(), QFile::encodeName(To).constData()) != 0) {
        return SystemReason(errno);
    }
    return {};
}

} // namespace platform
