// The folder tree copy against `cp -r`: a generated tree of about 20,000 small files in nested
// folders and a few 50 MB files, copied by the copy worker and by cp, side by side in one run.
// Prints both times and their ratio. Usage: bench_copy [rounds]

#include "CheckFunc.h"
#include "platform/Platform.h"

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

// top/branch/leaf folders, each leaf with small files of 100 B to 8 KB.
bool Generate(const QString& root, Tree& tree)
{
    quint32 seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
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

} // namespace

int main(int argc, char** argv)
{
    // The copy worker is this program started again.
    if (const std::optional<int> workerStatus = RunCopyWorkerIfRequested(platform::CommandLineArguments())) {
        return *workerStatus;
    }

    const int rounds = argc >= 2 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 3;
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
    const QString source = work.filePath(u"source"_s);
    Tree tree;
    std::printf("generating the tree in %s ...\n", qPrintable(work.path()));
    std::fflush(stdout);
    if (!Generate(source, tree)) {
        std::fprintf(stderr, "bench_copy: could not generate the tree\n");
        return 1;
    }
    std::printf("tree: %d files (%d of %lld MB) in %d folders, %.1f MB in all\n", tree.files, LargeFiles,
                static_cast<long long>(LargeSize >> 20), tree.folders, static_cast<double>(tree.bytes) / (1 << 20));
    std::printf("%-6s %12s %12s\n", "round", "cp -r [ms]", "worker [ms]");

    std::vector<double> cpTimes;
    std::vector<double> workerTimes;
    const QString dest = work.filePath(u"dest"_s);
    const auto byCp = [&] { return RunTool(cp, {u"-r"_s, source, dest}); };
    const auto byWorker = [&] { return StartCopyFolderTree(source, dest).WaitForFinished(); };
    // Each copy starts with nothing left to write back from the one before; the order
    // alternates so that neither side always goes first.
    const auto measure = [&](const std::function<bool()>& copy, std::vector<double>& times) {
        RunTool(sync, {});
        const double ms = TimeCopy(copy);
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
        const bool cpFirst = round % 2 == 1;
        if (!(cpFirst ? measure(byCp, cpTimes) && measure(byWorker, workerTimes)
                      : measure(byWorker, workerTimes) && measure(byCp, cpTimes))) {
            return 1;
        }
        std::printf("%-6d %12.1f %12.1f\n", round, cpTimes.back(), workerTimes.back());
        std::fflush(stdout);
    }

    const double cpMedian = Median(cpTimes);
    const double workerMedian = Median(workerTimes);
    const double ratio = workerMedian / cpMedian;
    std::printf("%-6s %12.1f %12.1f\n", "median", cpMedian, workerMedian);
    std::printf("ratio worker / cp -r: %.2f (target at most %.1f)%s\n", ratio, Target,
                ratio <= Target ? "" : "  ABOVE TARGET");
    return 0;
}
