// The table-of-contents cache conversion on a generated cache of 20,000 APPLICATION, 200,000
// SEQUENCE and 20,000 SEQUENCE_CURRENT rows, against what it is made of and what it replaces.
// Each round runs every mode once, in turn, each in a child process of its own (so the peak
// memory it reports is its own):
//   conversion  ConvertTocCacheDatabase itself, in-process;
//   scan        a forward scan of the three source tables alone, reading every value;
//   inserts     the inserts alone, in one transaction, from rows already held in memory;
//   per-row     the method the conversion replaces (every insert prepared anew and committed on
//               its own), on all three tables of a cache a 400th of the size;
//   silent run  the real program, `VelqMigrate /silent`, on a user whose previous version holds
//               the same cache: what the user waits for, process start and folder copy included.
// The machine may be shared, so the figures that count are ratios taken within one round, and
// their medians over the rounds. Last, the conversion runs once more on a cache of four times the
// rows: its peak memory must not grow with the number of rows.
//
// Usage: bench_conversion [--quick] [--rounds N]   (--quick: a tenth of the rows, 3 rounds)

#include "FirebirdReader.h"
#include "MigrationLogic.h"
#include "SqliteWriter.h"
#include "TocCacheTables.h"
#include "platform/Diagnostics.h"
#include "support/FirebirdFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

const QString MeasureSwitch = u"--measure"_s;
constexpr int DefaultRounds = 5;
constexpr int PerRowFraction = 400;
constexpr double Target = 1.2;

