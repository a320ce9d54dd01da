/*
 * Carries the native file calls over to Qt's types: paths go in through ToNativePath, and reasons
 * come back as QString, empty on success. Only appending has its own steps here: it opens the file
 * once through OpenFile, judges it by what that handle reports, then writes and closes through the
 * same handle.
 */
#include "platform/Files.h"
#include "platform/FilesRules.h"

#include <string_view>

namespace platform {

using files::FileFacts;
using files::OpenFile;

FileContents ReadRegularFile(const QString& Path, std::uint64_t MaxBytes)
{
    NativeFileContents read = ReadNativeFile(ToNativePath(Path), MaxBytes);
    FileContents contents;
    contents.Outcome = read.Outcome;
    contents.Bytes = QByteArray(read.Bytes.data(), static_cast<qsizetype>(read.Bytes.size()));
    contents.Size = read.Size;
    contents.Error = QString::fromStdString(read.Error);
    return contents;
}

QString AppendToRegularFile(const QString& Path, QByteArrayView Lead, QByteArrayView Bytes)
{
    OpenFile file(ToNativePath(Path), OpenFile::Purpose::Appending);
    const std::optional<FileFacts> facts = file.Facts();
    if (!facts) {
        return QString::fromStdString(file.Error());
    }
    if (!facts->Regular) {
        return QStringLiteral("not a regular file");
    }
    // A second name may stand anywhere on the disk: what is appended here would land there too.
    if (facts->Names > 1) {
        return QStringLiteral("the file has more than one name (a hard link)");
    }
    QByteArray all;
    // Lead goes in only at size 0, so a later append to a file with content does not repeat it.
    if (facts->Size == 0) {
        all += Lead;
    }
    all += Bytes;
    // Append may take only part: with 10 bytes left and 4 written, the next pass offers the last
    // 6.
    for (QByteArrayView rest = all; !rest.isEmpty();) {
        const std::optional<std::size_t> written
            = file.Append(std::string_view(rest.data(), static_cast<std::size_t>(rest.size())));
        // Parts written by earlier passes stay in the file.
        if (!written) {
            return QString::fromStdString(file.Error());
        }
        // Without this, a write of 0 bytes would leave rest unchanged and the loop would never
        // end.
        if (*written == 0) {
            return QString::fromStdString(files::NothingWritten());
        }
        rest = rest.sliced(static_cast<qsizetype>(*written));
    }
    // A failed write may show only at closing, so success waits for it.
    if (!file.Close()) {
        return QString::fromStdString(file.Error());
    }
    return {};
}

QString ReplaceFileContents(const QString& Path, QByteArrayView Bytes, const QString& PermissionsLike)
{
    return QString::fromStdString(
        ReplaceNativeFile(ToNativePath(Path), std::string_view(Bytes.data(), static_cast<std::size_t>(Bytes.size())),
                          PermissionsLike.isEmpty() ? NativePath() : ToNativePath(PermissionsLike)));
}

bool HasOtherNames(const QString& Path)
{
    return NativeFileHasOtherNames(ToNativePath(Path));
}

QString RenameReplacing(const QString& From, const QString& To)
{
    return QString::fromStdString(RenameNativeFile(ToNativePath(From), ToNativePath(To)));
}

} // namespace platform
