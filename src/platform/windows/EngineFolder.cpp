// rand_s, the C library's way to the system's random source, is declared only on request, before
// anything includes stdlib.h.
#define _CRT_RAND_S

#include "platform/EngineFolder.h"
#include "platform/EngineFolderRules.h"

#include "platform/HelperProcess.h"
#include "platform/NativeText.h"
#include "windows/EngineFolderCopy.h"
#include "windows/SystemCalls.h"

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

const std::wstring FolderPrefix(std::begin(enginefolder::FolderPrefix), std::end(enginefolder::FolderPrefix) - 1);
constexpr std::size_t LongestRoot = 100; // room for the engine's names, far below MAX_PATH

struct WorkingFolder
{
    std::mutex mutex;
    std::wstring planned; // named to the engine at the start, not made
    std::wstring path; // made, when not empty
    bool lockGiven = false; // the environment names the engine's lock folder
    // Held for the process's life without sharing deletion: nobody renames or removes the folder
    // meanwhile, and a later start sees that it is alive.
    UniqueHandle folder;
};

WorkingFolder TheFolder;

// The token's user, or its default owner for new objects (the Administrators group for an
// elevated administrator): the owners that this user's own files have.
std::vector<BYTE> TokenSid(TOKEN_INFORMATION_CLASS Kind)
{
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return {};
    }
    const UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(raw, Kind, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !::GetTokenInformation(raw, Kind, buffer.data(), size, &size)) {
        return {};
    }
    const PSID sid = Kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                       : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    std::vector<BYTE> copy(::GetLengthSid(sid));
    ::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
    return copy;
}

const std::vector<BYTE> UserSid = TokenSid(TokenUser);
const std::vector<BYTE> DefaultOwner = TokenSid(TokenOwner);

// Whether the object's owner, read from the opened handle, is this user.
bool OwnedByUs(HANDLE Object)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(Object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor)
        != ERROR_SUCCESS) {
        return false;
    }
    const std::unique_ptr<void, LocalFreer> held(descriptor);
    const auto is = [owner](const std::vector<BYTE>& sid) {
        return !sid.empty() && ::EqualSid(owner, const_cast<BYTE*>(sid.data()));
    };
    return owner != nullptr && (is(UserSid) || is(DefaultOwner));
}

// The variable Name as the system's block holds it; "" when unset.
std::wstring Variable(const char* Name)
{
    return NativeFromText(EnvironmentText(Name).value_or(std::string()));
}

// A fresh random name for a working folder.
std::wstring RandomFolderName()
{
    unsigned int high = 0, low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) {
        high = ::GetCurrentProcessId();
        low = static_cast<unsigned int>(::GetTickCount64());
    }
    std::uint64_t number = (static_cast<std::uint64_t>(high) << 32) | low;
    std::wstring digits;
    do {
        digits.insert(digits.begin(), L"0123456789abcdef"[number % 16]);
        number /= 16;
    } while (number != 0);
    return FolderPrefix + digits;
}

// Path without its . and .. parts and its repeated separators, in the system's spelling, when it
// is a full path on a drive (X: alone is the drive's root); else "".
std::wstring CleanDrivePath(const std::wstring& Path)
{
    // LongPathForm resolves the parts; the drive alone is its root.
    const std::wstring longForm = LongPathForm(Path.size() == 2 ? Path + L'\\' : Path);
    constexpr std::wstring_view Prefix = L"\\\\?\\";
    if (!longForm.starts_with(Prefix) || longForm.size() < Prefix.size() + 2 || longForm[Prefix.size() + 1] != L':') {
        return {};
    }
    std::wstring clean = longForm.substr(Prefix.size());
    while (clean.size() > 2 && clean.back() == L'\\') {
        clean.pop_back();
    }
    return clean;
}

// Where working folders are made: the folder for all users' program data, whose name is plain
// ASCII on every language of the system, where users may make folders but not rename or remove
// another user's; else the system drive's root, which allows the same. Only a plain ASCII path
// that the engine's narrow calls can spell.
std::vector<std::wstring> Roots()
{
    std::vector<std::wstring> roots;
    for (const std::wstring& given : {Variable("ProgramData"), Variable("SystemDrive") + L'\\'}) {
        // Without a separator at the end, as the root of a drive keeps it.
        const std::wstring root = CleanDrivePath(given);
        if (!root.empty() && PlainAscii(root) && root.size() <= LongestRoot
            && std::find(roots.begin(), roots.end(), root) == roots.end()) {
            roots.push_back(root);
        }
    }
    return roots;
}

