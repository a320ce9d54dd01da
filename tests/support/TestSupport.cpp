/*
 * Gives each test a throwaway user: a temporary folder tree, environment variables that point into
 * it, and the helpers that fill it, run the real program against it and read back what came out.
 * Sandbox redirects APPDATA and USERPROFILE and clears the discovery globals; SampleUser then
 * fills that sandbox with a previous version's data. Programs run as child processes that inherit
 * the redirected variables, so a Sandbox must live until they have ended. Helpers that prepare
 * data through outside tools return an error text, with an empty string for success, while the
 * plain file helpers return a bool.
 */
#include "support/TestSupport.h"

#include "CheckFunc.h"
#include "ConversionWorker.h"
#include "MigrationLogic.h"
#include "support/FirebirdFixture.h"
#include "support/TestPlatform.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <sqlite3.h>

using namespace Qt::StringLiterals;

namespace velqtest {

// Sets the variable for the object's lifetime, or removes it when value is empty of content
// (nullopt). Two objects for the same name must end in reverse order, or the older value is not
// what remains.
ScopedEnv::ScopedEnv(const char* name, const std::optional<QString>& value)
    : m_name(name)
{
    // An unset variable leaves m_saved without a value, which is different from one that was set
    // to an empty text; the destructor needs the difference to choose between restoring and
    // unsetting.
    if (qEnvironmentVariableIsSet(name)) {
        m_saved = qgetenv(name);
    }
    if (value) {
        qputenv(name, value->toLocal8Bit());
    } else {
        qunsetenv(name);
    }
}

ScopedEnv::~ScopedEnv()
{
    if (m_saved) {
        qputenv(m_name.constData(), *m_saved);
    } else {
        qunsetenv(m_name.constData());
    }
}

// The folders are made before the variables point at them, so code that reads APPDATA or
// USERPROFILE finds existing places.
Sandbox::Sandbox()
{
    MakePath(AppData());
    MakePath(Profile() + u"Documents"_s);
    m_appData.emplace("APPDATA", AppData());
    m_profile.emplace("USERPROFILE", Profile());
    // These globals belong to the whole process, so a value found by an earlier test would
    // otherwise carry over into this one; the destructor clears them again for the next.
    ResetDiscoveryValues();
}

Sandbox::~Sandbox()
{
    ResetDiscoveryValues();
}

QString Sandbox::Root() const
{
    return IncludeTrailingPathDelimiter(m_dir.path());
}

QString Sandbox::AppData() const
{
    return Root() + u"AppData"_s + PathDelim;
}

QString Sandbox::Profile() const
{
    return Root() + u"Profile"_s + PathDelim;
}

// The key and the tag are joined with nothing between them into one folder name, and the result
// ends with a separator. Only the path is built; the folder need not exist.
QString Sandbox::VersionFolder(const QString& productKey, const QString& tag) const
{
    return AppData() + MakerFolderName + PathDelim + productKey + tag + PathDelim;
}

void ResetDiscoveryValues()
{
    PreviousVersionPath.clear();
    CurrentVersionPath.clear();
    PreviousVersionFound = false;
    BookmarksSupported = false;
}

// Replaces existing content. The parent folder must exist already, since opening a file does not
// make it; a short write counts as failure.
bool WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// A file that cannot be opened and an empty file both give an empty array, so a test that must
// tell them apart has to check for existence itself.
QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool MakePath(const QString& path)
{
    return QDir().mkpath(path);
}

// Declared ahead because RunProgram and RunProgramAt hand their work to it before its definition
// further down.
ProgramRun RunProgramIn(const QString& program, const QStringList& arguments, const QStringList& extraEnvironment,
                        const QString& workingFolder, int timeoutMs);

ProgramRun RunProgram(const QStringList& arguments, const QStringList& extraEnvironment, const QString& workingFolder,
                      int timeoutMs)
{
    return RunProgramIn(QStringLiteral(VELQ_PROGRAM), arguments, extraEnvironment, workingFolder, timeoutMs);
}

// Runs in the test's own working folder, with a limit of two minutes for each wait.
ProgramRun RunProgramAt(const QString& program, const QStringList& arguments, const QStringList& extraEnvironment)
{
    return RunProgramIn(program, arguments, extraEnvironment, {}, 120000);
}

// Builds a runnable installation in folder and returns the program's path there, or an empty
// string as soon as one step fails, leaving what was copied so far. QFile::copy does not
// overwrite, so the folder must not hold an earlier copy. Empty templateBytes gives an
// installation without the template database.
QString InstallProgramCopy(const QString& folder, const QByteArray& templateBytes)
{
    const QFileInfo original(QStringLiteral(VELQ_PROGRAM));
    const QString program = folder + u'/' + original.fileName();
    if (!MakePath(folder + u"/system/DataBase"_s) || !QFile::copy(original.filePath(), program)) {
        return {};
    }
    // The workers ship beside the program.
    for (const QString& name : {CopyWorkerProgram, QString::fromLatin1(ConversionWorkerProgram)}) {
        // The workers take the program's own suffix: beside a program ending in .exe a worker's
        // name gets .exe too, and with no suffix the name stays bare.
        const QString worker = name + (original.suffix().isEmpty() ? QString() : u'.' + original.suffix());
        if (!QFile::copy(original.path() + u'/' + worker, folder + u'/' + worker)) {
            return {};
        }
    }
    if (!templateBytes.isEmpty() && !WriteFile(folder + u"/system/DataBase/DBVelq.DB"_s, templateBytes)) {
        return {};
    }
#ifdef VELQ_WINDOW_MODULE
    // And so does the window front end, where it is a module of its own.
    const QFileInfo module(QStringLiteral(VELQ_WINDOW_MODULE));
    if (!QFile::copy(module.filePath(), folder + u'/' + module.fileName())) {
        return {};
    }
#endif
    // So does the Firebird runtime, where the program loads its own (Windows).
    const QString runtime = original.path() + u"/firebird"_s;
    // When there is no such runtime folder the iterator yields nothing and the loop is skipped, so
    // this needs no platform check.
    QDirIterator files(runtime, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        const QString to = folder + u"/firebird/"_s + QDir(runtime).relativeFilePath(file);
        // Copying does not create folders, so each file's subfolder is made first.
        if (!MakePath(QFileInfo(to).path()) || !QFile::copy(file, to)) {
            return {};
        }
    }
    return program;
}

// Reads the line in one pass. The first word is the program and follows simpler rules; after it,
// quotes and backslashes act on each other. An empty line gives a list with one empty string.
QStringList SplitAsWindowsDocuments(const QString& CommandLine)
{
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    QStringList arguments;
    qsizetype at = 0;
    const qsizetype size = CommandLine.size();
    // The program's own name takes no backslashes into account.
    QString program;
    if (size > 0 && CommandLine[0] == u'"') {
        for (at = 1; at < size && CommandLine[at] != u'"'; ++at) {
            program += CommandLine[at];
        }
        // Steps over the closing quote. If it was missing, at ends one past size, which the
        // comparisons below allow for.
        ++at;
    } else {
        for (; at < size && !blank(CommandLine[at]); ++at) {
            program += CommandLine[at];
        }
    }
    arguments << program;
    // Blanks after the program, like trailing blanks after an argument, end the list without
    // adding an empty argument.
    while (at < size && blank(CommandLine[at])) {
        ++at;
    }
    if (at >= size) {
        return arguments;
    }
    QString argument;
    // Between rounds of the main loop this is 0 or 1; the values 2 and 3 occur only while a run of
    // quotes is being read.
    int quotes = 0; // odd while inside a quoted part
    int backslashes = 0;
    while (at < size) {
        const QChar c = CommandLine[at];
        if (blank(c) && quotes == 0) {
            arguments << argument;
            argument.clear();
            backslashes = 0;
            while (at < size && blank(CommandLine[at])) {
                ++at;
            }
            if (at >= size) {
                return arguments;
            }
        } else if (c == u'\\') {
            // Backslashes are added as they come and counted, because their meaning is known only
            // when the next character is seen: unless a quote follows, they stay as they are.
            argument += c;
            ++backslashes;
            ++at;
        } else if (c == u'"') {
            // Before a quote, each pair of backslashes becomes one. With three and a quote, one is
            // chopped, leaving two, and the last turns into the quote: the result is one backslash
            // and a literal quote. With two and a quote, one backslash stays and the quote opens
            // or closes a quoted part.
            argument.chop(backslashes / 2);
            if (backslashes % 2 == 0) {
                ++quotes;
            } else {
                argument.back() = u'"';
            }
            backslashes = 0;
            for (++at; at < size && CommandLine[at] == u'"'; ++at) {
                // The third quote in a row counts as a literal one and ends the quoted part. For
                // "a""b" the first quote gives 1, the pair after a goes to 2 and then 3, so a
                // quote is added and the result is a"b.
                if (++quotes == 3) {
                    argument += u'"';
                    quotes = 0;
                }
            }
            // Two quotes are a closed pair. This is also how "" on its own becomes an empty
            // argument: nothing is added to the text, yet the next blank or the line's end stores
            // it.
            if (quotes == 2) {
                quotes = 0;
            }
        } else {
            argument += c;
            backslashes = 0;
            ++at;
        }
    }
    arguments << argument;
    return arguments;
}

QProcessEnvironment EnvironmentWith(const QStringList& Additions)
{
    // Starts from the test process's present environment, so what ScopedEnv and the Firebird lock
    // folder set reaches the child; an addition of the same name replaces the inherited value.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& assignment : Additions) {
        // Splits at the first equals sign only, so the value may contain more of them: A=b=c sets
        // A to b=c.
        const qsizetype eq = assignment.indexOf(u'=');
        environment.insert(assignment.left(eq), assignment.mid(eq + 1));
    }
    return environment;
}

