#include "platform/Platform.h"

#include <QByteArray>
#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <functional>
#include <langinfo.h>
#include <locale.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {

namespace {

// The section that the build fills with the program's fixed file-version block.
constexpr char VersionSectionName[] = ".velq_version";

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd)
    {
        close();
        m_fd = fd;
    }
    // Closes now, for callers that must know whether the last writes reached the file.
    bool close()
    {
        const int fd = std::exchange(m_fd, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

bool ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset)
{
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

template <typename T> T FromFile(T value, bool swap)
{
    if (!swap) {
        return value;
    }
    T result{};
    auto* in = reinterpret_cast<const unsigned char*>(&value);
    auto* out = reinterpret_cast<unsigned char*>(&result);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[i] = in[sizeof(T) - 1 - i];
    }
    return result;
}

struct Section
{
    std::uint32_t name = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Reads section header Index of an ELF file of either class and either byte order.
template <typename Ehdr, typename Shdr>
bool ReadSections(int fd, const Ehdr& header, bool swap, std::vector<Section>& sections)
{
    const std::uint64_t tableOffset = FromFile(header.e_shoff, swap);
    const std::uint16_t entrySize = FromFile(header.e_shentsize, swap);
    const std::uint16_t count = FromFile(header.e_shnum, swap);
    if (tableOffset == 0 || count == 0 || entrySize < sizeof(Shdr)) {
        return false;
    }
    sections.resize(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        Shdr entry{};
        if (!ReadAt(fd, &entry, sizeof entry, tableOffset + std::uint64_t{i} * entrySize)) {
            return false;
        }
        sections[i] = {FromFile(entry.sh_name, swap), FromFile(entry.sh_offset, swap), FromFile(entry.sh_size, swap)};
    }
    return true;
}

bool FindVersionSection(int fd, Section& found, bool& swap)
{
    unsigned char ident[EI_NIDENT];
    if (!ReadAt(fd, ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
        return false;
    }
    const bool littleEndianHost = [] {
        const std::uint16_t probe = 1;
        return *reinterpret_cast<const unsigned char*>(&probe) == 1;
    }();
    if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB) {
        return false;
    }
    swap = (ident[EI_DATA] == ELFDATA2LSB) != littleEndianHost;

    std::vector<Section> sections;
    std::uint16_t namesIndex = 0;
    if (ident[EI_CLASS] == ELFCLASS64) {
        Elf64_Ehdr header{};
        if (!ReadAt(fd, &header, sizeof header, 0)
            || !ReadSections<Elf64_Ehdr, Elf64_Shdr>(fd, header, swap, sections)) {
            return false;
        }
        namesIndex = FromFile(header.e_shstrndx, swap);
    } else if (ident[EI_CLASS] == ELFCLASS32) {
        Elf32_Ehdr header{};
        if (!ReadAt(fd, &header, sizeof header, 0)
            || !ReadSections<Elf32_Ehdr, Elf32_Shdr>(fd, header, swap, sections)) {
            return false;
        }
        namesIndex = FromFile(header.e_shstrndx, swap);
    } else {
        return false;
    }
    if (namesIndex >= sections.size()) {
        return false;
    }

    const Section& names = sections[namesIndex];
    constexpr std::size_t wanted = sizeof VersionSectionName; // the name and its terminating zero
    for (const Section& section : sections) {
        if (section.name >= names.size || names.size - section.name < wanted) {
            continue;
        }
        char name[wanted];
        if (ReadAt(fd, name, wanted, names.offset + section.name)
            && std::memcmp(name, VersionSectionName, wanted) == 0) {
            found = section;
            return true;
        }
    }
    return false;
}

} // namespace

bool ReadFixedFileVersion(const QString& FileName, FixedVersionWords& Words)
{
    const FileDescriptor fd(::open(QFile::encodeName(FileName).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    Section section;
    bool swap = false;
    if (!FindVersionSection(fd.get(), section, swap) || section.size < sizeof(FixedVersionWords)) {
        return false;
    }
    FixedVersionWords words{};
    if (!ReadAt(fd.get(), words.data(), sizeof words, section.offset)) {
        return false;
    }
    for (auto& word : words) {
        word = FromFile(word, swap);
    }
    Words = words;
    return true;
}

QString ProgramFilePath()
{
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
}

QStringList CommandLineArguments()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray all = file.readAll();
    QStringList arguments;
    qsizetype start = 0;
    while (start < all.size()) {
        qsizetype end = all.indexOf('\0', start);
        if (end < 0) {
            end = all.size();
        }
        arguments << QString::fromLocal8Bit(all.mid(start, end - start));
        start = end + 1;
    }
    if (!arguments.isEmpty()) {
        arguments.removeFirst();
    }
    return arguments;
}

bool WindowSystemAvailable()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

QString AppDataFolder()
{
    // Linux has no roaming profile: the variable when it names a folder, else the XDG
    // configuration folder. An empty value names none; taken as it is, it would put the maker's
    // folder at the root of the file system.
    if (!qEnvironmentVariableIsEmpty("APPDATA")) {
        return qEnvironmentVariable("APPDATA");
    }
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    return xdg.isEmpty() ? qEnvironmentVariable("HOME") + QStringLiteral("/.config") : xdg;
}

QString UserProfileFolder()
{
    // The profile folder of a Linux user is the home folder; an empty value names none.
    if (!qEnvironmentVariableIsEmpty("USERPROFILE")) {
        return qEnvironmentVariable("USERPROFILE");
    }
    return qEnvironmentVariable("HOME");
}

namespace {

// A link counts only when its target can be opened, as a folder or as a file.
bool Exists(const QByteArray& native, bool wantFolder)
{
    if (native.isEmpty()) {
        return false;
    }
    struct stat info
    {
    };
    if (::stat(native.constData(), &info) != 0 || S_ISDIR(info.st_mode) != wantFolder) {
        return false;
    }
    struct stat linkInfo
    {
    };
    if (::lstat(native.constData(), &linkInfo) != 0) {
        return false;
    }
    if (!S_ISLNK(linkInfo.st_mode)) {
        return true;
    }
    const FileDescriptor target(
        ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (wantFolder ? O_DIRECTORY : 0)));
    return target.valid();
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

namespace {

QString SystemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Opens Path without waiting for whatever stands at the other end of a pipe or a device. A file
// leased by another program refuses that and is opened again the ordinary way, which waits for
// the lease.
int OpenWithoutWaiting(const QByteArray& path, int flags, mode_t mode = 0)
{
    int fd = ::open(path.constData(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0 && errno == EWOULDBLOCK) {
        fd = ::open(path.constData(), flags | O_NOCTTY | O_CLOEXEC, mode);
    }
    return fd;
}

} // namespace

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

void DebugOutput(const QString& Text)
{
    const QByteArray line = Text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    std::fflush(stderr);
}

namespace {

struct LocaleFreer
{
    void operator()(locale_t locale) const { ::freelocale(locale); }
};
using UniqueLocale = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFreer>;

// The literal text that follows the first hour conversion of a strftime time format, or nothing
// when the format shows no hour. %r stands for the 12-hour format, which AmPmFormat gives.
std::optional<std::string_view> TextAfterHour(std::string_view format, std::string_view amPmFormat)
{
    std::size_t i = 0;
    while (i < format.size()) {
        if (format[i++] != '%') {
            continue;
        }
        // Flags, a field width and the E or O modifier may stand between % and the conversion.
        while (i < format.size() && std::string_view("_-0^#").find(format[i]) != std::string_view::npos) {
            ++i;
        }
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            ++i;
        }
        if (i < format.size() && (format[i] == 'E' || format[i] == 'O')) {
            ++i;
        }
        if (i >= format.size()) {
            break;
        }
        switch (format[i++]) {
        case 'H':
        case 'I':
        case 'k':
        case 'l': {
            const std::size_t end = format.find('%', i);
            return format.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        }
        case 'T':
        case 'R':
            return std::string_view(":");
        case 'r':
            if (!amPmFormat.empty()) {
                return TextAfterHour(amPmFormat, {});
            }
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

} // namespace

QString LocaleTimeSeparator()
{
    const QString colon = QStringLiteral(":");
    // A locale object of its own: the process's locale stays as it is.
    const UniqueLocale locale(::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr)));
    if (!locale) {
        return colon;
    }
    const char* format = ::nl_langinfo_l(T_FMT, locale.get());
    const char* amPmFormat = ::nl_langinfo_l(T_FMT_AMPM, locale.get());
    const std::optional<std::string_view> text = TextAfterHour(format ? format : "", amPmFormat ? amPmFormat : "");
    if (!text || text->empty()) {
        return colon;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString separator = decoder(QByteArrayView(text->data(), static_cast<qsizetype>(text->size())));
    if (decoder.hasError()) {
        return colon;
    }
    // Formats such as "%H時%M分" name units rather than separate the fields: no separator there.
    for (const QChar c : separator) {
        if (c.isLetterOrNumber()) {
            return colon;
        }
    }
    return separator;
}

namespace {

struct DirCloser
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};

EntryKind KindOf(mode_t mode)
{
    if (S_ISREG(mode)) {
        return EntryKind::File;
    }
    if (S_ISDIR(mode)) {
        return EntryKind::Folder;
    }
    return S_ISLNK(mode) ? EntryKind::Link : EntryKind::Other;
}

EntryKind KindOf(DIR* dir, const dirent& entry)
{
    switch (entry.d_type) {
    case DT_REG:
        return EntryKind::File;
    case DT_DIR:
        return EntryKind::Folder;
    case DT_LNK:
        return EntryKind::Link;
    case DT_UNKNOWN:
        break;
    default:
        return EntryKind::Other;
    }
    // Some file systems do not record the kind in the folder.
    struct stat info = {};
    if (::fstatat(::dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return EntryKind::Other;
    }
    return KindOf(info.st_mode);
}

} // namespace

NativePath ToNativePath(const QString& Path)
{
    return QFile::encodeName(Path);
}

NativePath JoinNativePath(const NativePath& Folder, const NativePath& Name)
{
    return Folder.endsWith('/') ? Folder + Name : Folder + '/' + Name;
}

bool ListFolder(const NativePath& Folder, std::vector<FolderEntry>& Entries)
{
    Entries.clear();
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(Folder.constData()));
    if (!dir) {
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            return errno == 0;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        Entries.push_back({QByteArray(name), KindOf(dir.get(), *entry), name[0] == '.'});
    }
}

EntryKind TargetKind(const NativePath& Path)
{
    if (Exists(Path, true)) {
        return EntryKind::Folder;
    }
    return Exists(Path, false) ? EntryKind::File : EntryKind::Other;
}

bool IdentifyFile(const NativePath& Path, FileIdentity& Identity)
{
    struct stat info = {};
    if (::stat(Path.constData(), &info) != 0) {
        return false;
    }
    Identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    return true;
}

bool MakeFolderLike(const NativePath& Dest, const NativePath& Source)
{
    struct stat source = {};
    if (::stat(Source.constData(), &source) != 0) {
        return false;
    }
    // The copy must go on writing into the folder, whatever the source allows.
    const mode_t mode = (source.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID}) | S_IRWXU;
    if (::mkdir(Dest.constData(), mode) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat dest = {};
    if (::stat(Dest.constData(), &dest) != 0 || !S_ISDIR(dest.st_mode)) {
        return false;
    }
    // mkdir narrows the bits by the umask, and a folder made earlier keeps its own: set them.
    return (dest.st_mode & 07777) == mode || ::chmod(Dest.constData(), mode) == 0;
}

namespace {

// The temporaries of a copy are hidden names with this prefix; nothing else is ever given one.
constexpr char CopyTemporaryPrefix[] = ".velq-copy-";

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool CopyContents(int in, int out)
{
#ifdef __linux__
    // In the kernel, without a round trip through this process; file systems that can share
    // blocks do so. Both file offsets move on, so the plain loop below can take over anywhere.
    bool copiedAny = false;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n > 0) {
            copiedAny = true;
            continue;
        }
        if (n == 0) {
            // Some file systems report no size for files that do have content.
            if (copiedAny) {
                return true;
            }
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL && errno != EBADF) {
            return false;
        }
        break;
    }
#endif
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || !WriteAll(out, buffer.data(), static_cast<std::size_t>(n))) {
            return false;
        }
    }
}

bool Newer(const struct stat& a, const struct stat& b)
{
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) {
        return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
    }
    return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

NativePath FolderOf(const NativePath& Path)
{
    const qsizetype slash = Path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : Path.left(slash);
}

} // namespace

