#pragma once

// Per-user folder layout, the product key, the version tag, and the folder tree copy.

#include "CopyWorker.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Every folder path that this unit keeps or returns ends with the native separator.
inline constexpr QChar PathDelim =
#ifdef Q_OS_WIN
    u'\\';
#else
    u'/';
#endif

inline const QString MakerFolderName = QStringLiteral("Tallowmere");
inline const QString ViewerProductKey = QStringLiteral("VelqViewerAppR");
inline const QString SecondProductKey = QStringLiteral("MerrowSkylarkR");

// The leading words of a file's fixed file-version block.
struct FileVersionNumbers
{
    std::uint32_t Signature = 0;
    std::uint32_t StrucVersion = 0;
    std::uint32_t FileVersionMS = 0; // major << 16 | minor
    std::uint32_t FileVersionLS = 0; // release << 16 | build
};

// Fills Numbers from FileName's version block; leaves it unchanged when there is none.
void ReadFileVersion(const QString& FileName, FileVersionNumbers& Numbers);

// Major, minor and release of the running program's file version, joined: "660" for 6.6.0.29.
QString GetVersionTag();
QString VersionTagOf(const FileVersionNumbers& Numbers);

// "VelqViewerAppR" when argument 1 names a viewer document or link, else "MerrowSkylarkR".
QString GetProductKey();
QString ProductKeyFor(const QString& Argument1);

// The roaming application-data folder, ending with a separator.
QString GetAppDataPath();

// The current version's data folder, ending with a separator; creates it (and the maker folder)
// when missing, and returns the path even when that fails.
QString GetCurrentVersionPath();

// Folder and file tests that follow links; a link counts only when its target can be opened.
bool DirectoryExists(const QString& Path);
bool FileExists(const QString& Path);

// Creates one folder whose parent must exist; the outcome is only returned.
bool CreateDir(const QString& Path);
// Creates a folder with any missing parents.
bool ForceDirectories(const QString& Path);

// Appends the separator unless Path already ends with one.
QString IncludeTrailingPathDelimiter(const QString& Path);

// The folder tree copy runs in a hidden worker process: the small program CopyWorkerProgram beside
// this one, started with CopyWorkerSwitch and pairs of Source and Dest (CopyWorker.h).
inline const QString CopyWorkerProgram = QStringLiteral("VelqCopyWorker");
inline const QString CopyWorkerSwitch
    = QString::fromLatin1(CopyWorkerSwitchText.data(), static_cast<qsizetype>(CopyWorkerSwitchText.size()));
inline const QString CopyWorkerBesideMark
    = QString::fromLatin1(CopyWorkerBesideMarkText.data(), static_cast<qsizetype>(CopyWorkerBesideMarkText.size()));

// A started copy worker. Dropping it neither waits for the worker nor ends it.
class CopyProcess
{
public:
    CopyProcess();
    CopyProcess(CopyProcess&&) noexcept;
    CopyProcess& operator=(CopyProcess&&) noexcept;
    ~CopyProcess();

    // Whether the copy was started: a worker runs, or the source is missing and there is nothing
    // to copy.
    bool Started() const;
    // Blocks until the worker has ended; true when it copied everything or had nothing to copy.
    // False when it was never started, reported a failure or ended before it was done. Raises
    // MigrationError when the run is asked to stop meanwhile.
    bool WaitForFinished();
    // After WaitForFinished: why the copy is incomplete, or "" when it is complete.
    QString FailureReason() const;

private:
    friend CopyProcess StartCopyFolderTree(const QString& Source, const QString& Dest);
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Starts copying the tree at Source into Dest (both without a trailing separator) and returns
// at once; the result tells only whether the copy could be started. A source that is no folder
// starts no worker: its copy succeeds at once and copies nothing.
CopyProcess StartCopyFolderTree(const QString& Source, const QString& Dest);
bool CopyFolderTree(const QString& Source, const QString& Dest);

struct FolderCopyRequest
{
    QString Item; // "TocCache", "applist", "bookmarks": what the log names
    QString Source; // without a trailing separator
    QString Dest;
    // Copied beside the run's own work, which the run does not wait for it to finish: the worker
    // gives way to that work, and copies it after every folder that is not beside.
    bool Beside = false;
};

// The copies of one run, started together. Dropping the job neither waits for its workers nor
// ends them.
class CopyJob
{
public:
    CopyJob();
    CopyJob(CopyJob&&) noexcept;
    CopyJob& operator=(CopyJob&&) noexcept;
    ~CopyJob();

    // Starts the copies and returns at once. A request whose source is no folder has nothing to
    // copy: it is Copied at once.
    static CopyJob Start(std::vector<FolderCopyRequest> Folders);
    // Blocks until the copy of request Index has ended, and gives its result. Raises
    // MigrationError when the run is asked to stop meanwhile; the copy goes on by itself.
    FolderCopyResult WaitFor(std::size_t Index);
    // After WaitFor(Index): why that copy is incomplete, for the log ("" when Copied).
    QString FailureReason(std::size_t Index) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The worker's body (CopyWorker.h), for a program started with Qt's arguments: runs it when they
// begin with CopyWorkerSwitch, and gives its exit status; otherwise nothing. Every program that
// may be started as the worker asks this before it looks at its command line in any other way.
std::optional<int> RunCopyWorkerIfRequested(const QStringList& ProgramArguments);
