#include "platform/EngineFolder.h"
#include "platform/EngineFolderRules.h"

#include "platform/NativeText.h"
#include "posix/SystemCalls.h"

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace platform {

namespace {

using enginefolder::FolderPrefix;
// The engine takes paths of about 512 bytes; its lock files and the cache's name must fit after.
constexpr std::size_t LongestRoot = 200;

struct WorkingFolder
{
    std::mutex mutex;
    std::string planned; // named to the engine at the start, not made
    std::string path; // made, when not empty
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
std::vector<std::string> Roots()
{
    std::vector<std::string> roots;
    const auto add = [&roots](const std::string& root) {
        if (!root.empty() && root.front() == '/' && root.size() <= LongestRoot
            && std::find(roots.begin(), roots.end(), root) == roots.end()) {
            roots.push_back(root);
        }
    };
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        const FileDescriptor fd(::open(runtime, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid() && IsPrivateFolder(fd.get())) {
            add(runtime);
        }
    }
    // The temporary folder as the user set it, its links resolved (none when it does not exist);
    // /tmp when its path is too long.
    const char* named = std::getenv("TMPDIR");
    char* temp = ::realpath(named != nullptr && *named != '\0' ? named : "/tmp", nullptr);
    if (temp != nullptr) {
        const std::string resolved(temp);
        std::free(temp);
        add(resolved.size() <= LongestRoot ? resolved : std::string("/tmp"));
    }
    return roots;
}

// The names in the open folder Fd but "." and "..", read through a descriptor of their own.
std::vector<std::string> EntryNames(int Fd)
{
    std::vector<std::string> names;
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
        const std::string name(entry->d_name);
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
    const std::vector<std::string> names = EntryNames(Fd);
    for (const std::string& name : names) {
        if (::unlinkat(Fd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) {
            continue;
        }
        const FileDescriptor inner(::openat(Fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.valid()) {
            RemoveContents(inner.get());
            ::unlinkat(Fd, name.c_str(), AT_REMOVEDIR);
        }
    }
}

std::string RandomSuffix()
{
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device system;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof Letters - 2);
    std::string suffix(8, 'x');
    for (char& c : suffix) {
        c = Letters[pick(system)];
    }
    return suffix;
}

// Takes the folder just made at Path as the working folder when it is private and not being
// cleared away by another start; gives it the owner's bits alone whatever the umask left.
bool Adopt(WorkingFolder& State, const std::string& Path)
{
    FileDescriptor fd(::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
std::string MakeFolder(WorkingFolder& State, dev_t Device)
{
    if (!State.path.empty()) {
        return {};
    }
    std::vector<std::string> roots = Roots();
    std::stable_partition(roots.begin(), roots.end(), [Device](const std::string& root) {
        struct stat info = {};
        return ::stat(root.c_str(), &info) == 0 && info.st_dev == Device;
    });
    const bool plannedFirst
        = !State.planned.empty() && !roots.empty() && State.planned.rfind(roots.front() + '/', 0) == 0;
    if (plannedFirst && ::mkdir(State.planned.c_str(), S_IRWXU) == 0 && Adopt(State, State.planned)) {
        return {};
    }
    std::string reason = "no folder to make it in";
    for (const std::string& root : roots) {
        std::string path = root + '/' + FolderPrefix + "XXXXXX";
        if (::mkdtemp(path.data()) == nullptr) {
            reason = root + ": " + SystemErrorText(static_cast<unsigned long>(errno));
            continue;
        }
        if (Adopt(State, path)) {
            // The variable exists since the start, so its value is replaced in place, which a
            // reader on another thread never sees half done.
            ::setenv("FIREBIRD_LOCK", path.c_str(), 1);
            return {};
        }
        ::rmdir(path.c_str());
        reason = path + ": the folder made there is not private";
    }
    return reason;
}

bool CopyInto(int From, int Folder, const std::string& Name)
{
    const FileDescriptor to(
        ::openat(Folder, Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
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
    for (const std::string& root : Roots()) {
        enginefolder::ClearLeftovers(root);
    }
}

void PrepareEngineFolder()
{
    const std::vector<std::string> roots = Roots();
    for (const std::string& root : roots) {
        enginefolder::ClearLeftovers(root);
    }
    WorkingFolder& state = Folder();
    const std::lock_guard lock(state.mutex);
    // The engine would otherwise keep its lock files in a folder that every user shares; without a
    // root the conversion fails before the engine starts.
    const std::string root = roots.empty() ? std::string("/nonexistent") : roots.front();
    state.planned = root + '/' + FolderPrefix + RandomSuffix();
    ::setenv("FIREBIRD_LOCK", state.planned.c_str(), 1);
}

EngineHandOver HandFileToEngine(const NativePath& Path)
{
    const auto reason = [](int Error) { return SystemErrorText(static_cast<unsigned long>(Error)); };
    // Only a handle on the name, not the file opened: a pipe there cannot hold the run, and what is
    // checked below is what the engine is handed.
    const FileDescriptor file(::open(Path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            return {EngineHandOverResult::Missing, {}, {}, {}, {}};
        }
        return {EngineHandOverResult::Failed, {}, reason(error), {}, {}};
    }
    struct stat info = {};
    if (::fstat(file.get(), &info) != 0) {
        return {EngineHandOverResult::Failed, {}, reason(errno), {}, {}};
    }
    const enginefolder::FileFacts facts{S_ISDIR(info.st_mode), S_ISLNK(info.st_mode), S_ISREG(info.st_mode),
                                        info.st_uid == ::geteuid(), static_cast<std::uint64_t>(info.st_nlink)};
    if (std::optional<EngineHandOver> refused = enginefolder::RefusedHandOver(facts)) {
        return *refused;
    }

    WorkingFolder& state = Folder();
    const std::lock_guard lock(state.mutex);
    if (const std::string why = MakeFolder(state, info.st_dev); !why.empty()) {
        return {EngineHandOverResult::NoPrivateFolder, {}, why, {}, {}};
    }
    const std::string name = enginefolder::EngineName(Path);
    const int folder = state.folder.get();
    ::unlinkat(folder, name.c_str(), 0);
    // The opened file itself is linked, so that what was checked is what the engine opens. A file
    // with other names is copied: the engine writes to the file it opens.
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    bool placed = false;
    if (enginefolder::LinkedRatherThanCopied(facts)) {
        struct stat linked = {};
        placed = ::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0
            && ::fstatat(folder, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 && linked.st_ino == info.st_ino
            && linked.st_dev == info.st_dev;
        if (!placed) {
            ::unlinkat(folder, name.c_str(), 0);
        }
    }
    // The copy reads the checked file itself, opened again through its handle.
    const auto copyOpened = [&] {
        const FileDescriptor readable(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
        return readable.valid() && CopyInto(readable.get(), folder, name);
    };
    if (!placed && !copyOpened()) {
        const int error = errno;
        ::unlinkat(folder, name.c_str(), 0);
        return {EngineHandOverResult::Failed, {}, reason(error), {}, state.path};
    }
    return {EngineHandOverResult::HandedOver, state.path + '/' + name, {}, {}, {}};
}

bool TooLongForDatabaseFiles(const NativePath& Path)
{
    // Room for the journal's suffix within SQLite's 512 bytes.
    return Path.size() > 480;
}

void WithdrawFileFromEngine(const NativePath& EnginePath)
{
    WorkingFolder& state = Folder();
    const std::lock_guard lock(state.mutex);
    if (state.folder.valid()) {
        ::unlinkat(state.folder.get(), FileNameOf(EnginePath).c_str(), 0);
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
    if (::fstat(state.folder.get(), &open) == 0 && ::lstat(state.path.c_str(), &named) == 0
        && open.st_ino == named.st_ino && open.st_dev == named.st_dev) {
        ::rmdir(state.path.c_str());
    }
    state.folder.close();
    state.path.clear();
}

namespace enginefolder {

std::vector<NativePath> NamesIn(const NativePath& Root)
{
    const FileDescriptor root(::open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return root.valid() ? EntryNames(root.get()) : std::vector<NativePath>();
}

FoundFolder::FoundFolder(const NativePath& Root, const NativePath& Name)
    : m_root(Root)
    , m_name(Name)
{
    const int fd = ::open((Root + '/' + Name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
    const std::string path = m_root + '/' + m_name;
    struct stat open = {}, named = {};
    if (::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_ino == named.st_ino
        && open.st_dev == named.st_dev) {
        ::rmdir(path.c_str());
    }
}

} // namespace enginefolder

} // namespace platform