// For a process that was already started. A timeout and a crash both give -1, and the process is
// reaped before returning.
int ExitCodeOf(QProcess& Process, int TimeoutMs)
{
    if (!Process.waitForFinished(TimeoutMs) || Process.exitStatus() != QProcess::NormalExit) {
        Process.kill();
        Process.waitForFinished();
        return -1;
    }
    return Process.exitCode();
}

// Both output channels are kept apart and read after the end. On a failed start or a timeout the
// result is returned as constructed, without the output; a crash gives -1 but keeps its output.
// The limit applies to each of the two waits separately.
ProgramRun RunProgramIn(const QString& program, const QStringList& arguments, const QStringList& extraEnvironment,
                        const QString& workingFolder, int timeoutMs)
{
    QProcess process;
    const QProcessEnvironment environment = EnvironmentWith(extraEnvironment);
    process.setProcessEnvironment(environment);
    if (!workingFolder.isEmpty()) {
        process.setWorkingDirectory(workingFolder);
    }
    process.start(program, arguments);
    ProgramRun run;
    if (!process.waitForStarted(timeoutMs) || !process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.standardOutput = process.readAllStandardOutput();
    run.standardError = process.readAllStandardError();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

} // namespace velqtest

namespace velqtest {

namespace {

// Returns an empty string on success and drops the tool's output then; on failure the output, with
// both channels merged, becomes part of the message.
QString RunTool(const QString& program, const QStringList& arguments, const QString& input = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted()) {
        return program + u" did not start: "_s + process.errorString();
    }
    if (!input.isEmpty()) {
        process.write(input.toUtf8());
    }
    // Ends the tool's standard input once the text is written; a tool that reads commands until
    // the end of its input would otherwise wait until the time limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished();
        return program + u" did not finish"_s;
    }
    const QString output = QString::fromUtf8(process.readAll());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return program + u" failed: "_s + output;
    }
    return {};
}

} // namespace

