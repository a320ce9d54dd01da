// The folder tree copy against `cp -r`, by the real program started as the copy worker
// (`VelqMigrate --copy-tree SOURCE DEST`), as the migration starts it. Two trees, each timed on
// its own: about 20,000 small files in nested folders, and three 50 MB files. Each round copies
// each tree with cp and with the worker, in alternating order; the figures are medians. Last,
// the worker's start alone: the real program copying an empty folder, against the same worker
// code in this program, which loads no window library.
// Usage: bench_copy [rounds]

#include "CheckFunc.h"
#include "platform/Environment.h"
#include "platform/Processes.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

constexpr int TopFolders = 20;
constexpr int Branches = 10;
constexpr int FilesPerFolder = 10;
constexpr int LargeFiles = 3;
constexpr qsizetype LargeSize = 50 * 1024 * 1024;
constexpr double Target = 1.3;

struct Tree
{
    int files = 0;
    int folders = 0;
    qint64 bytes = 0;
};

bool WriteBytes(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

quint32 seed = 12345;
quint32 Next()
{
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

// top/branch/leaf folders, each leaf with small files of 100 B to 8 KB.
bool GenerateSmallFiles(const QString& root, Tree& tree)
{
    const auto next = Next;
    const QByteArray filler(8192, 'v');
    for (int top = 0; top < TopFolders; ++top) {
        for (int branch = 0; branch < Branches; ++branch) {
            for (int leaf = 0; leaf < Branches; ++leaf) {
                const QString folder = u"%1/top%2/branch%3/leaf%4/"_s.arg(root).arg(top).arg(branch).arg(leaf);
                if (!QDir().mkpath(folder)) {
                    return false;
                }
                for (int i = 0; i < FilesPerFolder; ++i) {
                    const QByteArray content = filler.left(100 + next() % 8092);
                    if (!WriteBytes(folder + u"file%1.dat"_s.arg(i), content)) {
                        return false;
                    }
                    ++tree.files;
                    tree.bytes += content.size();
                }
            }
        }
    }
    tree.folders = TopFolders * (1 + Branches * (1 + Branches));
    return true;
}

bool GenerateLargeFiles(const QString& root, Tree& tree)
{
    const auto next = Next;
    if (!QDir().mkpath(root)) {
        return false;
    }
    QByteArray large(LargeSize, Qt::Uninitialized);
    for (int i = 0; i < LargeFiles; ++i) {
        char* bytes = large.data();
        for (qsizetype j = 0; j < large.size(); ++j) {
            bytes[j] = static_cast<char>(next());
        }
        if (!WriteBytes(u"%1/large%2.bin"_s.arg(root).arg(i), large)) {
            return false;
        }
        ++tree.files;
        tree.bytes += large.size();
    }
    return true;
}

int CountFiles(const QString& root)
{
    int files = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++files;
    }
    return files;
}

bool RunTool(const QString& program, const QStringList& arguments)
{
    return platform::ChildProcess::Start(program, arguments).WaitForExit() == 0;
}

// Milliseconds that one copy into a fresh destination takes, process start included; -1 when
// the copy failed.
double TimeCopy(const std::function<bool()>& copy)
{
    QElapsedTimer timer;
    timer.start();
    const bool copied = copy();
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    return copied ? ms : -1;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct TreeTimes
{
    QString name;
    QString source;
    Tree tree;
    std::vector<double> cp;
    std::vector<double> worker;
};

} // namespace

int main(int argc, char** argv)
{
    // This program started again is the same worker without the window libraries; the start
    // figure compares it with the real program.
    if (const std::optional<int> workerStatus = RunCopyWorkerIfRequested(platform::CommandLineArguments())) {
        return *workerStatus;
    }

    const int rounds = argc >= 2 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 3;
    const QString program = QStringLiteral(VELQ_PROGRAM);
    const QString cp = QStandardPaths::findExecutable(u"cp"_s);
    const QString sync = QStandardPaths::findExecutable(u"sync"_s);
    if (cp.isEmpty() || sync.isEmpty()) {
        std::fprintf(stderr, "bench_copy: cp and sync must be on the PATH\n");
        return 1;
    }
    QTemporaryDir work;
    if (!work.isValid()) {
        std::fprintf(stderr, "bench_copy: no temporary folder: %s\n", qPrintable(work.errorString()));
        return 1;
    }
    std::printf("generating the trees in %s ...\n", qPrintable(work.path()));
    std::fflush(stdout);
    TreeTimes trees[] = {{u"small files"_s, work.filePath(u"small"_s), {}, {}, {}},
                         {u"large files"_s, work.filePath(u"large"_s), {}, {}, {}}};
    if (!GenerateSmallFiles(trees[0].source, trees[0].tree) || !GenerateLargeFiles(trees[1].source, trees[1].tree)) {
        std::fprintf(stderr, "bench_copy: could not generate the trees\n");
        return 1;
    }
    for (const TreeTimes& t : trees) {
        std::printf("%s: %d files in %d folders, %.1f MB\n", qPrintable(t.name), t.tree.files, t.tree.folders,
                    static_cast<double>(t.tree.bytes) / (1 << 20));
    }
    std::printf("%-6s %-12s %12s %12s\n", "round", "tree", "cp -r [ms]", "worker [ms]");

    const QString dest = work.filePath(u"dest"_s);
    // Each copy starts with nothing left to write back from the one before; the order
    // alternates so that neither side always goes first.
    const auto measure
        = [&](const QString& tool, const QStringList& arguments, const Tree& tree, std::vector<double>& times) {
              RunTool(sync, {});
              const double ms = TimeCopy([&] { return RunTool(tool, arguments); });
              const int copied = CountFiles(dest);
              QDir(dest).removeRecursively();
              if (ms < 0 || copied != tree.files) {
                  std::fprintf(stderr, "bench_copy: a copy failed (%d of %d files)\n", copied, tree.files);
                  return false;
              }
              times.push_back(ms);
              return true;
          };
    for (int round = 1; round <= rounds; ++round) {
        for (TreeTimes& t : trees) {
            const auto byCp = [&] { return measure(cp, {u"-r"_s, t.source, dest}, t.tree, t.cp); };
            const auto byWorker = [&] {
                return measure(program, {CopyWorkerSwitch, t.source, dest}, t.tree, t.worker);
            };
            if (!(round % 2 == 1 ? byCp() && byWorker() : byWorker() && byCp())) {
                return 1;
            }
            std::printf("%-6d %-12s %12.1f %12.1f\n", round, qPrintable(t.name), t.cp.back(), t.worker.back());
            std::fflush(stdout);
        }
    }

    // The start alone: an empty folder copied, many times, by either program, alternating.
    const QString empty = work.filePath(u"empty"_s);
    QDir().mkpath(empty);
    constexpr int Starts = 21;
    std::vector<double> realStarts;
    std::vector<double> bareStarts;
    const QString bare = platform::ProgramFilePath();
    for (int i = 0; i < Starts; ++i) {
        for (const auto& start : {std::pair{program, &realStarts}, std::pair{bare, &bareStarts}}) {
            const QString& tool = start.first;
            std::vector<double>* times = start.second;
            const double ms = TimeCopy([&] { return RunTool(tool, {CopyWorkerSwitch, empty, dest}); });
            QDir(dest).removeRecursively();
            if (ms < 0) {
                std::fprintf(stderr, "bench_copy: an empty copy failed\n");
                return 1;
            }
            times->push_back(ms);
        }
    }

    std::printf("\n");
    for (const TreeTimes& t : trees) {
        const double cpMedian = Median(t.cp);
        const double workerMedian = Median(t.worker);
        const double ratio = workerMedian / cpMedian;
        std::printf("%-12s median cp -r %9.1f ms, worker %9.1f ms, worker / cp -r: %.2f (target at most %.1f)%s\n",
                    qPrintable(t.name), cpMedian, workerMedian, ratio, Target, ratio <= Target ? "" : "  ABOVE TARGET");
    }
    const double realStart = Median(realStarts);
    const double bareStart = Median(bareStarts);
    std::printf("worker start (empty folder, median of %d): the program %.1f ms, the same worker without the window "
                "libraries %.1f ms; the window libraries cost %.1f ms (%.0f%% of the start)\n",
                Starts, realStart, bareStart, realStart - bareStart, 100 * (realStart - bareStart) / realStart);
    return 0;
}
