#include "support/FirebirdFixture.h"

#include "platform/Environment.h"

#include <QFileInfo>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

using namespace Qt::StringLiterals;

namespace velqtest {

namespace {

QString QuoteSqlString(const QString& text)
{
    QString quoted = text;
    quoted.replace(u"'"_s, u"''"_s);
    return u'\'' + quoted + u'\'';
}

} // namespace

QString IsqlProgram()
{
#ifdef _WIN32
    // The cross-built isql.exe of the runtime beside the tests, which uses that runtime's client.
    const QString beside = QFileInfo(platform::ProgramFilePath()).absolutePath() + u"/firebird/isql.exe"_s;
    return QFile::exists(beside) ? beside : QString();
#endif
    for (const QString& name : {u"isql-fb"_s, u"isql"_s}) {
        const QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty()) {
            return found;
        }
    }
    return {};
}

void UsePrivateFirebirdLockFolder()
{
    if (qEnvironmentVariableIsSet("FIREBIRD_LOCK")) {
        return;
    }
#ifdef _WIN32
    // One folder for the whole test run, beside the test programs: the Windows engine names its
    // shared memory for the whole system, so two processes with different lock folders refuse
    // each other ("Wrong file for memory mapping"). In the system's spelling, which the engine
    // compares with the names the system gives.
    const QString shared = QFileInfo(platform::ProgramFilePath()).absolutePath() + u"/firebird-lock"_s;
    QDir().mkpath(shared);
    qputenv("FIREBIRD_LOCK", QFile::encodeName(QDir::toNativeSeparators(shared)));
#else
    // Lives until the process ends; the engine keeps its lock files there until then.
    static QTemporaryDir lockFolder(QDir::tempPath() + u"/velq-firebird-lock-XXXXXX"_s);
    qputenv("FIREBIRD_LOCK", QFile::encodeName(lockFolder.path()));
#endif
}

bool MakeFirebirdDatabase(const QString& Path, const QString& SqlText, QString* Diagnostics)
{
    const auto fail = [&](const QString& why) {
        if (Diagnostics != nullptr) {
            *Diagnostics = why;
        }
        return false;
    };
    UsePrivateFirebirdLockFolder();
    const QString isql = IsqlProgram();
    if (isql.isEmpty()) {
        return fail(u"isql-fb not found"_s);
    }

    // The database is made under a plain temporary name and moved into place afterwards, so the
    // tool never sees the destination's name, whatever characters it holds.
    QTemporaryDir work;
    if (!work.isValid()) {
        return fail(u"no temporary folder: "_s + work.errorString());
    }
    const QString made = work.filePath(u"fixture.fdb"_s);
    const QString script = work.filePath(u"fixture.sql"_s);
    QFile scriptFile(script);
    const QByteArray scriptText
        = (u"SET SQL DIALECT 3;\n"
           u"SET NAMES UTF8;\n"
           u"CREATE DATABASE "_s
           + QuoteSqlString(QDir::toNativeSeparators(made)) + u" USER 'SYSDBA' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;\n"_s + SqlText
           + u"\nCOMMIT;\n"_s)
              .toUtf8();
    if (!scriptFile.open(QIODevice::WriteOnly) || scriptFile.write(scriptText) != scriptText.size()) {
        return fail(u"cannot write "_s + script);
    }
    scriptFile.close();

    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(isql, {u"-q"_s, u"-b"_s, u"-i"_s, QDir::toNativeSeparators(script)});
    // The embedded engine lets one process at a time open a file: wait for the tool to end.
    if (!tool.waitForFinished(-1) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        return fail(u"isql-fb failed (exit code %1): %2"_s.arg(tool.exitCode())
                        .arg(QString::fromUtf8(tool.readAll())
                             + (tool.error() == QProcess::FailedToStart ? tool.errorString() : QString())));
    }

    QFile::remove(Path);
    if (!QFile::rename(made, Path)) {
        return fail(u"cannot move the database to "_s + Path);
    }
    return true;
}