CopyOutcome CopyFileInto(const NativePath& Source, const NativePath& Dest)
{
    // Without blocking, so that a link to a pipe cannot stall the copy; a file leased by another
    // program refuses that and is opened again the ordinary way, which waits for the lease.
    FileDescriptor in(::open(Source.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in.valid() && errno == EWOULDBLOCK) {
        in.reset(::open(Source.constData(), O_RDONLY | O_CLOEXEC));
    }
    struct stat info = {};
    if (!in.valid() || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return CopyOutcome::Failed;
    }

    // What the new version wrote itself is newer than its source and stays; so does anything
    // that is no plain file. A source mended since the last copy is newer and comes over.
    struct stat existing = {};
    if (::lstat(Dest.constData(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode) || !Newer(info, existing)) {
            return CopyOutcome::Kept;
        }
    } else if (errno != ENOENT) {
        return CopyOutcome::Failed;
    }

    QByteArray temporary = JoinNativePath(FolderOf(Dest), QByteArray(CopyTemporaryPrefix) + "XXXXXX");
    FileDescriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out.valid()) {
        return CopyOutcome::Failed;
    }
    const mode_t mode = (info.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) | S_IWUSR;
    const timespec times[2] = {info.st_atim, info.st_mtim};
    const bool written
        = CopyContents(in.get(), out.get()) && ::fchmod(out.get(), mode) == 0 && ::futimens(out.get(), times) == 0;
    if (!written || !out.close() || ::rename(temporary.constData(), Dest.constData()) != 0) {
        out.close();
        ::unlink(temporary.constData());
        return CopyOutcome::Failed;
    }
    return CopyOutcome::Copied;
}