// What scripts/make-sample makes, made here: a Windows test cannot wait for a Linux script under
// Wine. The cache database comes from the same SQL text, through the Windows isql.
QString MakeSampleHere(const QString& root, int sequenceRows)
{
    // Must name the same folder as SampleUser::Previous(), through which the tests reach this
    // data.
    const QString previous = root + u"/AppData/Tallowmere/MerrowSkylarkR"_s + PreviousTag;
    // The folder applist/empty gets no file below, so the sample also holds an empty folder.
    for (const QString& folder : {u"/applist/pinned"_s, u"/applist/empty"_s, u"/bookmarks"_s, u"/TocCache"_s}) {
        if (!QDir().mkpath(previous + folder)) {
            return u"cannot make "_s + previous + folder;
        }
    }
    if (!QDir().mkpath(root + u"/Profile/Documents"_s)) {
        return u"cannot make the profile"_s;
    }
    // In the last entry the literal is split after the two UTF-8 bytes because a hex escape takes
    // in every hex digit that follows, and the b of the next word is one.
    const std::pair<const char*, QByteArray> files[] = {
        {"config.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- user settings -->\n<config>\n  <general>\n"
         "    <Language>en</Language>\n    <RecentCount>12</RecentCount>\n    <TocLangSetting>\n"
         "      <NodeTitleLangFile region=\"US\" LangIndex=\"0\" LangCode=\"en\" "
         "Reminder=\"1\">system\\NodeTitle\\US\\en.xml</NodeTitleLangFile>\n"
         "      <NodeTitleLangFile region=\"GC\" LangIndex=\"2\" LangCode=\"ar\" "
         "Reminder=\"0\">system\\NodeTitle\\GC\\ar.xml</NodeTitleLangFile>\n"
         "      <NodeTitleLangFile region=\"UA\" LangIndex=\"1\" LangCode=\"uk\" "
         "Reminder=\"0\">system\\NodeTitle\\UA\\uk.xml</NodeTitleLangFile>\n"
         "      <NodeTitleLangFile region=\"SG\" LangIndex=\"0\" LangCode=\"en\" "
         "Reminder=\"1\">system\\NodeTitle\\SG\\en.xml</NodeTitleLangFile>\n"
         "    </TocLangSetting>\n  </general>\n</config>\n"},
        {"applist/recent.lst", "C:\\Apps\\Maintenance Manual\\manual.velqx\n"},
        {"applist/pinned/pinned.lst", "C:\\Apps\\Parts Catalogue\\catalogue.velqx\n"},
        {"applist/.state", "window=maximised\n"},
        {"bookmarks/manual.bmk", "chapter 4, page 12\n"},
        {"bookmarks/katalog.bmk",
         "\xC3\x9C"
         "bersicht, Seite 3\n"},
    };
    for (const auto& [name, content] : files) {
        if (!WriteFile(previous + u'/' + QLatin1String(name), content)) {
            return u"cannot write "_s + QLatin1String(name);
        }
    }
    QString schema;
    // Drops only lines that begin with the two dashes; a remark after a statement stays.
    for (const QString& line : TocCacheSourceSchema().split(u'\n')) {
        if (!line.startsWith(u"--"_s)) {
            schema += line + u'\n';
        }
    }
    // The one arg() call replaces both places marked %1. With 25 rows, apps is 25 / 10 = 2, the
    // parent ids run over 1 and 2, and rows 10 and 20 also go into SEQUENCE_CURRENT. With fewer
    // than ten rows, MAXVALUE still gives one application, which keeps MOD from dividing by zero.
    const QString rows = uR"sql(
SET TERM ^ ;
EXECUTE BLOCK AS
    DECLARE i INTEGER = 1;
    DECLARE apps INTEGER;
BEGIN
    apps = MAXVALUE(1, %1 / 10);
    WHILE (i <= apps) DO BEGIN
        INSERT INTO APPLICATION VALUES (:i,
            'C:\Apps\Manuel d''entretien ' || :i || '\manuel.velqx',
            DATEADD(:i MINUTE TO TIMESTAMP '2024-03-31 01:00:00.1250'));
        i = i + 1;
    END
    i = 1;
    WHILE (i <= %1) DO BEGIN
        INSERT INTO "SEQUENCE" VALUES (:i, MOD(:i, :apps) + 1, :i,
            TIMESTAMP '2024-01-15 08:30:00.5000', NULL,
            DATEADD(:i SECOND TO TIMESTAMP '2024-02-01 12:00:00'),
            'TocCache\index\' || :i || '.idx', 'TocCache\region\' || :i || '.rgn');
        IF (MOD(i, 10) = 0) THEN
            INSERT INTO SEQUENCE_CURRENT VALUES (MOD(:i, :apps) + 1, :i,
                TIMESTAMP '2024-01-15 08:30:00.5000', NULL, CURRENT_TIMESTAMP,
                'TocCache\index\' || :i || '.idx', NULL);
        i = i + 1;
    END
END^
SET TERM ; ^
)sql"_s.arg(sequenceRows);
    QString diagnostics;
    if (!MakeFirebirdDatabase(previous + u"/TocCache/DBVELQ.FDB"_s, schema + rows, &diagnostics)) {
        return diagnostics;
    }
    return {};
}

QString MakeSample(const QString& root, int sequenceRows)
{
    if (WindowsRun()) {
        return MakeSampleHere(root, sequenceRows);
    }
    return RunTool(QStringLiteral(VELQ_SOURCE_DIR "/scripts/make-sample"), {root, QString::number(sequenceRows)});
}

QString RunIsql(const QString& sql)
{
    // Must come before the tool starts, since the tool gets the lock folder through its inherited
    // environment.
    UsePrivateFirebirdLockFolder();
    return RunTool(IsqlProgram(), {u"-q"_s, u"-b"_s}, sql);
}

} // namespace velqtest

