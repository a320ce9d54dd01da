// The whole silent run of the real program (`VelqMigrate /silent`) on a user whose previous
// version left a table-of-contents cache, against baselines that share no code with it
// (bare_baselines): a bare fetch loop over the three selects through the Firebird client's own
// interfaces, and a bare sqlite3 loop of prepared inserts of the same rows in one transaction.
// Every figure is taken from child processes: wall time, and the CPU time of each child with
// everything it waited for (the copy worker included), which a loaded machine does not inflate.
// The figures that count are ratios taken within one round, and their medians over the rounds.
//
// The 1x cache holds 20,000 APPLICATION, 200,000 SEQUENCE and 20,000 SEQUENCE_CURRENT rows; the
// 4x cache four times as many; the small one 300 rows (its run and scan are taken five times a
// round, as they are short). One more user holds the 1x cache and 20,000 bookmark files, against
// the same user without them. The machine's speed drifts within seconds on a shared host, so the
// children behind each ratio run one right after the other, then again in the reverse order
// (A B C C B A), which cancels a steady drift, starting with another of them each round.
//
// Usage: bench_conversion [--quick] [--rounds N]   (--quick: a tenth of the rows, 3 rounds)
// With VELQ_BENCH_KEEP set, it makes the caches and users, prints the folder that holds them, and
// keeps it instead of measuring: a run to profile by hand.

#include "ChildRun.h"
#include "support/FirebirdFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

constexpr int DefaultRounds = 5;
constexpr int BookmarkFiles = 20000;
// The small user's run and its scan take a tenth of a second each, about as long as the machine's
// own hiccups: each round takes them this many times, one after the other, and keeps the median
// of their ratios.
constexpr int SmallPairs = 5;

struct CacheSize
{
    int applications;
    int sequences;
    int currents;
    int total() const { return applications + sequences + currents; }
    CacheSize times(int factor) const { return {applications * factor, sequences * factor, currents * factor}; }
};

std::string Local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

QString ProgramFolder()
{
    return QCoreApplication::applicationDirPath();
}

QString BareProgram()
{
    return ProgramFolder() + u"/bare_baselines"_s;
}

QString TemplatePath()
{
    return QFileInfo(QStringLiteral(VELQ_PROGRAM)).path() + u"/system/DataBase/DBVelq.DB"_s;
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
    return output.commit() && QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::WriteOwner);
}

bool MakeCache(const QString& path, const CacheSize& size)
{
    QString diagnostics;
    if (!velqtest::MakeFirebirdDatabase(
            path,
            velqtest::TocCacheSourceSchema()
                + velqtest::GeneratedTocCacheRows(size.applications, size.sequences, size.currents),
            &diagnostics)) {
        std::fprintf(stderr, "cannot make the cache: %s\n", qPrintable(diagnostics));
        return false;
    }
    return true;
}

// A user whose previous version holds Cache and, when Bookmarks > 0, that many small
// bookmark files. The previous version's folder is never changed by a run; each run starts from
// a current version's folder that does not exist.
class User
{
public:
    User(const QString& root, const QString& cache, int bookmarks)
        : m_root(root)
    {
        const QString previous
            = root + u"/AppData/Tallowmere/MerrowSkylarkR"_s + QStringLiteral(VELQ_PREVIOUS_VERSION_TAG);
        m_ready = QDir().mkpath(previous + u"/TocCache"_s) && QDir().mkpath(root + u"/Profile/Documents"_s)
                  && CopyDurably(cache, previous + u"/TocCache/DBVELQ.FDB"_s);
        const QByteArray content(600, 'b');
        for (int i = 0; m_ready && i < bookmarks; ++i) {
            const QString folder = previous + u"/bookmarks/set%1/"_s.arg(i / 100);
            if (i % 100 == 0) {
                m_ready = QDir().mkpath(folder);
            }
            QFile file(folder + u"mark%1.xml"_s.arg(i));
            m_ready = m_ready && file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
        }
    }