struct CacheSize
{
    int applications;
    int sequences;
    int currents;
    int total() const { return applications + sequences + currents; }
    CacheSize times(int factor) const { return {applications * factor, sequences * factor, currents * factor}; }
    CacheSize part(int divisor) const { return {applications / divisor, sequences / divisor, currents / divisor}; }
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

// What the conversion replaces: no transaction, so every insert commits on its own, and each
// insert is prepared for its row alone and fed by field name.
double MeasurePerRow(const QString& source, const QString& work)
{
    const QString target = work + u"/per-row.DB"_s;
    if (!CopyFresh(TemplatePath(), target)) {
        throw MigrationError(u"cannot copy the template"_s);
    }
    QElapsedTimer timer;
    timer.start();
    {
        FirebirdConnection connection(source, u"sysdba"_s, u"plumquill"_s);
        SqliteConnection database(target);
        FirebirdQuery query(connection);
        for (const TocCacheTable& table : TocCacheTables) {
            query.Open(QString::fromLatin1(table.Select));
            std::vector<FirebirdValue> values(table.Columns.size());
            std::vector<TocCacheValueText> texts(table.Columns.size());
            while (query.Next()) {
                SqliteStatement insert(database, table.Insert);
                for (std::size_t i = 0; i < table.Columns.size(); ++i) {
                    const std::string& column = table.Columns[i];
                    values[i] = query.Value(column);
                    BindTocCacheValue(insert, insert.ParameterIndex((':' + column).c_str()), values[i], texts[i]);
                }
                insert.Step();
            }
        }
    }
    return timer.nsecsElapsed() / 1e9;
}

// Reads every value the way the conversion's reading thread does, into reused buffers.
double MeasureScan(const QString& source)
{
    QElapsedTimer timer;
    timer.start();
    std::uint64_t checksum = 0;
    {
        FirebirdConnection connection(source, u"sysdba"_s, u"plumquill"_s);
        FirebirdQuery query(connection);
        std::vector<FirebirdValue> row;
        for (const TocCacheTable& table : TocCacheTables) {
            query.Open(QString::fromLatin1(table.Select));
            const int fields = query.FieldCount();
            row.resize(static_cast<std::size_t>(fields));
            while (query.Next()) {
                for (int field = 0; field < fields; ++field) {
                    FirebirdValue& value = row[static_cast<std::size_t>(field)];
                    query.Read(field, value);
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

// Binds and steps the way the conversion's inserting thread does, from rows read before the
// clock starts.
double MeasureInserts(const QString& source, const QString& work)
{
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
        std::vector<TocCacheValueText> texts(8);
        for (std::size_t t = 0; t < TocCacheTables.size(); ++t) {
            const TocCacheTable& table = TocCacheTables[t];
            SqliteStatement insert(database, table.Insert);
            std::vector<int> parameters;
            for (const std::string& column : table.Columns) {
                parameters.push_back(insert.ParameterIndex((':' + column).c_str()));
            }
            for (const std::vector<FirebirdValue>& row : rows[t]) {
                for (std::size_t i = 0; i < parameters.size(); ++i) {
                    BindTocCacheValue(insert, parameters[i], row[i], texts[i]);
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

// The real program migrating a user whose previous version (6.5.2) left the cache behind; timed
// from the start of the process to its end.
std::optional<Measurement> RunSilentMigration(const QString& source, const QString& work)
{
    QDir(work).removeRecursively();
    const QString appData = work + u"/AppData"_s;
    const QString previousCache = appData + u"/Tallowmere/MerrowSkylarkR652/TocCache"_s;
    const QString currentCache = appData + u"/Tallowmere/MerrowSkylarkR660/TocCache"_s;
    if (!QDir().mkpath(previousCache) || !QDir().mkpath(work + u"/Profile/Documents"_s)
        || !CopyDurably(source, previousCache + u"/DBVELQ.FDB"_s)) {
        std::fprintf(stderr, "cannot prepare the silent run\n");
        return std::nullopt;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"APPDATA"_s, appData);
    environment.insert(u"USERPROFILE"_s, work + u"/Profile"_s);
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    QElapsedTimer timer;
    timer.start();
    program.start(QStringLiteral(VELQ_PROGRAM), {u"/silent"_s});
    const bool ended = program.waitForFinished(-1);
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (!ended || program.exitStatus() != QProcess::NormalExit || !QFile::exists(currentCache + u"/DBVelq.DB"_s)
        || QFile::exists(currentCache + u"/DBVELQ.FDB"_s)) {
        std::fprintf(stderr, "the silent run did not convert the cache\n");
        return std::nullopt;
    }
    return Measurement{seconds, 0};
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
    std::printf("generated %d rows with isql-fb in %.1f s (%.0f MB)\n", size.total(), timer.nsecsElapsed() / 1e9,
                QFileInfo(path).size() / 1e6);
    std::fflush(stdout);
    return true;
}

double MiB(std::uint64_t bytes)
{
    return bytes / (1024.0 * 1024.0);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Round
{
    Measurement conversion, scan, inserts, perRow, silent;
    double overlap() const { return conversion.seconds / std::max(scan.seconds, inserts.seconds); }
    double whole() const { return silent.seconds / conversion.seconds; }
};

int RunBenchmark(bool quick, int rounds)
{
    const CacheSize full = quick ? CacheSize{2000, 20000, 2000} : CacheSize{20000, 200000, 20000};
    const CacheSize small = full.part(PerRowFraction);
    const CacheSize large = full.times(4);

    velqtest::UsePrivateFirebirdLockFolder();
    QTemporaryDir work;
    const QString fullCache = work.filePath(u"full.fdb"_s);
    const QString smallCache = work.filePath(u"small.fdb"_s);
    const QString largeCache = work.filePath(u"large.fdb"_s);
    if (!work.isValid() || !MakeCache(fullCache, full) || !MakeCache(smallCache, small)) {
        return 1;
    }

    std::printf("\nseconds per mode, %d rows (per-row: %d rows); ratios within the round\n", full.total(),
                small.total());
    std::printf("%-6s %10s %8s %8s %8s %10s %14s %14s\n", "round", "conversion", "scan", "inserts", "per-row",
                "silent run", "conv/max(s,i)", "silent/conv");
    std::fflush(stdout);
    std::vector<Round> results;
    for (int r = 1; r <= rounds; ++r) {
        Round round;
        // Each round starts with the next mode, so that none always runs first.
        struct Mode
        {
            QString kind;
            const QString* cache;
            Measurement Round::*figure;
        };
        const Mode modes[] = {
            {u"conversion"_s, &fullCache, &Round::conversion}, {u"scan"_s, &fullCache, &Round::scan},
            {u"inserts"_s, &fullCache, &Round::inserts},       {u"per-row"_s, &smallCache, &Round::perRow},
            {u"silent"_s, &fullCache, &Round::silent},
        };
        constexpr int ModeCount = static_cast<int>(std::size(modes));
        for (int i = 0; i < ModeCount; ++i) {
            const Mode& mode = modes[(r - 1 + i) % ModeCount];
            const QString folder = work.filePath(mode.kind);
            const std::optional<Measurement> m = mode.kind == u"silent" ? RunSilentMigration(*mode.cache, folder)
                                                                        : RunChild(mode.kind, *mode.cache, folder);
            if (!m) {
                return 1;
            }
            round.*mode.figure = *m;
        }
        std::printf("%-6d %10.3f %8.3f %8.3f %8.3f %10.3f %14.2f %14.2f\n", r, round.conversion.seconds,
                    round.scan.seconds, round.inserts.seconds, round.perRow.seconds, round.silent.seconds,
                    round.overlap(), round.whole());
        std::fflush(stdout);
        results.push_back(round);
    }

    const auto median = [&](auto figure) {
        std::vector<double> values;
        for (const Round& round : results) {
            values.push_back(figure(round));
        }
        return Median(values);
    };
    const auto peak = [&](auto measurement) {
        std::uint64_t most = 0;
        for (const Round& round : results) {
            most = std::max(most, measurement(round).peakBytes);
        }
        return MiB(most);
    };
    const double conversion = median([](const Round& r) { return r.conversion.seconds; });
    const double scan = median([](const Round& r) { return r.scan.seconds; });
    const double inserts = median([](const Round& r) { return r.inserts.seconds; });
    const double perRow = median([](const Round& r) { return r.perRow.seconds; });
    const double silent = median([](const Round& r) { return r.silent.seconds; });
    std::printf("%-6s %10.3f %8.3f %8.3f %8.3f %10.3f %14.2f %14.2f\n", "median", conversion, scan, inserts, perRow,
                silent, median([](const Round& r) { return r.overlap(); }),
                median([](const Round& r) { return r.whole(); }));
    std::printf("%-6s %10.1f %8.1f %8.1f %8.1f %10s   (MiB, highest of the rounds)\n", "peak",
                peak([](const Round& r) { return r.conversion; }), peak([](const Round& r) { return r.scan; }),
                peak([](const Round& r) { return r.inserts; }), peak([](const Round& r) { return r.perRow; }), "-");
    std::printf("(the inserts hold every row in memory before the clock starts, hence their peak)\n");

    // The larger cache, made only now so that its file does not crowd the page cache above.
    if (!MakeCache(largeCache, large)) {
        return 1;
    }
    const auto fourTimes = RunChild(u"conversion"_s, largeCache, work.filePath(u"a4"_s));
    if (!fourTimes) {
        return 1;
    }
    const double peakFull = peak([](const Round& r) { return r.conversion; });

    const double overlap = median([](const Round& r) { return r.overlap(); });
    std::printf("\n");
    std::printf("conversion / max(scan, write): %.2f   (median of the per-round ratios; target at most %.1f)%s\n",
                overlap, Target, overlap <= Target ? "" : "  ABOVE TARGET");
    std::printf("whole process / conversion:    %.2f   (median of the per-round ratios: the silent run of the "
                "program, process start and the copy of TocCache included, against the conversion in-process)\n",
                median([](const Round& r) { return r.whole(); }));
    std::printf("conversion / per-row speed:    %.0f   (rows/s against rows/s; the per-row method waits for "
                "fdatasync at each of its %d commits, so this ratio is set by the disk: a floor, not a goal)\n",
                (full.total() / conversion) / (small.total() / perRow), small.total());
    std::printf("peak memory of the conversion: %.1f MiB at %d rows, %.1f MiB at %d rows (%.2f; flat is 1.00)\n",
                peakFull, full.total(), MiB(fourTimes->peakBytes), large.total(), MiB(fourTimes->peakBytes) / peakFull);
    std::printf("conversion time at 4x rows:    %.3f s (%.2f times the median at 1x)\n", fourTimes->seconds,
                fourTimes->seconds / conversion);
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
    const bool quick = arguments.contains(u"--quick"_s);
    int rounds = quick ? 3 : DefaultRounds;
    if (const qsizetype at = arguments.indexOf(u"--rounds"_s); at >= 0 && at + 1 < arguments.size()) {
        rounds = std::max(1, arguments[at + 1].toInt());
    }
    return RunBenchmark(quick, rounds);
}
