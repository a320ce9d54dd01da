#pragma once

// Per-user folder layout, the product key, the version tag, and the folder tree copy.

#include "CopyWorker.h"

#include <QString>

#include <cstdint>
#include <memory>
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

// Copies the tree at Source into Dest (both without a trailing separator): a CopyJob of this one
// folder, waited for. True when everything arrived, or when Source is no folder and there was
// nothing to copy. Raises MigrationError when the run is asked to stop meanwhile; the copy goes
// on by itself.
bool CopyFolderTree(const QString& Source, const QString& Dest);