// The names in the open folder but "." and "..", read through its handle. Listed by its path, the
// folder would be opened a second time, which Wine refuses while a handle that may delete it is
// open.
std::vector<std::wstring> EntryNames(HANDLE Folder)
{
    std::vector<std::wstring> names;
    std::vector<LONGLONG> buffer(8192); // aligned as the entries need
    const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(LONGLONG));
    FILE_INFO_BY_HANDLE_CLASS from = FileIdBothDirectoryRestartInfo;
    while (::GetFileInformationByHandleEx(Folder, from, buffer.data(), bytes)) {
        from = FileIdBothDirectoryInfo;
        auto* entry = reinterpret_cast<const char*>(buffer.data());
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(entry);
            std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
            if (name != L"." && name != L"..") {
                names.push_back(std::move(name));
            }
            if (info->NextEntryOffset == 0) {
                break;
            }
            entry += info->NextEntryOffset;
        }
    }
    return names;
}

// Opens Name inside the open folder Folder through its handle, never what a link at that name
// leads to, so that nothing put at the folder's own path meanwhile is reached.
UniqueHandle OpenInside(HANDLE Folder, const std::wstring& Name)
{
    UNICODE_STRING name{};
    name.Buffer = const_cast<PWSTR>(Name.c_str());
    name.Length = static_cast<USHORT>(Name.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, Folder, nullptr);
    IO_STATUS_BLOCK status{};
    HANDLE opened = nullptr;
    const NTSTATUS result = ::NtCreateFile(
        &opened, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes,
        &status, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
        FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    return UniqueHandle(result >= 0 ? opened : nullptr);
}

// Marks the open file or folder for deletion when its last handle closes; a folder that is not
// empty stays.
void DeleteOnClose(HANDLE Object)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    ::SetFileInformationByHandle(Object, FileDispositionInfo, &disposition, sizeof disposition);
}

// Removes everything inside the open folder Folder, never following a link: a link or a junction
// is removed as a name, and a folder only entered when it is one.
void RemoveContents(HANDLE Folder)
{
    for (const std::wstring& name : EntryNames(Folder)) {
        const UniqueHandle entry = OpenInside(Folder, name);
        FILE_BASIC_INFO basic{};
        if (entry == nullptr || !::GetFileInformationByHandleEx(entry.get(), FileBasicInfo, &basic, sizeof basic)) {
            continue;
        }
        if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
            && (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            RemoveContents(entry.get());
        }
        if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            FILE_BASIC_INFO writable{};
            writable.FileAttributes = (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
            ::SetFileInformationByHandle(entry.get(), FileBasicInfo, &writable, sizeof writable);
        }
        DeleteOnClose(entry.get());
    }
}

