/*
 * Builds the per-user data folder path from the application-data folder, the maker folder and a
 * name that joins product key and version tag. GetCurrentVersionPath drives this, taking the key
 * from the command line and the tag from the running program's version block. No state is kept
 * here between calls.
 */
#include "CheckFunc.h"

#include "platform/Environment.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"

#include <QDir>

void ReadFileVersion(const QString& FileName, FileVersionNumbers& Numbers)
{
    platform::FixedVersionWords words{};
    if (!platform::ReadFixedFileVersion(FileName, words)) {
        return;
    }
    Numbers.Signature = words[0];
    Numbers.StrucVersion = words[1];
    Numbers.FileVersionMS = words[2];
    Numbers.FileVersionLS = words[3];
}

QString VersionTagOf(const FileVersionNumbers& Numbers)
{
    const auto major = Numbers.FileVersionMS >> 16;
    const auto minor = Numbers.FileVersionMS & 0xFFFFu;
    const auto release = Numbers.FileVersionLS >> 16;
    return QString::number(major) + QString::number(minor) + QString::number(release);
}

QString GetVersionTag()
{
    // Starts zeroed, so a program without a readable version block gets the tag "000".
    FileVersionNumbers numbers;
    ReadFileVersion(platform::ProgramFilePath(), numbers);
    return VersionTagOf(numbers);
}

QString ProductKeyFor(const QString& Argument1)
{
    if (Argument1.endsWith(u".velqx", Qt::CaseInsensitive) || Argument1.startsWith(u"velqx://", Qt::CaseInsensitive)) {
        return ViewerProductKey;
    }
    return SecondProductKey;
}

QString GetProductKey()
{
    const QStringList arguments = platform::CommandLineArguments();
    // Without arguments the empty string matches neither viewer test, which selects
    // SecondProductKey.
    return ProductKeyFor(arguments.isEmpty() ? QString() : arguments.first());
}

QString IncludeTrailingPathDelimiter(const QString& Path)
{
    return Path.endsWith(PathDelim) ? Path : Path + PathDelim;
}

QString GetAppDataPath()
{
    return IncludeTrailingPathDelimiter(platform::AppDataFolder());
}

QString GetCurrentVersionPath()
{
    const QString makerFolder = GetAppDataPath() + MakerFolderName;
    // Must come before the version folder, since CreateDir makes a single level.
    if (!DirectoryExists(makerFolder)) {
        CreateDir(makerFolder);
    }
    const QString versionFolder = makerFolder + PathDelim + GetProductKey() + GetVersionTag();
    if (!DirectoryExists(versionFolder)) {
        CreateDir(versionFolder);
    }
    return versionFolder + PathDelim;
}

bool DirectoryExists(const QString& Path)
{
    return platform::IsExistingFolder(Path);
}

bool FileExists(const QString& Path)
{
    return platform::IsExistingFile(Path);
}

bool CreateDir(const QString& Path)
{
    // mkdir also returns false when the folder already exists, hence the callers' DirectoryExists
    // tests.
    return !Path.isEmpty() && QDir().mkdir(Path);
}

bool ForceDirectories(const QString& Path)
{
    // Unlike CreateDir, this succeeds when the folder already exists.
    return !Path.isEmpty() && QDir().mkpath(Path);
}