    bool Ready() const { return m_ready; }

    std::optional<ChildRun> Migrate() const
    {
        const QString current = m_root + u"/AppData/Tallowmere/MerrowSkylarkR"_s + QStringLiteral(VELQ_VERSION_TAG);
        QDir(current).removeRecursively();
        QFile::remove(current + u".lock"_s);
        const ChildRun run = RunChild({VELQ_PROGRAM, "/silent"}, {"APPDATA=" + Local(m_root + u"/AppData"_s),
                                                                  "USERPROFILE=" + Local(m_root + u"/Profile"_s)});
        if (!run.ok || !QFile::exists(current + u"/TocCache/DBVelq.DB"_s)
            || QFile::exists(current + u"/TocCache/DBVELQ.FDB"_s)) {
            std::fprintf(stderr, "the silent run did not convert the cache\n");
            return std::nullopt;
        }
        return run;
    }

private:
    QString m_root;
    bool m_ready = false;
};

std::optional<ChildRun> Scan(const QString& cache)
{
    ChildRun run = RunChild({Local(BareProgram()), "scan", Local(cache)});
    if (!run.ok) {
        std::fprintf(stderr, "the bare scan failed\n");
        return std::nullopt;
    }
    return run;
}

// The bare insert loop into a fresh copy of the template; its own clock covers open to close.
std::optional<ChildRun> Write(const QString& dump, const QString& work)
{
    const QString target = work + u"/bare-write.DB"_s;
    QFile::remove(target);
    if (!CopyDurably(TemplatePath(), target)) {
        std::fprintf(stderr, "cannot copy the template\n");
        return std::nullopt;
    }
    ChildRun run = RunChild({Local(BareProgram()), "write", Local(dump), Local(target)});
    double wall = 0, cpu = 0;
    if (!run.ok || std::sscanf(run.output.c_str(), "%lf %lf", &wall, &cpu) != 2) {
        std::fprintf(stderr, "the bare write failed\n");
        return std::nullopt;
    }
    run.wallSeconds = wall;
    run.cpuSeconds = cpu;
    return run;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double MiB(std::uint64_t bytes)
{
    return bytes / (1024.0 * 1024.0);
}

// Adds One to Total: the times add up, the peak is the larger one. False when One did not run.
bool Add(ChildRun& Total, const std::optional<ChildRun>& One)
{
    if (!One || !One->ok) {
        return false;
    }
    Total.ok = true;
    Total.wallSeconds += One->wallSeconds;
    Total.cpuSeconds += One->cpuSeconds;
    Total.peakBytes = std::max(Total.peakBytes, One->peakBytes);
    return true;
}

// Each ratio's children run twice a round, there and back; the round keeps the sums.
constexpr int Mirrored = 2;

struct Round
{
    ChildRun scan, write, run; // one after the other, then back
    ChildRun withoutBookmarks, bookmarksRun; // the same, a pair of their own
    ChildRun smallScan, smallRun; // the small pair: the median one
    double smallRatio = 0; // the median ratio of the round's small pairs
    double cpu() const { return run.cpuSeconds / (scan.cpuSeconds + write.cpuSeconds); }
    double wall() const { return run.wallSeconds / std::max(scan.wallSeconds, write.wallSeconds); }
    double bookmarks() const { return bookmarksRun.wallSeconds / withoutBookmarks.wallSeconds; }
    double small() const { return smallRatio; }
};

// The small user's run and the bare scan of its cache, SmallPairs times in turn: the round keeps
// the median ratio and the pair that gave it.
bool MeasureSmall(const User& user, const QString& cache, Round& round)
{
    std::vector<std::pair<ChildRun, ChildRun>> pairs;
    for (int i = 0; i < SmallPairs; ++i) {
        std::optional<ChildRun> scan = Scan(cache);
        std::optional<ChildRun> run = scan ? user.Migrate() : std::nullopt;
        if (!run) {
            return false;
        }
        pairs.emplace_back(*scan, *run);
    }
    const auto ratio = [](const std::pair<ChildRun, ChildRun>& p) { return p.second.wallSeconds / p.first.wallSeconds; };
    std::sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) { return ratio(a) < ratio(b); });
    const auto& middle = pairs[pairs.size() / 2];
    round.smallScan = middle.first;
    round.smallRun = middle.second;
    round.smallRatio = ratio(middle);
    return true;
}