QString TocCacheSourceSchema()
{
    QFile file(QStringLiteral(VELQ_TOC_CACHE_SOURCE_SQL));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

QString GeneratedTocCacheRows(int Applications, int Sequences, int Currents)
{
    // One block of stored-procedure code per table: the rows are made inside the engine, not sent
    // one statement at a time.
    return uR"sql(
SET TERM ^ ;
EXECUTE BLOCK AS
    DECLARE i INTEGER;
    DECLARE folder VARCHAR(40);
    DECLARE filler VARCHAR(40);
    DECLARE stamp TIMESTAMP;
BEGIN
    i = 0;
    WHILE (i < %1) DO BEGIN
        folder = IIF(MOD(i, 5) = 0, 'Übersicht Straßenbau Größen', 'Engineering Handbooks');
        filler = SUBSTRING('volume-chapter-section-appendix-index-' FROM 1 FOR MOD(i * 7, 31));
        stamp = DATEADD(i SECOND TO TIMESTAMP '2019-06-01 08:00:00.1234');
        INSERT INTO APPLICATION (APPLICATION_PATH, LAST_MODIFIED)
        VALUES ('/home/reader/Documents/Velq/' || :folder || '/' || :filler || 'app' || :i || '.velqx',
                IIF(MOD(:i, 13) = 5, NULL, :stamp));
        i = i + 1;
    END

    i = 0;
    WHILE (i < %2) DO BEGIN
        folder = IIF(MOD(i, 5) = 0, 'Übersicht Straßenbau Größen', 'Engineering Handbooks');
        filler = SUBSTRING('volume-chapter-section-appendix-index-' FROM 1 FOR MOD(i * 7, 31));
        stamp = DATEADD(i SECOND TO TIMESTAMP '2020-02-29 23:59:59.9876');
        INSERT INTO "SEQUENCE" (PID, SEQUENCE_NUMBER, INDEX_LAST_MODIFIED, REGION_LAST_MODIFIED, LAST_MODIFIED,
                                INDEX_FILE_PATH, REGION_FILE_PATH)
        VALUES (1 + MOD(:i, %4), :i / %4, IIF(MOD(:i, 13) = 7, NULL, :stamp), :stamp, IIF(MOD(:i, 13) = 3, NULL, :stamp),
                '/home/reader/.cache/velq/toc/' || :folder || '/' || :filler || 'seq' || :i || '.idx',
                IIF(MOD(:i, 13) = 11, NULL,
                    '/home/reader/.cache/velq/toc/' || :folder || '/' || :filler || 'seq' || :i || '.rgn'));
        i = i + 1;
    END

    i = 0;
    WHILE (i < %3) DO BEGIN
        folder = IIF(MOD(i, 5) = 0, 'Übersicht Straßenbau Größen', 'Engineering Handbooks');
        filler = SUBSTRING('volume-chapter-section-appendix-index-' FROM 1 FOR MOD(i * 7, 31));
        stamp = DATEADD(i SECOND TO TIMESTAMP '2021-03-28 01:59:59.5000');
        INSERT INTO SEQUENCE_CURRENT (PID, SEQUENCE_NUMBER, INDEX_LAST_MODIFIED, REGION_LAST_MODIFIED, LAST_MODIFIED,
                                      INDEX_FILE_PATH, REGION_FILE_PATH)
        VALUES (1 + MOD(:i, %4), 0, :stamp, IIF(MOD(:i, 13) = 2, NULL, :stamp), :stamp,
                '/home/reader/.cache/velq/toc/' || :folder || '/' || :filler || 'cur' || :i || '.idx',
                '/home/reader/.cache/velq/toc/' || :folder || '/' || :filler || 'cur' || :i || '.rgn');
        i = i + 1;
    END
END^
SET TERM ; ^
COMMIT;
)sql"_s.arg(Applications)
        .arg(Sequences)
        .arg(Currents)
        .arg(qMax(Applications, 1));
}

FirebirdHolder::FirebirdHolder(const QString& Path)
{
    UsePrivateFirebirdLockFolder();
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(IsqlProgram(), {u"-q"_s});
    if (!m_process.waitForStarted()) {
        m_output = m_process.errorString();
        return;
    }
    m_process.write((u"SET NAMES UTF8;\nCONNECT "_s + QuoteSqlString(QDir::toNativeSeparators(Path))
                     + u" USER 'SYSDBA';\nSELECT 'holding' || ' open' FROM RDB$DATABASE;\n"_s)
                        .toUtf8());
    // The answer to the select comes only once the database is open.
    while (!m_output.contains(u"holding open"_s) && m_process.waitForReadyRead(60000)) {
        m_output += QString::fromUtf8(m_process.readAll());
    }
    m_holding = m_output.contains(u"holding open"_s);
}

FirebirdHolder::~FirebirdHolder()
{
    Release();
}

void FirebirdHolder::Release()
{
    if (m_process.state() == QProcess::NotRunning) {
        return;
    }
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(60000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
    m_holding = false;
}

} // namespace velqtest
