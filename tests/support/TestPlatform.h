#pragma once

// What the tests need of the system beyond the program's own platform calls.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

namespace velqtest {

// Why this test run cannot make or open Firebird files, or "" when it can. Tests that need the
// engine skip with this reason.
QString FirebirdEngineMissing();

// Whether the tests run as a Windows program (under Wine on the CI machine).
bool WindowsRun();

// A file name that the system accepts, made from Name: on Windows the characters that no file
// name may hold ("<>|, line breaks) become "_"; elsewhere Name itself.
QString NativeFileName(const QString& Name);

// A Windows command line split into the program and its arguments as the system splits it: by
// CommandLineToArgvW on Windows, by its documented rule elsewhere (SplitAsWindowsDocuments).
QStringList SplitWindowsCommandLine(const QString& CommandLine);

// Runs the real program with CommandLine, the arguments as a person types them after the
// program's name, and the environment additions (NAME=VALUE). The system splits the line as it
// splits a typed one: the shell on POSIX, the program's own reading of its command line on
// Windows. Returns the exit code, or -1 when the program did not end by itself.
int RunProgramTyped(const QString& CommandLine, const QStringList& ExtraEnvironment);

// Ends at once every copy worker whose arguments mention PathFragment, as a power cut would.
void KillCopyWorkers(const QString& PathFragment);

// The conversion workers that run now whose arguments mention PathFragment, by process id.
QList<qint64> ConversionWorkers(const QString& PathFragment);
// Waits until no conversion worker whose arguments mention PathFragment runs any more; false when
// some still run after TimeoutMs.
bool WaitForConversionWorkers(const QString& PathFragment, int TimeoutMs = 60000);
// Stops the process Pid where it is, as a hang would (it takes no processor time, answers nothing,
// and can still be killed).
bool PauseProcess(qint64 Pid);

// Starts Program with Arguments (in the test's environment, in Folder when it is not empty) and
// ends it and every program it started at once, as a power cut would, when one of them loads a
// library whose file name is Library (in any case): a moment that the run's own work reaches,
// whatever the machine's speed. Windows only, where a debugger learns of each library that the
// programs it follows load. Returns "" when they were ended there, else why not (they ended
// before, or the program could not be started).
QString KillProgramWhenItLoads(const QString& Program, const QStringList& Arguments, const QString& Library,
                               const QString& Folder = {});

// Holds the file at Path open as a program that lets nobody else read or write it (Windows'
// sharing), until the result goes. Null when it cannot, and on POSIX, which has no such sharing.
std::shared_ptr<void> HoldFileUnshared(const QString& Path);

// Holds the folder at Path open as a live run holds its working folder (on Windows with the right
// to delete it and without letting anyone else delete it, on POSIX under an exclusive lock)
// until the result goes. Null when it cannot.
std::shared_ptr<void> HoldFolderAsLiveRun(const QString& Path);

// POSIX permission bits and names that are bytes; the Windows run skips the tests that use them.
bool SetPermissionBits(const QString& Path, unsigned Mode);
std::optional<unsigned> PermissionBits(const QString& Path);
// Sets the process's file-creation mask and returns the one before.
unsigned SetCreationMask(unsigned Mask);
bool MakeFolderNamed(const QByteArray& Path);
bool WriteFileNamed(const QByteArray& Path, const QByteArray& Content);
std::optional<QByteArray> ReadFileNamed(const QByteArray& Path);

// Whether a writer of the SQLite database Path, in any process, waits for its readers to let go:
// it holds the database's pending lock, which keeps new readers out meanwhile.
bool SqliteWriterWaiting(const QString& Path);

// Gives the existing file Existing a second name, NewName (a hard link).
bool MakeHardLink(const QString& Existing, const QString& NewName);

// Lowers the largest file this process may write, for as long as it lives. What would end the
// process becomes a plain write error, unless EndsWriter: then a program that this process
// starts is ended by the system at the limit, in the middle of its file, as by a crash, unless it
// ignores that signal itself (the program and the copy worker do).
class FileSizeLimit
{
public:
    explicit FileSizeLimit(std::uint64_t bytes, bool EndsWriter = false);
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit();

    // False when the system has no such limit; Error() says why.
    bool Active() const { return m_saved != nullptr; }
    QString Error() const { return m_error; }

private:
    struct Saved;
    std::unique_ptr<Saved> m_saved;
    QString m_error;
};

} // namespace velqtest

// Skips the current test in the Windows run, for Why: a behaviour that only POSIX has.
#define VELQ_SKIP_ON_WINDOWS(Why)                                                                                      \
    if (velqtest::WindowsRun())                                                                                        \
    GTEST_SKIP() << (Why)

// Skips the current test outside the Windows run, for Why: a behaviour that only Windows has.
#define VELQ_SKIP_ON_POSIX(Why)                                                                                        \
    if (!velqtest::WindowsRun())                                                                                       \
    GTEST_SKIP() << (Why)

// Skips the current test when the run has no Firebird engine.
#define VELQ_SKIP_WITHOUT_FIREBIRD()                                                                                   \
    if (const QString missing = velqtest::FirebirdEngineMissing(); !missing.isEmpty())                                 \
    GTEST_SKIP() << missing.toStdString()