void RemoveCopyLeftovers(const NativePath& Folder)
{
    std::vector<FolderEntry> entries;
    if (!ListFolder(Folder, entries)) {
        return;
    }
    for (const FolderEntry& entry : entries) {
        if (entry.Kind == EntryKind::File && entry.Name.startsWith(CopyTemporaryPrefix)) {
            ::unlink(JoinNativePath(Folder, entry.Name).constData());
        }
    }
}

ChildProcess ChildProcess::Start(const QString& Program, const QStringList& Arguments)
{
    ChildProcess child;
    if (Program.isEmpty()) {
        return child;
    }
    std::vector<QByteArray> encoded;
    encoded.reserve(static_cast<std::size_t>(Arguments.size()) + 1);
    encoded.push_back(QFile::encodeName(Program));
    for (const QString& argument : Arguments) {
        encoded.push_back(QFile::encodeName(argument));
    }
    std::vector<char*> argv;
    for (QByteArray& argument : encoded) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        return child;
    }
    const std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actionsOwner(
        &actions, ::posix_spawn_file_actions_destroy);
    posix_spawnattr_t attributes;
    if (::posix_spawnattr_init(&attributes) != 0) {
        return child;
    }
    const std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attributesOwner(&attributes,
                                                                                          ::posix_spawnattr_destroy);

    bool prepared = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0
        && ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0
        && ::posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // Descriptors that this program left inheritable are none of the child's business.
    prepared = prepared && ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