int RunBenchmark(bool quick, int rounds)
{
    const CacheSize full = quick ? CacheSize{2000, 20000, 2000} : CacheSize{20000, 200000, 20000};
    const CacheSize smallSize{30, 240, 30};

    velqtest::UsePrivateFirebirdLockFolder();
    QTemporaryDir work;
    const QString fullCache = work.filePath(u"full.fdb"_s);
    const QString fullDump = work.filePath(u"full.dump"_s);
    const QString smallCache = work.filePath(u"small.fdb"_s);
    if (!work.isValid() || !MakeCache(fullCache, full) || !MakeCache(smallCache, smallSize)
        || !RunChild({Local(BareProgram()), "export", Local(fullCache), Local(fullDump)}).ok) {
        return 1;
    }
    const User user(work.filePath(u"user"_s), fullCache, 0);
    const User bookmarksUser(work.filePath(u"bookmarks-user"_s), fullCache, BookmarkFiles);
    const User smallUser(work.filePath(u"small-user"_s), smallCache, 0);
    if (!user.Ready() || !bookmarksUser.Ready() || !smallUser.Ready()) {
        std::fprintf(stderr, "cannot make the users\n");
        return 1;
    }
    if (qEnvironmentVariableIsSet("VELQ_BENCH_KEEP")) {
        work.setAutoRemove(false);
        std::printf("kept %s\n", qPrintable(work.path()));
        return 0;
    }

    std::printf("%d rows at 1x; seconds (wall / CPU) per child, the mean of its runs there and back; ratios within "
                "the round\n",
                full.total());
    std::printf("%-6s %13s %13s %13s %13s %13s %13s %13s | %6s %6s %6s %6s\n", "round", "bare scan", "bare write",
                "silent run", "again", "+bookmarks", "small scan", "small run", "cpu", "wall", "bkmk", "small");
    std::fflush(stdout);
    std::vector<Round> results;
    for (int r = 1; r <= rounds; ++r) {
        Round round;
        // Each round starts with the next step, so that none always runs first or last.
        const auto inTurn = [r](const std::vector<std::function<bool()>>& steps) {
            for (std::size_t i = 0; i < steps.size(); ++i) {
                if (!steps[(r - 1 + i) % steps.size()]()) {
                    return false;
                }
            }
            return true;
        };
        // The children of one ratio follow each other, there and back.
        const auto thereAndBack = [r](const std::vector<std::function<bool()>>& steps) {
            std::vector<std::size_t> order;
            for (std::size_t i = 0; i < steps.size(); ++i) {
                order.push_back((r - 1 + i) % steps.size());
            }
            order.insert(order.end(), order.rbegin(), order.rend());
            return std::all_of(order.begin(), order.end(), [&](std::size_t i) { return steps[i](); });
        };
        const std::vector<std::function<bool()>> groups = {
            [&] {
                return thereAndBack({
                    [&] { return Add(round.scan, Scan(fullCache)); },
                    [&] { return Add(round.write, Write(fullDump, work.path())); },
                    [&] { return Add(round.run, user.Migrate()); },
                });
            },
            [&] {
                return thereAndBack({
                    [&] { return Add(round.withoutBookmarks, user.Migrate()); },
                    [&] { return Add(round.bookmarksRun, bookmarksUser.Migrate()); },
                });
            },
            [&] { return MeasureSmall(smallUser, smallCache, round); },
        };
        if (!inTurn(groups)) {
            return 1;
        }
        // One child's times: the mean of the mirrored ones.
        const auto both = [](const ChildRun& c, int times = Mirrored) {
            char text[32];
            std::snprintf(text, sizeof text, "%.3f/%.3f", c.wallSeconds / times, c.cpuSeconds / times);
            return std::string(text);
        };
        std::printf("%-6d %13s %13s %13s %13s %13s %13s %13s | %6.2f %6.2f %6.2f %6.2f\n", r, both(round.scan).c_str(),
                    both(round.write).c_str(), both(round.run).c_str(), both(round.withoutBookmarks).c_str(),
                    both(round.bookmarksRun).c_str(), both(round.smallScan, 1).c_str(),
                    both(round.smallRun, 1).c_str(), round.cpu(), round.wall(), round.bookmarks(), round.small());
        std::fflush(stdout);
        results.push_back(round);
    }
    const auto median = [&](double (Round::*figure)() const) {
        std::vector<double> values;
        for (const Round& round : results) {
            values.push_back((round.*figure)());
        }
        return Median(values);
    };
    std::uint64_t peak1x = 0;
    for (const Round& round : results) {
        peak1x = std::max(peak1x, round.run.peakBytes);
    }

    // The 4x cache, made only now so that its file does not crowd the page cache above.
    const CacheSize large = full.times(4);
    const QString largeCache = work.filePath(u"large.fdb"_s);
    const QString largeDump = work.filePath(u"large.dump"_s);
    QFile::remove(fullDump);
    if (!MakeCache(largeCache, large)
        || !RunChild({Local(BareProgram()), "export", Local(largeCache), Local(largeDump)}).ok) {
        return 1;
    }
    const User largeUser(work.filePath(u"large-user"_s), largeCache, 0);
    const std::optional<ChildRun> largeScan = Scan(largeCache);
    const std::optional<ChildRun> largeWrite = Write(largeDump, work.path());
    const std::optional<ChildRun> largeRun = largeUser.Ready() ? largeUser.Migrate() : std::nullopt;
    if (!largeScan || !largeWrite || !largeRun) {
        return 1;
    }

    std::printf("\n");
    std::printf("migration CPU / (scan CPU + write CPU): %.2f   (1x; target at most 1.15)\n", median(&Round::cpu));
    std::printf("whole run / conversion alone, 20k bookmark files: %.2f   (wall; target at most 1.10)\n",
                median(&Round::bookmarks));
    std::printf("small cache run / bare scan of it: %.2f   (%d rows, wall; target at most 1.30)\n",
                median(&Round::small), smallSize.total());
    std::printf("migration wall / max(scan, write), 1x: %.2f\n", median(&Round::wall));
    std::printf("migration wall / max(scan, write), 4x: %.2f   (one round: %.3f s against %.3f s and %.3f s)\n",
                largeRun->wallSeconds / std::max(largeScan->wallSeconds, largeWrite->wallSeconds),
                largeRun->wallSeconds, largeScan->wallSeconds, largeWrite->wallSeconds);
    std::printf("migration CPU / (scan CPU + write CPU), 4x: %.2f\n",
                largeRun->cpuSeconds / (largeScan->cpuSeconds + largeWrite->cpuSeconds));
    std::printf("peak memory of the silent run: %.1f MiB at 1x (%d rows), %.1f MiB at 4x (%d rows)\n", MiB(peak1x),
                full.total(), MiB(largeRun->peakBytes), large.total());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    const bool quick = arguments.contains(u"--quick"_s);
    int rounds = quick ? 3 : DefaultRounds;
    if (const qsizetype at = arguments.indexOf(u"--rounds"_s); at >= 0 && at + 1 < arguments.size()) {
        rounds = std::max(1, arguments[at + 1].toInt());
    }
    return RunBenchmark(quick, rounds);
}
