// The table-of-contents cache conversion on a generated cache of 20,000 APPLICATION, 200,000
// SEQUENCE and 20,000 SEQUENCE_CURRENT rows, against what it is made of and what it replaces:
//   (a) the conversion itself;
//   (b) the per-row method it replaces (the insert prepared anew and committed on its own for
//       every row), on the first 5,000 SEQUENCE rows;
//   (c) a forward scan of the three source tables alone, reading every value;
//   (d) the inserts alone, from rows already held in memory.
// Each measurement runs in a child process of its own, so the peak memory it reports is its own.
// The conversion is also run on a cache half the size: its peak memory must not grow with the
// number of rows. (Below a few megabytes of cache file the engines' page caches are not full yet,
// so much smaller caches do take a little less memory.)
//
// Usage: bench_conversion [--quick]     (--quick: a tenth of the rows, for a quick look)

#include "FirebirdReader.h"
#include "MigrationLogic.h"
#include "SqliteWriter.h"
#include "TocCacheTables.h"
#include "platform/Platform.h"
#include "support/FirebirdFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

const QString MeasureSwitch = u"--measure"_s;
constexpr int PerRowSequenceRows = 5000;

struct CacheSize
{
    int applications;
    int sequences;
    int currents;
    int total() const { return applications + sequences + currents; }
};

struct Measurement
{
    double seconds = 0;
    std::uint64_t peakBytes = 0;
};

QString TemplatePath()
{
    return QCoreApplication::applicationDirPath() + u"/system/DataBase/DBVelq.DB"_s;
}

bool CopyFresh(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to) && QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::WriteOwner);
}

// Copies a file and waits until the copy is on disk, so that the measurement that follows does
// not compete with the system writing the copy out.
bool CopyDurably(const QString& from, const QString& to)
{
    QFile input(from);
    QSaveFile output(to);
    if (!input.open(QIODevice::ReadOnly) || !output.open(QIODevice::WriteOnly)) {
        return false;
    }
    while (!input.atEnd()) {
        const QByteArray chunk = input.read(1 << 20);
        if (chunk.isEmpty() || output.write(chunk) != chunk.size()) {
            return false;
        }
    }
    return output.commit();
}

// --- The measurements, each run in a child process ----------------------------------------

double MeasureConversion(const QString& source, const QString& work)
{
    CurrentVersionPath = work + u"/version/"_s;
    QDir().mkpath(CurrentVersionPath + u"TocCache"_s);
    if (!CopyDurably(source, CurrentVersionPath + u"TocCache/DBVELQ.FDB"_s)) {
        throw MigrationError(u"cannot copy the generated cache"_s);
    }
    QElapsedTimer timer;
    timer.start();
    ConvertTocCacheDatabase();
    return timer.nsecsElapsed() / 1e9;
}

double MeasurePerRow(const QString& source, const QString& work)
{
    const QString target = work + u"/per-row.DB"_s;
    if (!CopyFresh(TemplatePath(), target)) {
        throw MigrationError(u"cannot copy the template"_s);
    }
    const TocCacheTable& table = TocCacheTables[1];
    QElapsedTimer timer;
    timer.start();
    {
        FirebirdConnection connection(source, u"sysdba"_s, u"plumquill"_s);
        SqliteConnection database(target);
        FirebirdQuery query(connection);
        query.Open(QString::fromLatin1(table.Select));
        for (int row = 0; row < PerRowSequenceRows && query.Next(); ++row) {
            // No transaction: every insert commits on its own, and is prepared for its row alone.
            SqliteStatement insert(database, table.Insert);
            for (const std::string& column : table.Columns) {
                BindTocCacheValue(insert, insert.ParameterIndex((':' + column).c_str()), query.Value(column));
            }
            insert.Step();
        }
    }
    return timer.nsecsElapsed() / 1e9;
}

