#pragma once

// The few operating-system services that Qt does not cover. Everything here has one POSIX and
// one Windows implementation, chosen by the build.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

// The four leading words of a file's fixed file-version block: signature, structure version,
// version most significant half, version least significant half.
using FixedVersionWords = std::array<std::uint32_t, 4>;

// Reads the fixed file-version block of FileName. Returns false, leaving Words alone, when the
// file has none or cannot be read.
bool ReadFixedFileVersion(const QString& FileName, FixedVersionWords& Words);

// The full path of the running program file.
QString ProgramFilePath();

// The command-line arguments after the program's own name, each whole, grouping quotes removed.
QStringList CommandLineArguments();

// Whether a window can be shown at all: a desktop session to show it in. Without one the window
// library would end the process on its own.
bool WindowSystemAvailable();

// The roaming application-data folder as the environment gives it, without any separator added.
QString AppDataFolder();

// The user's profile folder as the environment gives it, without any separator added ("" when the
// environment names none).
QString UserProfileFolder();

// True only when Path names a folder; a link counts when it leads to a folder that can be opened.
bool IsExistingFolder(const QString& Path);

// True only when Path names a file (not a folder); a link counts when its target can be opened.
bool IsExistingFile(const QString& Path);

// What reading a settings file found.
enum class ReadOutcome { Read, NotARegularFile, TooLarge, Failed };
struct FileContents
{
    ReadOutcome Outcome = ReadOutcome::Failed;
    QByteArray Bytes; // the whole file, when Read
    std::uint64_t Size = 0; // the file's size, when TooLarge
    QString Error; // the system's reason, when Failed
};

// Reads the whole of the regular file Path (a link is followed), when it holds at most MaxBytes.
// Opening never waits: a pipe, a device or anything else that is not a regular file is refused
// without being read.
FileContents ReadRegularFile(const QString& Path, std::uint64_t MaxBytes);

// Appends Bytes to the regular file Path, made when missing, with Lead before them when the file
// is empty. Never waits for a reader: anything but a regular file is refused. Returns the
// reason of a failure, or an empty text.
QString AppendToRegularFile(const QString& Path, QByteArrayView Lead, QByteArrayView Bytes);

// Sends a text to the debugger output, where nobody but a developer sees it.
void DebugOutput(const QString& Text);

// The time separator of the user's locale settings (":" when the locale names none). Reads the
// settings afresh on every call and leaves the process's own locale alone.
QString LocaleTimeSeparator();

// A path as the operating system spells it, never converted through text: the bytes of the name
// on POSIX (where a name need not be valid in any encoding), the UTF-16 code units on Windows.
using NativePath = QByteArray;

NativePath ToNativePath(const QString& Path);
// Folder, a separator, then Name.
NativePath JoinNativePath(const NativePath& Folder, const NativePath& Name);

// What a folder lists for one of its entries. Kind is as the folder records it: a link is a
// Link, whatever it leads to.
enum class EntryKind { File, Folder, Link, Other };
struct FolderEntry
{
    NativePath Name;
    EntryKind Kind = EntryKind::Other;
    bool HiddenOrSystem = false;
};

// Lists the entries of Folder, without "." and "..". False when the folder cannot be read.
bool ListFolder(const NativePath& Folder, std::vector<FolderEntry>& Entries);

// What Path leads to, links followed: File or Folder, or Other for anything else, a link whose
// target cannot be opened included.
EntryKind TargetKind(const NativePath& Path);

// What tells two paths to the same file or folder apart from how they are spelt.
struct FileIdentity
{
    std::uint64_t Device = 0;
    std::uint64_t Index = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of what Path leads to, links followed. False when there is nothing to open.
bool IdentifyFile(const NativePath& Path, FileIdentity& Identity);

// Makes Dest a folder when it is none yet, and gives it the permission bits of the folder
// Source; its owner keeps the right to write into it. False when Dest is no folder afterwards.
bool MakeFolderLike(const NativePath& Dest, const NativePath& Source);

enum class CopyOutcome { Copied, Kept, Failed };

// Copies the file Source (links followed) to Dest. An existing Dest is replaced only when it is
// a file and Source is newer; anything else already at Dest is Kept as it is. The content is
// written under a temporary hidden name in Dest's folder and renamed into place once complete,
// with Source's modification time and permission bits (its owner may always write it), so no
// reader ever sees part of a file.
CopyOutcome CopyFileInto(const NativePath& Source, const NativePath& Dest);

// Removes from Folder the temporaries that a copy ended part-way through left behind.
void RemoveCopyLeftovers(const NativePath& Folder);

// A process started from an argument vector, never through a command interpreter, with no
// window and its standard streams discarded. It runs on its own: neither the end of this
// program nor a signal to this program's terminal ends it. Dropping the object neither waits
// for the process nor ends it.
class ChildProcess
{
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept
        : m_native(std::exchange(other.m_native, 0))
        , m_exitCode(std::exchange(other.m_exitCode, std::nullopt))
    {
    }
    ChildProcess& operator=(ChildProcess&& other) noexcept
    {
        if (this != &other) {
            Drop();
            m_native = std::exchange(other.m_native, 0);
            m_exitCode = std::exchange(other.m_exitCode, std::nullopt);
        }
        return *this;
    }
    ~ChildProcess() { Drop(); }

    // Starts the program file Program with Arguments (after the program's own name). The
    // result is not Started() when the program cannot be run.
    static ChildProcess Start(const QString& Program, const QStringList& Arguments);

    bool Started() const { return m_native != 0; }

    // Blocks until the process has ended and returns its exit code: -1 when it was never
    // started or did not end by itself. Later calls return the same. After InterruptWaits it
    // returns -1 at once, leaving a process that still runs to itself.
    int WaitForExit();

private:
    void Drop() noexcept;

    std::intptr_t m_native = 0; // process id or process handle; 0 when nothing was started
    std::optional<int> m_exitCode; // set once the process has been waited for
};

// Ends every ChildProcess::WaitForExit, now and later, for the rest of the process's life. Safe
// from any thread.
void InterruptWaits();

// Takes over the requests from outside that the program end: SIGTERM, SIGINT and SIGHUP on POSIX
// (the console's Ctrl+C, break and close events on Windows). While the object lives they no
// longer end the process, nor reach a library's own handlers: each one calls OnStop on a thread
// of this object's own. Make it first thing in main, before any library starts a thread, so that
// every thread inherits the blocked signals. Dropping it lets that thread go.
class StopSignals
{
public:
    explicit StopSignals(std::function<void()> OnStop);
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals();

    // False when the signals could not be taken over; they then act as the system's defaults.
    bool Active() const { return m_impl != nullptr; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Decodes text whose encoding was never recorded with the system's legacy single-byte code page:
// the ANSI code page on Windows, Windows-1252 elsewhere. Every byte becomes a character.
QString DecodeLegacyText(QByteArrayView Bytes);

// Lets C libraries that convert file names through the C library's locale (the Firebird client
// does) take file names as QFile::encodeName writes them. Call before handing such a library a
// file name.
void PrepareLocaleForFileNames();

// The file name of the Firebird client library, as a person looking for it would see it.
QString FirebirdClientLibraryName();

// The most memory the running process has held resident at any time so far, in bytes.
std::uint64_t PeakResidentMemory();

} // namespace platform