#endif

    // A session of its own: a hang-up or an interrupt from this program's terminal does not
    // reach the child. Signals that this program blocks are not blocked for it.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    short flags = POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#else
    flags |= POSIX_SPAWN_SETPGROUP;
#endif
    prepared = prepared && ::posix_spawnattr_setflags(&attributes, flags) == 0
        && ::posix_spawnattr_setsigmask(&attributes, &noSignals) == 0;
    if (!prepared) {
        return child;
    }

    pid_t pid = 0;
    if (::posix_spawn(&pid, argv.front(), &actions, &attributes, argv.data(), environ) != 0) {
        return child;
    }
    child.m_native = pid;
    return child;
}

namespace {

// A pipe that becomes readable, for good, when the waits are interrupted.
class WaitInterruption
{
public:
    WaitInterruption()
    {
        if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_fds[0] = m_fds[1] = -1;
        }
    }
    // Never destroyed: a waiter on another thread may still poll it while the process ends.
    static WaitInterruption& Instance()
    {
        static WaitInterruption* instance = new WaitInterruption;
        return *instance;
    }

    int ReadEnd() const { return m_fds[0]; }
    bool Interrupted() const { return m_interrupted.load(); }

    void Interrupt()
    {
        if (!m_interrupted.exchange(true) && m_fds[1] >= 0) {
            const char byte = 1;
            while (::write(m_fds[1], &byte, 1) < 0 && errno == EINTR) { }
        }
    }

private:
    int m_fds[2];
    std::atomic<bool> m_interrupted{false};
};

