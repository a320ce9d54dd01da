#include "platform/EngineFolder.h"
#include "platform/EngineFolderRules.h"

#include "posix/Support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace platform {

namespace {

using enginefolder::FolderPrefix;
// The engine takes paths of about 512 bytes; its lock files and the cache's name must fit after.
constexpr qsizetype LongestRoot = 200;

struct WorkingFolder
{
    std::mutex mutex;
    QByteArray planned; // named to the engine at the start, not made
    QByteArray path; // made, when not empty
    FileDescriptor folder{-1}; // held locked for the process's life: a live run's folder
};

WorkingFolder& Folder()
{
    static WorkingFolder folder;
    return folder;
}

// A folder of this user's own that nobody else may enter or change, as the opened descriptor
// sees it.
bool IsPrivateFolder(int Fd)
{
    struct stat info = {};
    return ::fstat(Fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0 && info.st_nlink > 0;
}

// Where working folders are made, in order: the session's own folder when it is private, then the
// temporary folder. Each short enough for the engine.
std::vector<QByteArray> Roots()
{
    std::vector<QByteArray> roots;
    const auto add = [&roots](const QByteArray& root) {
        if (!root.isEmpty() && root.startsWith('/') && root.size() <= LongestRoot
            && std::find(roots.begin(), roots.end(), root) == roots.end()) {
            roots.push_back(root);
        }
    };
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        const FileDescriptor fd(::open(runtime.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid() && IsPrivateFolder(fd.get())) {
            add(runtime);
        }
    }
    // The temporary folder as the user set it (none when it does not exist); /tmp when its path is
    // too long.
    const QByteArray temp = QFile::encodeName(QDir::tempPath());
    if (!temp.isEmpty()) {
        add(temp.size() <= LongestRoot ? temp : QByteArray("/tmp"));
    }
    return roots;
}

// The names in the open folder Fd but "." and "..", read through a descriptor of their own.
std::vector<QByteArray> EntryNames(int Fd)
{
    std::vector<QByteArray> names;
    const int listing = ::dup(Fd);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
        if (listing >= 0) {
            ::close(listing);
        }
        return names;
    }
    // The copy shares the read position of Fd, which an earlier listing may have moved.
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

// Removes everything inside the open folder Fd, never following a link: a link is removed as a
// name, and a folder only entered when it is one.
void RemoveContents(int Fd)
{
    const std::vector<QByteArray> names = EntryNames(Fd);
    for (const QByteArray& name : names) {
        if (::unlinkat(Fd, name.constData(), 0) == 0 || (errno != EISDIR && errno != EPERM)) {
            continue;
        }
        const FileDescriptor inner(::openat(Fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.valid()) {
            RemoveContents(inner.get());
            ::unlinkat(Fd, name.constData(), AT_REMOVEDIR);
        }
    }
}

QByteArray RandomSuffix()
{
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray suffix(8, 'x');
    for (char& c : suffix) {
        c = Letters[QRandomGenerator::system()->bounded(static_cast<int>(sizeof Letters - 1))];
    }
    return suffix;
}

// Takes the folder just made at Path as the working folder when it is private and not being
// cleared away by another start; gives it the owner's bits alone whatever the umask left.
bool Adopt(WorkingFolder& State, const QByteArray& Path)
{
    FileDescriptor fd(::open(Path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !IsPrivateFolder(fd.get())
        || ::fchmod(fd.get(), S_IRWXU) != 0) {
        return false;
    }
    State.path = Path;
    State.folder.reset(fd.release());
    return true;
}

// Makes the working folder unless it is made: the name given to the engine at the start when it
// can be made fresh, else a fresh one, preferring a root on the device Device so that the cache
// can be linked rather than copied. Returns the reason when none can be made.
QString MakeFolder(WorkingFolder& State, dev_t Device)
{
    if (!State.path.isEmpty()) {
        return {};
    }
    std::vector<QByteArray> roots = Roots();
    std::stable_partition(roots.begin(), roots.end(), [Device](const QByteArray& root) {
        struct stat info = {};
        return ::stat(root.constData(), &info) == 0 && info.st_dev == Device;
    });
    const bool plannedFirst
        = !State.planned.isEmpty() && !roots.empty() && State.planned.startsWith(roots.front() + '/');
    if (plannedFirst && ::mkdir(State.planned.constData(), S_IRWXU) == 0 && Adopt(State, State.planned)) {
        return {};
    }
    QString reason = u"no folder to make it in"_s;
    for (const QByteArray& root : roots) {
        QByteArray path = root + '/' + FolderPrefix + "XXXXXX";
        if (::mkdtemp(path.data()) == nullptr) {
            reason = u"%1: %2"_s.arg(QFile::decodeName(root), SystemReason(errno));
            continue;
        }
        if (Adopt(State, path)) {
            // The variable exists since the start, so its value is replaced in place, which a
            // reader on another thread never sees half done.
            ::setenv("FIREBIRD_LOCK", path.constData(), 1);
            return {};
        }
        ::rmdir(path.constData());
        reason = u"%1: the folder made there is not private"_s.arg(QFile::decodeName(path));
    }
    return reason;
}

bool CopyInto(int From, int Folder, const QByteArray& Name)
{
    const FileDescriptor to(
        ::openat(Folder, Name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!to.valid()) {
        return false;
    }
    std::vector<char> buffer(1 << 18);
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(From, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (!WriteAll(to.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
            return false;
        }
        offset += got;
    }
}

} // namespace

void ClearEngineLeftovers()
{
    for (const QByteArray& root : Roots()) {
        enginefolder::ClearLeftovers(QFile::decodeName(root));
    }
}

void PrepareEngineFolder()
{
    const std::vector<QByteArray> roots = Roots();
    for (const QByteArray& root : roots) {
        enginefolder::ClearLeftovers(QFile::decodeName(root));
    }
    WorkingFolder& state = Folder();
    const std::lock_guard lock(state.mutex);
    // The engine would otherwise keep its lock files in a folder that every user shares; without a
    // root the conversion fails before the engine starts.
    const QByteArray root = roots.empty() ? QByteArray("/nonexistent") : roots.front();
    state.planned = root + '/' + FolderPrefix + RandomSuffix();
    ::setenv("FIREBIRD_LOCK", state.planned.constData(), 1);
}

EngineHandOver HandFileToEngine(const QString& Path)
{
    const QByteArray native = QFile::encodeName(Path);
    // Only a handle on the name, not the file opened: a pipe there cannot hold the run, and what is
    // checked below is what the engine is handed.
    const FileDescriptor file(::open(native.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            return {EngineHandOverResult::Missing, {}, {}, {}, {}};
        }
        return {EngineHandOverResult::Failed, {}, SystemReason(error), {}, {}};
    }
    struct stat info = {};
    if (::fstat(file.get(), &info) != 0) {
        return {EngineHandOverResult::Failed, {}, SystemReason(errno), {}, {}};
    }
    const enginefolder::FileFacts facts{S_ISDIR(info.st_mode), S_ISLNK(info.st_mode), S_ISREG(info.st_mode),
                                        info.st_uid == ::geteuid(), static_cast<std::uint64_t>(info.st_nlink)};
    if (std::optional<EngineHandOver> refused = enginefolder::RefusedHandOver(facts)) {
        return *refused;
    }

    WorkingFolder& state = Folder();
    const std::lock_guard lock(state.mutex);
    if (const QString reason = MakeFolder(state, info.st_dev); !reason.isEmpty()) {
        return {EngineHandOverResult::NoPrivateFolder, {}, reason, {}, {}};
    }
    const QByteArray name = QFile::encodeName(enginefolder::EngineName(Path));
    const int folder = state.folder.get();
    ::unlinkat(folder, name.constData(), 0);
    // The opened file itself is linked, so that what was checked is what the engine opens. A file
    // with other names is copied: the engine writes to the file it opens.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(file.get());
    bool placed = false;
    if (enginefolder::LinkedRatherThanCopied(facts)) {
        struct stat linked = {};
        placed = ::linkat(AT_FDCWD, self.constData(), folder, name.constData(), AT_SYMLINK_FOLLOW) == 0
            && ::fstatat(folder, name.constData(), &linked, AT_SYMLINK_NOFOLLOW) == 0 && linked.st_ino == info.st_ino
            && linked.st_dev == info.st_dev;
        if (!placed) {
            ::unlinkat(folder, name.constData(), 0);
        }
    }
    // The copy reads the checked file itself, opened again through its handle.
    const auto copyOpened = [&] {
        const FileDescriptor readable(::open(self.constData(), O_RDONLY | O_CLOEXEC));
        return readable.valid() && CopyInto(readable.get(), folder, name);
    };
    if (!placed && !copyOpened()) {
        const int error = errno;
        ::unlinkat(folder, name.constData(), 0);
        return {EngineHandOverResult::Failed, {}, SystemReason(error), {}, QFile::decodeName(state.path)};
    }
    return {EngineHandOverResult::HandedOver, QFile::decodeName(state.path + '/' + name), {}, {}, {}};
}

bool TooLongForDatabaseFiles(const QString& Path)
{
    // Room for the journal's suffix within SQLite's 512 bytes.
    return QFile::encodeName(Path).size() > 480;
}

void WithdrawFileFromEngine(const QString& EnginePath)
{
    WorkingFolder& state = Folder();
    const std::lock_guard lock(state.mutex);
    if (state.folder.valid()) {
        ::unlinkat(state.folder.get(), QFile::encodeName(QFileInfo(EnginePath).fileName()).constData(), 0);
    }
}

void RemoveEngineFolder()
{
    WorkingFolder& state = Folder();
    const std::lock_guard lock(state.mutex);
    if (!state.folder.valid()) {
        return;
    }
    RemoveContents(state.folder.get());
    // Only the folder still open here, should anything have been put at its name meanwhile.
    struct stat open = {}, named = {};
    if (::fstat(state.folder.get(), &open) == 0 && ::lstat(state.path.constData(), &named) == 0
        && open.st_ino == named.st_ino && open.st_dev == named.st_dev) {
        ::rmdir(state.path.constData());
    }
    state.folder.close();
    state.path.clear();
}

namespace enginefolder {

std::vector<QString> NamesIn(const QString& Root)
{
    std::vector<QString> names;
    const FileDescriptor root(::open(QFile::encodeName(Root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.valid()) {
        for (const QByteArray& name : EntryNames(root.get())) {
            names.push_back(QFile::decodeName(name));
        }
    }
    return names;
}

FoundFolder::FoundFolder(const QString& Root, const QString& Name)
    : m_root(Root)
    , m_name(Name)
{
    const int fd
        = ::open(QFile::encodeName(Root + u'/' + Name).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    m_native = fd;
    struct stat info = {};
    m_plainFolder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    m_ownedByUs = m_plainFolder && info.st_uid == ::geteuid();
    // A live run holds a lock on its folder for as long as it lives; this one holds it from now on.
    m_live = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
}

FoundFolder::~FoundFolder()
{
    if (m_native >= 0) {
        ::close(static_cast<int>(m_native));
    }
}

void FoundFolder::EmptyAndRemove()
{
    const int fd = static_cast<int>(m_native);
    if (fd < 0) {
        return;
    }
    RemoveContents(fd);
    // Only the folder still open here, should anything have been put at its name meanwhile.
    const QByteArray path = QFile::encodeName(m_root + u'/' + m_name);
    struct stat open = {}, named = {};
    if (::fstat(fd, &open) == 0 && ::lstat(path.constData(), &named) == 0 && open.st_ino == named.st_ino
        && open.st_dev == named.st_dev) {
        ::rmdir(path.constData());
    }
}

} // namespace enginefolder

} // namespace platform