double MeasureScan(const QString& source)
{
    QElapsedTimer timer;
    timer.start();
    std::uint64_t checksum = 0;
    {
        FirebirdConnection connection(source, u"sysdba"_s, u"plumquill"_s);
        FirebirdQuery query(connection);
        for (const TocCacheTable& table : TocCacheTables) {
            query.Open(QString::fromLatin1(table.Select));
            const int fields = query.FieldCount();
            while (query.Next()) {
                for (int field = 0; field < fields; ++field) {
                    const FirebirdValue value = query.Value(field);
                    checksum += static_cast<std::uint64_t>(value.bytes.size() + value.integer) + value.second;
                }
            }
        }
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    // Keeps the reads from being optimised away.
    if (checksum == 0) {
        std::fprintf(stderr, "nothing read\n");
    }
    return seconds;
}

double MeasureInserts(const QString& source, const QString& work)
{
    // Every row of every table, read before the clock starts, in the inserts' column order.
    std::vector<std::vector<std::vector<FirebirdValue>>> rows(TocCacheTables.size());
    {
        FirebirdConnection connection(source, u"sysdba"_s, u"plumquill"_s);
        FirebirdQuery query(connection);
        for (std::size_t t = 0; t < TocCacheTables.size(); ++t) {
            const TocCacheTable& table = TocCacheTables[t];
            query.Open(QString::fromLatin1(table.Select));
            std::vector<int> fields;
            for (const std::string& column : table.Columns) {
                fields.push_back(query.FieldIndex(column));
            }
            while (query.Next()) {
                std::vector<FirebirdValue>& row = rows[t].emplace_back();
                for (const int field : fields) {
                    row.push_back(query.Value(field));
                }
            }
        }
    }
    const QString target = work + u"/inserts.DB"_s;
    if (!CopyFresh(TemplatePath(), target)) {
        throw MigrationError(u"cannot copy the template"_s);
    }

    QElapsedTimer timer;
    timer.start();
    {
        SqliteConnection database(target);
        database.Begin();
        for (std::size_t t = 0; t < TocCacheTables.size(); ++t) {
            const TocCacheTable& table = TocCacheTables[t];
            SqliteStatement insert(database, table.Insert);
            std::vector<int> parameters;
            for (const std::string& column : table.Columns) {
                parameters.push_back(insert.ParameterIndex((':' + column).c_str()));
            }
            for (const std::vector<FirebirdValue>& row : rows[t]) {
                for (std::size_t i = 0; i < parameters.size(); ++i) {
                    BindTocCacheValue(insert, parameters[i], row[i]);
                }
                insert.Step();
                insert.Reset();
            }
        }
        database.Commit();
    }
    return timer.nsecsElapsed() / 1e9;
}

int RunMeasurement(const QString& kind, const QString& source, const QString& work)
{
    try {
        double seconds = 0;
        if (kind == u"conversion") {
            seconds = MeasureConversion(source, work);
        } else if (kind == u"per-row") {
            seconds = MeasurePerRow(source, work);
        } else if (kind == u"scan") {
            seconds = MeasureScan(source);
        } else if (kind == u"inserts") {
            seconds = MeasureInserts(source, work);
        } else {
            return 2;
        }
        std::printf("%.6f %llu\n", seconds, static_cast<unsigned long long>(platform::PeakResidentMemory()));
        return 0;
    } catch (const MigrationError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

// --- The parent: makes the caches, runs the children, prints the figures -----------------------

std::optional<Measurement> RunChild(const QString& kind, const QString& source, const QString& work)
{
    QDir(work).removeRecursively();
    QDir().mkpath(work);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {MeasureSwitch, kind, source, work});
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        std::fprintf(stderr, "measurement %s failed\n", qPrintable(kind));
        return std::nullopt;
    }
    const QStringList figures = QString::fromUtf8(child.readAllStandardOutput()).split(u' ');
    if (figures.size() != 2) {
        return std::nullopt;
    }
    return Measurement{figures[0].toDouble(), figures[1].trimmed().toULongLong()};
}

// The shortest of Runs runs, against the noise of a shared machine; the highest peak of them.
std::optional<Measurement> RunBest(int runs, const QString& kind, const QString& source, const QString& work)
{
    std::optional<Measurement> best;
    for (int run = 0; run < runs; ++run) {
        const std::optional<Measurement> m = RunChild(kind, source, work);
        if (!m) {
            return std::nullopt;
        }
        if (!best) {
            best = m;
        }
        best->seconds = std::min(best->seconds, m->seconds);
        best->peakBytes = std::max(best->peakBytes, m->peakBytes);
    }
    return best;
}

bool MakeCache(const QString& path, const CacheSize& size)
{
    QElapsedTimer timer;
    timer.start();
    QString diagnostics;
    if (!velqtest::MakeFirebirdDatabase(
            path,
            velqtest::TocCacheSourceSchema()
                + velqtest::GeneratedTocCacheRows(size.applications, size.sequences, size.currents),
            &diagnostics)) {
        std::fprintf(stderr, "cannot make the cache: %s\n", qPrintable(diagnostics));
        return false;
    }
    std::printf("generated %d rows with isql-fb in %.1f s\n", size.total(), timer.nsecsElapsed() / 1e9);
    return true;
}

double MiB(std::uint64_t bytes)
{
    return bytes / (1024.0 * 1024.0);
}

void PrintLine(const char* label, int rows, const Measurement& m)
{
    std::printf("%-44s %8d rows %9.3f s %10.0f rows/s %8.1f MiB peak\n", label, rows, m.seconds, rows / m.seconds,
                MiB(m.peakBytes));
}

int RunBenchmark(bool quick)
{
    const CacheSize full = quick ? CacheSize{2000, 20000, 2000} : CacheSize{20000, 200000, 20000};
    const CacheSize half{full.applications / 2, full.sequences / 2, full.currents / 2};

    velqtest::UsePrivateFirebirdLockFolder();
    QTemporaryDir work;
    const QString fullCache = work.filePath(u"full.fdb"_s);
    const QString halfCache = work.filePath(u"half.fdb"_s);
    if (!work.isValid() || !MakeCache(fullCache, full) || !MakeCache(halfCache, half)) {
        return 1;
    }

    constexpr int Runs = 3;
    const auto a = RunBest(Runs, u"conversion"_s, fullCache, work.filePath(u"a"_s));
    const auto aHalf = RunBest(Runs, u"conversion"_s, halfCache, work.filePath(u"a-half"_s));
    const auto c = RunBest(Runs, u"scan"_s, fullCache, work.filePath(u"c"_s));
    const auto d = RunBest(Runs, u"inserts"_s, fullCache, work.filePath(u"d"_s));
    // Thousands of commits, each waiting for the disk: once is enough.
    const auto b = RunBest(1, u"per-row"_s, fullCache, work.filePath(u"b"_s));
    if (!a || !aHalf || !b || !c || !d) {
        return 1;
    }

    std::printf("\n");
    PrintLine("(a) conversion", full.total(), *a);
    PrintLine("(a) conversion of half the rows", half.total(), *aHalf);
    PrintLine("(b) per-row prepare and commit, SEQUENCE", PerRowSequenceRows, *b);
    PrintLine("(c) forward scan of the source alone", full.total(), *c);
    PrintLine("(d) inserts alone from rows in memory", full.total(), *d);

    const double overhead = a->seconds / (c->seconds + d->seconds);
    const double speedup = (full.total() / a->seconds) / (PerRowSequenceRows / b->seconds);
    const double growth = static_cast<double>(a->peakBytes) / static_cast<double>(aHalf->peakBytes);
    std::printf("\n");
    std::printf("(a) / ((c) + (d))              %6.2f   (target: at most 1.3)\n", overhead);
    std::printf("(a) rows/s / (b) rows/s        %6.0f   (target: at least 60)\n", speedup);
    std::printf("(a) peak, all rows / half      %6.2f   (target: about 1, not 2)\n", growth);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    if (arguments.size() == 4 && arguments[0] == MeasureSwitch) {
        return RunMeasurement(arguments[1], arguments[2], arguments[3]);
    }
    return RunBenchmark(arguments.contains(u"--quick"_s));
}