namespace velqtest {

// The sample is made while m_error is initialised, from m_sandbox, so m_sandbox must be declared
// before m_error in the class.
SampleUser::SampleUser(int sequenceRows)
    : m_error(MakeSample(m_sandbox.Root(), sequenceRows))
{
}

QString SampleUser::Previous() const
{
    return m_sandbox.VersionFolder(SecondProductKey, PreviousTag);
}

QString SampleUser::Current(const QString& productKey) const
{
    // An empty key stands for the product that the sample's previous version belongs to.
    return m_sandbox.VersionFolder(productKey.isEmpty() ? SecondProductKey : productKey, CurrentTag);
}

QString SampleUser::Maker() const
{
    return m_sandbox.AppData() + MakerFolderName + PathDelim;
}

bool SampleUser::MovePrevious(const QString& productKey, const QString& tag) const
{
    // Both paths lose their trailing separator, so that the rename works on the folder's own name.
    // Previous() goes on naming the old place afterwards.
    return QDir().rename(Previous().chopped(1), m_sandbox.VersionFolder(productKey, tag).chopped(1));
}

ProgramRun SampleUser::Run(const QStringList& arguments) const
{
    // The offscreen platform lets the windows run without a display.
    ProgramRun run = RunProgram(arguments, {u"QT_QPA_PLATFORM=offscreen"_s});
    // Comes after the program's end to take in copy workers that outlive it; the sandbox's root
    // limits the wait to this user's workers.
    WaitForCopyWorkers(m_sandbox.Root());
    return run;
}

// Looks for workers before looking at the clock, so a timeout of 0 still succeeds when none runs.
bool WaitForConversionWorkers(const QString& PathFragment, int TimeoutMs)
{
    QDeadlineTimer deadline(TimeoutMs);
    while (!ConversionWorkers(PathFragment).isEmpty()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

// Puts the previous version's cache folder in the current version's place without running the
// program; an outcome other than Copied gives false.
bool SampleUser::CopyTocCacheAhead() const
{
    CopyJob copy = CopyJob::Start({{u"TocCache"_s, Previous() + u"TocCache"_s, Current() + u"TocCache"_s}});
    return copy.WaitFor(0) == FolderCopyResult::Copied;
}

// When the file is missing or does not open, the rows come back as constructed. The open flags
// leave out creation, so counting does not make a new database.
CacheRows CountCacheRows(const QString& database)
{
    CacheRows rows;
    sqlite3* db = nullptr;
    if (QFileInfo(database).isFile()
        && sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        const auto count = [db](const char* sql) {
            sqlite3_stmt* statement = nullptr;
            // Stays -1 when the query fails, for instance because the table is missing, which sets
            // that case apart from an empty table with 0.
            qint64 n = -1;
            if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK
                && sqlite3_step(statement) == SQLITE_ROW) {
                n = sqlite3_column_int64(statement, 0);
            }
            sqlite3_finalize(statement);
            return n;
        };
        rows = {count("SELECT count(*) FROM APPLICATION"), count("SELECT count(*) FROM \"SEQUENCE\""),
                count("SELECT count(*) FROM SEQUENCE_CURRENT")};
    }
    // Outside the condition because SQLite can hand out a handle even when opening fails; closing
    // a null handle does nothing.
    sqlite3_close(db);
    return rows;
}

// Lists paths relative to root, hidden entries included, with a slash after folders: a folder a
// with b.txt in it gives "a/" and "a/b.txt". That way an empty folder shows up and is not mistaken
// for a file.
QStringList TreeOf(const QString& root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        entries << QDir(root).relativeFilePath(info.filePath()) + (info.isDir() ? u"/"_s : QString());
    }
    // The iterator promises no order, so two listings can be compared only once sorted.
    entries.sort();
    return entries;
}

} // namespace velqtest