// Opens a folder itself, never what a link at its name leads to.
HANDLE OpenFolderItself(const std::wstring& Path, DWORD Share)
{
    return ::CreateFileW(Path.c_str(), DELETE | READ_CONTROL | FILE_LIST_DIRECTORY | SYNCHRONIZE, Share, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool IsPlainFolderOfOurs(HANDLE Folder)
{
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileInformationByHandle(Folder, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
        && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && OwnedByUs(Folder);
}

// The engine names its shared memory after its lock files, not their folder: engines that run at
// the same time in one session must share one lock folder, and the variable is how another program
// of the user's agrees on one with this.
bool LockFolderGiven()
{
    const std::wstring given = Variable("FIREBIRD_LOCK");
    return !given.empty() && PlainAscii(given);
}

// Makes the folder at Path with a protected list that lets only this user in, and takes it as the
// working folder once its owner, read from the opened folder, is this user. Returns the reason
// when it cannot.
std::string MakeAt(WorkingFolder& State, const std::wstring& Path)
{
    LPWSTR sidText = nullptr;
    if (UserSid.empty() || !::ConvertSidToStringSidW(const_cast<BYTE*>(UserSid.data()), &sidText)) {
        return SystemErrorText(::GetLastError());
    }
    const std::unique_ptr<void, LocalFreer> sidHeld(sidText);
    // Full control for the user alone, handed down to everything made inside, nothing inherited.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sidText) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return SystemErrorText(::GetLastError());
    }
    const std::unique_ptr<void, LocalFreer> descriptorHeld(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    if (!::CreateDirectoryW(Path.c_str(), &attributes)) {
        return PathText(Path) + ": " + SystemErrorText(::GetLastError());
    }
    UniqueHandle folder(OpenFolderItself(Path, FILE_SHARE_READ | FILE_SHARE_WRITE));
    if (folder.get() == INVALID_HANDLE_VALUE || !IsPlainFolderOfOurs(folder.get())) {
        ::RemoveDirectoryW(Path.c_str());
        return PathText(Path) + ": the folder made there is not the user's own";
    }
    State.path = Path;
    State.folder = std::move(folder);
    return {};
}

// Makes the working folder unless it is made: the name given to the engine at the start, else a
// fresh one. Returns the reason when none can be made.
std::string MakeFolder(WorkingFolder& State)
{
    if (!State.path.empty() || (!State.planned.empty() && MakeAt(State, State.planned).empty())) {
        return {};
    }
    // Not prepared at the start (a program of its own that converts): whatever the variable holds.
    State.lockGiven = State.lockGiven || (State.planned.empty() && LockFolderGiven());
    std::string reason = "no folder with a plain ASCII path to make it in";
    for (const std::wstring& root : Roots()) {
        reason = MakeAt(State, root + L'\\' + RandomFolderName());
        if (reason.empty()) {
            if (!State.lockGiven) {
                SetProcessVariable(L"FIREBIRD_LOCK", &State.path);
            }
            return {};
        }
    }
    return reason;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& A, const std::wstring& Path)
{
    const UniqueHandle other(::CreateFileW(Path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // The file index alone: a link is always on its file's volume, though Wine gives each drive
    // letter a volume of its own over one file system.
    BY_HANDLE_FILE_INFORMATION b{};
    return other.get() != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(other.get(), &b)
        && A.nFileIndexHigh == b.nFileIndexHigh && A.nFileIndexLow == b.nFileIndexLow;
}

bool CopyInto(HANDLE From, const std::wstring& To)
{
    const UniqueHandle to(
        ::CreateFileW(To.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::vector<char> buffer(1 << 18);
    DWORD got = 0;
    while (to.get() != INVALID_HANDLE_VALUE
           && ::ReadFile(From, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        DWORD written = 0;
        if (got == 0 || !::WriteFile(to.get(), buffer.data(), got, &written, nullptr) || written != got) {
            return got == 0;
        }
    }
    return false;
}

// Another program holds the file and lets nobody else at it, or at a part of it, for now.
bool InUseError(DWORD Error)
{
    return Error == ERROR_SHARING_VIOLATION || Error == ERROR_LOCK_VIOLATION;
}

// Copies the folder tree From into the folder To, made here: each file as a hard link where the
// volume allows (a read-only one is copied, as removing the link would change the original's
// attributes), else as a copy. False when anything is missing from the copy.
bool CopyTree(const std::wstring& From, const std::wstring& To)
{
    if (!::CreateDirectoryW(To.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
    }
    WIN32_FIND_DATAW entry{};
    const HANDLE find = ::FindFirstFileW((From + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool complete = true;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::wstring from = From + L'\\' + name, to = To + L'\\' + name;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            complete = CopyTree(from, to) && complete;
        } else {
            const bool linked = (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0
                && ::CreateHardLinkW(to.c_str(), from.c_str(), nullptr);
            complete = (linked || ::CopyFileW(from.c_str(), to.c_str(), FALSE)) && complete;
        }
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    return complete;
}

EngineHandOver NotHandedOver(EngineHandOverResult Result, const std::string& Reason = {})
{
    return {Result, {}, Reason, {}, {}};
}

} // namespace

void ClearEngineLeftovers()
{
    for (const std::wstring& root : Roots()) {
        enginefolder::ClearLeftovers(root);
    }
}

void PrepareEngineFolder()
{
    const std::vector<std::wstring> roots = Roots();
    for (const std::wstring& root : roots) {
        enginefolder::ClearLeftovers(root);
    }
    if (roots.empty()) {
        return; // the conversion fails before the engine starts
    }
    WorkingFolder& state = TheFolder;
    const std::lock_guard lock(state.mutex);
    // Unset, the engine keeps its lock files in a folder of the program data shared by all users.
    state.lockGiven = LockFolderGiven();
    state.planned = roots.front() + L'\\' + RandomFolderName();
    if (!state.lockGiven) {
        SetProcessVariable(L"FIREBIRD_LOCK", &state.planned);
    }
}

EngineHandOver HandFileToEngine(const NativePath& Path)
{
    // In the form the system takes past MAX_PATH without the long-path setting.
    const std::wstring path = LongPathForm(Path);
    // Folders open too: a folder at the name counts as nothing, as it always did.
    const UniqueHandle file(
        ::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return NotHandedOver(missing ? EngineHandOverResult::Missing : EngineHandOverResult::Failed,
                             missing ? std::string() : SystemErrorText(error));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
        return NotHandedOver(EngineHandOverResult::Failed, SystemErrorText(::GetLastError()));
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
        && (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)
            || IsLinkTag(tag.ReparseTag));
    const enginefolder::FileFacts facts{(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, link,
                                        ::GetFileType(file.get()) == FILE_TYPE_DISK, OwnedByUs(file.get()),
                                        info.nNumberOfLinks};
    if (std::optional<EngineHandOver> refused = enginefolder::RefusedHandOver(facts)) {
        return *refused;
    }

    // Handed over only while nobody else may write to it: a link to a file that another program
    // holds could not be removed again, and a copy of a file being written is no cache.
    const UniqueHandle in(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (in.get() == INVALID_HANDLE_VALUE || !SameFile(info, path)) {
        const DWORD error = ::GetLastError();
        return NotHandedOver(InUseError(error) ? EngineHandOverResult::InUse : EngineHandOverResult::Failed,
                             SystemErrorText(error));
    }
    WorkingFolder& state = TheFolder;
    const std::lock_guard lock(state.mutex);
    if (const std::string reason = MakeFolder(state); !reason.empty()) {
        return NotHandedOver(EngineHandOverResult::NoPrivateFolder, reason);
    }
    const std::wstring enginePath = state.path + L'\\' + enginefolder::EngineName(Path);
    ::DeleteFileW(enginePath.c_str());
    // Linked when the file has no other name and the link is the file checked above; else copied
    // from the open file, as across volumes: the engine writes to the file it opens.
    bool placed = enginefolder::LinkedRatherThanCopied(facts)
        && ::CreateHardLinkW(enginePath.c_str(), path.c_str(), nullptr) && SameFile(info, enginePath);
    if (!placed) {
        ::DeleteFileW(enginePath.c_str());
        placed = CopyInto(in.get(), enginePath);
    }
    if (!placed) {
        const DWORD error = ::GetLastError();
        ::DeleteFileW(enginePath.c_str());
        return {InUseError(error) ? EngineHandOverResult::InUse : EngineHandOverResult::Failed,
                {},
                SystemErrorText(error),
                {},
                state.path};
    }
    return {EngineHandOverResult::HandedOver, enginePath, {}, {}, {}};
}

NativePath CopyIntoEngineFolder(const NativePath& From, const NativePath& Name, std::string& Reason)
{
    WorkingFolder& state = TheFolder;
    const std::lock_guard lock(state.mutex);
    if (const std::string reason = MakeFolder(state); !reason.empty()) {
        Reason = "no private working folder for the database engine can be made (" + reason + ")";
        return {};
    }
    std::wstring from = From;
    std::replace(from.begin(), from.end(), L'/', L'\\');
    const std::wstring copy = state.path + L'\\' + Name;
    if (!CopyTree(LongPathForm(from), copy)) {
        Reason = "cannot copy " + PathText(from) + " into " + PathText(copy) + ": " + SystemErrorText(::GetLastError());
        return {};
    }
    return copy;
}

bool TooLongForDatabaseFiles(const NativePath& Path)
{
    // Room for the journal's suffix within MAX_PATH.
    return Path.size() > MAX_PATH - 20;
}

void WithdrawFileFromEngine(const NativePath& EnginePath)
{
    ::DeleteFileW(EnginePath.c_str());
}

void RemoveEngineFolder()
{
    WorkingFolder& state = TheFolder;
    const std::lock_guard lock(state.mutex);
    if (state.folder.get() == nullptr || state.folder.get() == INVALID_HANDLE_VALUE) {
        return;
    }
    RemoveContents(state.folder.get());
    DeleteOnClose(state.folder.get());
    state.folder.reset();
    state.path.clear();
}

namespace enginefolder {

std::vector<NativePath> NamesIn(const NativePath& Root)
{
    std::vector<NativePath> names;
    WIN32_FIND_DATAW entry{};
    const HANDLE find = ::FindFirstFileW((Root + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(name);
        }
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    return names;
}

FoundFolder::FoundFolder(const NativePath& Root, const NativePath& Name)
    : m_root(Root)
    , m_name(Name)
{
    // With the right to delete it, which a live run's folder, held without delete sharing, refuses.
    const HANDLE folder = OpenFolderItself(Root + L'\\' + Name, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (folder == INVALID_HANDLE_VALUE) {
        m_live = ::GetLastError() == ERROR_SHARING_VIOLATION;
        return;
    }
    m_native = reinterpret_cast<std::intptr_t>(folder);
    BY_HANDLE_FILE_INFORMATION info{};
    m_plainFolder = ::GetFileInformationByHandle(folder, &info)
        && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
        && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    m_ownedByUs = m_plainFolder && platform::OwnedByUs(folder);
}

FoundFolder::~FoundFolder()
{
    if (m_native != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(m_native));
    }
}

void FoundFolder::EmptyAndRemove()
{
    if (m_native == -1) {
        return;
    }
    const auto folder = reinterpret_cast<HANDLE>(m_native);
    RemoveContents(folder);
    DeleteOnClose(folder);
}

} // namespace enginefolder

} // namespace platform
