#include "platform/Files.h"
#include "platform/FilesRules.h"

#include <algorithm>

namespace platform {

using files::FileFacts;
using files::OpenFile;

QString files::NothingWritten()
{
    return QStringLiteral("nothing could be written");
}

FileContents ReadRegularFile(const QString& Path, std::uint64_t MaxBytes)
{
    FileContents contents;
    OpenFile file(Path, OpenFile::Purpose::Reading);
    const std::optional<FileFacts> facts = file.Facts();
    if (!facts) {
        contents.Error = file.Error();
        return contents;
    }
    if (!facts->Regular) {
        contents.Outcome = ReadOutcome::NotARegularFile;
        return contents;
    }
    const auto tooLarge = [&contents](std::uint64_t Size) {
        contents.Outcome = ReadOutcome::TooLarge;
        contents.Size = Size;
        return contents;
    };
    if (facts->Size > MaxBytes) {
        return tooLarge(facts->Size);
    }
    // The file may grow while it is read: it is read to one byte past the bound at the most, which
    // tells, so that memory never holds more.
    const std::uint64_t bound = MaxBytes + 1;
    QByteArray bytes(static_cast<qsizetype>(std::min(bound, facts->Size + 4096)), Qt::Uninitialized);
    qsizetype used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (static_cast<std::uint64_t>(used) > MaxBytes) {
                return tooLarge(static_cast<std::uint64_t>(used));
            }
            bytes.resize(static_cast<qsizetype>(std::min(bound, static_cast<std::uint64_t>(used + used / 2 + 4096))));
        }
        const std::optional<std::size_t> read
            = file.Read(bytes.data() + used, static_cast<std::size_t>(bytes.size() - used));
        if (!read) {
            contents.Error = file.Error();
            return contents;
        }
        if (*read == 0) {
            break;
        }
        used += static_cast<qsizetype>(*read);
    }
    // The end came before the buffer was full, and the buffer holds no more than the bound.
    bytes.truncate(used);
    contents.Outcome = ReadOutcome::Read;
    contents.Bytes = std::move(bytes);
    return contents;
}

QString AppendToRegularFile(const QString& Path, QByteArrayView Lead, QByteArrayView Bytes)
{
    OpenFile file(Path, OpenFile::Purpose::Appending);
    const std::optional<FileFacts> facts = file.Facts();
    if (!facts) {
        return file.Error();
    }
    if (!facts->Regular) {
        return QStringLiteral("not a regular file");
    }
    // A second name may stand anywhere on the disk: what is appended here would land there too.
    if (facts->Names > 1) {
        return QStringLiteral("the file has more than one name (a hard link)");
    }
    QByteArray all;
    if (facts->Size == 0) {
        all += Lead;
    }
    all += Bytes;
    for (QByteArrayView rest = all; !rest.isEmpty();) {
        const std::optional<std::size_t> written = file.Append(rest);
        if (!written) {
            return file.Error();
        }
        if (*written == 0) {
            return files::NothingWritten();
        }
        rest = rest.sliced(static_cast<qsizetype>(*written));
    }
    if (!file.Close()) {
        return file.Error();
    }
    return {};
}

} // namespace platform
