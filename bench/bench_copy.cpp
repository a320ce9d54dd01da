// The folder tree copy against `cp -a`, by the copy worker started as the migration starts it.
// Three trees, each timed on its own: 20,000 small files in nested folders, 100,000 such files,
// and three 50 MB files. Each round copies each tree with cp and with the worker, in alternating
// order; each copy is a child process, measured in CPU time (with wait4, which a loaded machine
// does not inflate) and in wall time. The figures are medians of per-round ratios. Last, the
// worker's start alone: the worker copying an empty folder, against the same worker code in this
// program.
// Usage: bench_copy [rounds]

#include "CheckFunc.h"
#include "ChildRun.h"
#include "platform/Environment.h"
#include "platform/HelperProcess.h"
#include "platform/Processes.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

constexpr int Branches = 10;
constexpr int FilesPerFolder = 10;
constexpr int LargeFiles = 3;
constexpr qsizetype LargeSize = 50 * 1024 * 1024;
constexpr double Target = 1.2;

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
bool GenerateSmallFiles(const QString& root, Tree& tree, int TopFolders)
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
    tree.folders += TopFolders * (1 + Branches * (1 + Branches));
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

std::string Local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// The worker as the migration starts it, copying Source into Dest.
std::vector<std::string> WorkerCommand(const QString& program, const QString& source, const QString& dest)
{
    return {Local(program), Local(CopyWorkerSwitch), Local(source), Local(dest)};
}

// The worker program beside the main program.
QString WorkerProgram()
{
    return QFileInfo(QStringLiteral(VELQ_PROGRAM)).path() + u"/"_s + CopyWorkerProgram;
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
    std::vector<ChildRun> cp;
    std::vector<ChildRun> worker;
    double cpuRatio() const
    {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < cp.size(); ++i) {
            ratios.push_back(worker[i].cpuSeconds / cp[i].cpuSeconds);
        }
        return Median(ratios);
    }
    double wallRatio() const
    {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < cp.size(); ++i) {
            ratios.push_back(worker[i].wallSeconds / cp[i].wallSeconds);
        }
        return Median(ratios);
    }
};

} // namespace

int main(int argc, char** argv)
{
    // This program started again is the same worker with Qt Core loaded; the start figure compares
    // it with the worker program, which links no Qt.
    if (const std::optional<int> workerStatus = RunCopyWorkerIfRequested(platform::HelperArguments(argc, argv))) {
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
    TreeTimes trees[] = {{u"20k files"_s, work.filePath(u"small"_s), {}, {}, {}},
                         {u"100k files"_s, work.filePath(u"many"_s), {}, {}, {}},
                         {u"large files"_s, work.filePath(u"large"_s), {}, {}, {}}};
    if (!GenerateSmallFiles(trees[0].source, trees[0].tree, 20) || !GenerateSmallFiles(trees[1].source, trees[1].tree, 100)
        || !GenerateLargeFiles(trees[2].source, trees[2].tree)) {
        std::fprintf(stderr, "bench_copy: could not generate the trees\n");
        return 1;
    }
    for (const TreeTimes& t : trees) {
        std::printf("%s: %d files in %d folders, %.1f MB\n", qPrintable(t.name), t.tree.files, t.tree.folders,
                    static_cast<double>(t.tree.bytes) / (1 << 20));
    }
    std::printf("%-6s %-12s %18s %18s\n", "round", "tree", "cp -a wall/CPU [s]", "worker wall/CPU [s]");

    const QString dest = work.filePath(u"dest"_s);
    // Each copy starts with nothing left to write back from the one before; the order
    // alternates so that neither side always goes first.
    const auto measure = [&](const std::vector<std::string>& command, const Tree& tree, std::vector<ChildRun>& runs) {
        RunChild({Local(sync)});
        const ChildRun run = RunChild(command);
        const int copied = CountFiles(dest);
        QDir(dest).removeRecursively();
        if (!run.ok || copied != tree.files) {
            std::fprintf(stderr, "bench_copy: a copy failed (%d of %d files)\n", copied, tree.files);
            return false;
        }
        runs.push_back(run);
        return true;
    };
    for (int round = 1; round <= rounds; ++round) {
        for (TreeTimes& t : trees) {
            const auto byCp = [&] { return measure({Local(cp), "-a", Local(t.source), Local(dest)}, t.tree, t.cp); };
            const auto byWorker = [&] { return measure(WorkerCommand(WorkerProgram(), t.source, dest), t.tree, t.worker); };
            if (!(round % 2 == 1 ? byCp() && byWorker() : byWorker() && byCp())) {
                return 1;
            }
            std::printf("%-6d %-12s %8.3f/%-9.3f %8.3f/%-9.3f\n", round, qPrintable(t.name), t.cp.back().wallSeconds,
                        t.cp.back().cpuSeconds, t.worker.back().wallSeconds, t.worker.back().cpuSeconds);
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
        for (const auto& start : {std::pair{WorkerProgram(), &realStarts}, std::pair{bare, &bareStarts}}) {
            const ChildRun run = RunChild(WorkerCommand(start.first, empty, dest));
            QDir(dest).removeRecursively();
            if (!run.ok) {
                std::fprintf(stderr, "bench_copy: an empty copy failed\n");
                return 1;
            }
            start.second->push_back(run.wallSeconds * 1000);
        }
    }

    std::printf("\n");
    std::printf("copy CPU / cp -a CPU, 20k small files: %.2f   (target at most %.1f; wall %.2f)\n",
                trees[0].cpuRatio(), Target, trees[0].wallRatio());
    std::printf("copy CPU / cp -a CPU, 100k files: %.2f   (target at most %.1f; wall %.2f)\n", trees[1].cpuRatio(),
                Target, trees[1].wallRatio());
    std::printf("copy CPU / cp -a CPU, three 50 MB files: %.2f   (wall %.2f)\n", trees[2].cpuRatio(),
                trees[2].wallRatio());
    const double realStart = Median(realStarts);
    const double bareStart = Median(bareStarts);
    std::printf("worker start (empty folder, median of %d): the worker %.1f ms, the same code in this benchmark "
                "(Qt Core only) %.1f ms\n",
                Starts, realStart, bareStart);
    return 0;
}