// Waits until Pid has ended or the waits are interrupted; true when it ended. Without a process
// descriptor (a kernel before 5.3) it cannot be interrupted and just says so.
bool WaitUntilEndedOrInterrupted(pid_t pid)
{
    WaitInterruption& interruption = WaitInterruption::Instance();
    if (interruption.Interrupted()) {
        return false;
    }
#ifdef SYS_pidfd_open
    const FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process.valid() || interruption.ReadEnd() < 0) {
        return true;
    }
    pollfd watched[2] = {{process.get(), POLLIN, 0}, {interruption.ReadEnd(), POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return true;
        }
        if (watched[1].revents != 0) {
            return false;
        }
        if (watched[0].revents != 0) {
            return true;
        }
    }
#else
    return true;
#endif
}

} // namespace

void InterruptWaits()
{
    WaitInterruption::Instance().Interrupt();
}

int ChildProcess::WaitForExit()
{
    if (m_exitCode) {
        return *m_exitCode;
    }
    if (m_native == 0) {
        return -1;
    }
    if (!WaitUntilEndedOrInterrupted(static_cast<pid_t>(m_native))) {
        return -1;
    }
    int status = 0;
    pid_t ended = 0;
    do {
        ended = ::waitpid(static_cast<pid_t>(m_native), &status, 0);
    } while (ended < 0 && errno == EINTR);
    m_exitCode = (ended > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return *m_exitCode;
}

void ChildProcess::Drop() noexcept
{
    const auto pid = static_cast<pid_t>(std::exchange(m_native, 0));
    if (pid == 0 || m_exitCode) {
        return;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != 0) {
        return;
    }
    // Still running. A small thread of its own collects it when it ends, so that it does not
    // linger as a zombie while this program runs on; nothing here waits. The thread takes no
    // signals that are meant for the program.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    if (::pthread_sigmask(SIG_SETMASK, &all, &previous) != 0) {
        return;
    }
    try {
        std::thread([pid] {
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) { }
        }).detach();
    } catch (...) {
        // Without a thread it stays a zombie until this program ends; that is all.
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

struct StopSignals::Impl
{
    sigset_t handled;
    std::function<void()> onStop;
    std::atomic<bool> closing{false};
    std::thread listener;
};

StopSignals::StopSignals(std::function<void()> OnStop)
{
    auto impl = std::make_unique<Impl>();
    impl->onStop = std::move(OnStop);
    sigemptyset(&impl->handled);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&impl->handled, signal);
    }
    // Blocked here, and so in every thread started from now on: whatever handlers a library
    // installs for them never run, and the signals wait for the listener below.
    if (::pthread_sigmask(SIG_BLOCK, &impl->handled, nullptr) != 0) {
        return;
    }
    try {
        impl->listener = std::thread([state = impl.get()] {
            for (;;) {
                int signal = 0;
                if (::sigwait(&state->handled, &signal) != 0 || state->closing.load()) {
                    return;
                }
                state->onStop();
            }
        });
    } catch (const std::system_error&) {
        ::pthread_sigmask(SIG_UNBLOCK, &impl->handled, nullptr);
        return;
    }
    m_impl = std::move(impl);
}

StopSignals::~StopSignals()
{
    if (!m_impl) {
        return;
    }
    // The signals stay blocked: one that comes now finds the process on its way out.
    m_impl->closing.store(true);
    ::pthread_kill(m_impl->listener.native_handle(), SIGTERM);
    m_impl->listener.join();
}

QString DecodeLegacyText(QByteArrayView Bytes)
{
    // Windows-1252 differs from Latin-1 only in 0x80-0x9F; its five unassigned bytes there map
    // to the C1 controls of the same value, as Windows itself decodes them.
    static constexpr char16_t HighControls[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    QString text(Bytes.size(), Qt::Uninitialized);
    QChar* out = text.data();
    for (const char byte : Bytes) {
        const auto code = static_cast<unsigned char>(byte);
        *out++ = QChar(code >= 0x80 && code < 0xA0 ? HighControls[code - 0x80] : char16_t{code});
    }
    return text;
}

void PrepareLocaleForFileNames()
{
    // File names are UTF-8. A process still in the plain C locale reads bytes above 127 as
    // invalid, so any name with a non-ASCII letter would fail to convert; C.UTF-8 differs from C
    // in nothing else.
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    if (current != nullptr && (std::strcmp(current, "C") == 0 || std::strcmp(current, "POSIX") == 0)) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
}

QString FirebirdClientLibraryName()
{
    return QStringLiteral("libfbclient.so.2");
}

std::uint64_t PeakResidentMemory()
{
    struct rusage usage = {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024; // Linux counts kibibytes
}

} // namespace platform
