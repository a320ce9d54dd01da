#include "TocCachePipeline.h"

#include "FirebirdReader.h"
#include "SqliteWriter.h"
#include "TocCacheTables.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Enough rows per hand-over that waking the other thread costs little against the rows, and
// few enough buffers in flight that memory does not grow with the cache.
constexpr int RowsPerBatch = 1024;
constexpr std::size_t Batches = 4;
constexpr std::size_t MostColumns = 7;

struct Batch
{
    std::size_t table = 0;
    int rows = 0;
    // Row after row, each with the table's insert columns in order. The values keep their
    // buffers from one use of the batch to the next.
    std::vector<FirebirdValue> values = std::vector<FirebirdValue>(RowsPerBatch * MostColumns);
};

// A fixed queue of batch pointers; never allocates.
class BatchQueue
{
public:
    bool Empty() const { return m_count == 0; }
    void Push(Batch* batch)
    {
        m_slots[(m_first + m_count) % m_slots.size()] = batch;
        ++m_count;
    }
    Batch* Pop()
    {
        Batch* batch = m_slots[m_first];
        m_first = (m_first + 1) % m_slots.size();
        --m_count;
        return batch;
    }

private:
    std::array<Batch*, Batches> m_slots{};
    std::size_t m_first = 0;
    std::size_t m_count = 0;
};

// The batches and who holds them. The reader takes empty batches and passes them on full; the
// writer takes full ones and gives them back. Either side can end the exchange: the reader when
// it is done or has failed, the writer when it gives up.
class HandOver
{
public:
    HandOver()
    {
        for (Batch& batch : m_batches) {
            m_empty.Push(&batch);
        }
    }

    // Reader: an empty batch, or nullptr once the writer has given up.
    Batch* TakeEmpty()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_stopped || !m_empty.Empty(); });
        return m_stopped ? nullptr : m_empty.Pop();
    }

    // Reader: false once the writer has given up.
    bool PassFull(Batch* batch)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped) {
                return false;
            }
            m_full.Push(batch);
        }
        m_changed.notify_all();
        return true;
    }

    // Reader: the last word, with the failure that ended it, if any.
    void Finish(std::exception_ptr error)
    {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
            m_error = std::move(error);
        }
        m_changed.notify_all();
    }

    // Writer: the next full batch; nullptr after the last one. The reader's failure is raised
    // once the rows it read before it have been handed over.
    Batch* TakeFull()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_finished || !m_full.Empty(); });
        if (!m_full.Empty()) {
            return m_full.Pop();
        }
        if (m_error) {
            std::rethrow_exception(m_error);
        }
        return nullptr;
    }

    void ReturnEmpty(Batch* batch)
    {
        {
            std::lock_guard lock(m_mutex);
            m_empty.Push(batch);
        }
        m_changed.notify_all();
    }

    // Writer: no more batches are wanted; the reader stops at its next row.
    void Stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            m_stopRequested.store(true, std::memory_order_relaxed);
        }
        m_changed.notify_all();
    }

    // Reader: cheap enough to ask after every row.
    bool StopRequested() const { return m_stopRequested.load(std::memory_order_relaxed); }

private:
    std::array<Batch, Batches> m_batches;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    BatchQueue m_empty;
    BatchQueue m_full;
    bool m_stopped = false;
    std::atomic<bool> m_stopRequested = false;
    bool m_finished = false;
    std::exception_ptr m_error;
};

// Reads the three tables in order into batches; runs on the reading thread. The query is made
// and released on that thread. A table without rows sends nothing, so its insert is never
// prepared and the target need not have it.
void ReadTables(FirebirdConnection& Source, HandOver& Exchange)
{
    FirebirdQuery query(Source);
    Batch* batch = nullptr;
    for (std::size_t t = 0; t < TocCacheTables.size(); ++t) {
        const TocCacheTable& table = TocCacheTables[t];
        query.Open(table.Select);
        std::array<int, MostColumns> fields{};
        const std::size_t columns = table.Columns.size();
        for (std::size_t i = 0; i < columns; ++i) {
            fields[i] = query.FieldIndex(table.Columns[i]);
        }
        while (!Exchange.StopRequested() && query.Next()) {
            if (batch == nullptr) {
                if ((batch = Exchange.TakeEmpty()) == nullptr) {
                    return;
                }
                batch->table = t;
                batch->rows = 0;
            }
            query.ReadRow(fields.data(), columns, &batch->values[static_cast<std::size_t>(batch->rows) * columns]);
            if (++batch->rows == RowsPerBatch) {
                if (!Exchange.PassFull(std::exchange(batch, nullptr))) {
                    return;
                }
            }
        }
        if (batch != nullptr && !Exchange.PassFull(std::exchange(batch, nullptr))) {
            return;
        }
    }
}

// The reading thread. Whichever way the copy ends, the thread is told to stop and is waited
// for before anything it uses goes.
class ReaderThread
{
public:
    ReaderThread(FirebirdConnection& Source, HandOver& Exchange)
        : m_exchange(Exchange)
    {
        try {
            m_thread = std::thread([&Source, &Exchange] {
                try {
                    ReadTables(Source, Exchange);
                    Exchange.Finish(nullptr);
                } catch (...) {
                    Exchange.Finish(std::current_exception());
                }
            });
        } catch (const std::system_error&) {
            throw MigrationError("The cache could not be read: no thread could be started", StepResult::Incomplete,
                                 "thread");
        }
    }
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;
    ~ReaderThread()
    {
        m_exchange.Stop();
        m_thread.join();
    }

private:
    HandOver& m_exchange;
    std::thread m_thread;
};

} // namespace

void CopyTocCacheTables(FirebirdConnection& Source, SqliteConnection& Target,
                        const std::function<void(std::int64_t)>& Rows)
{
    HandOver exchange;
    ReaderThread reader(Source, exchange);

    // Bound text lives in the batch or in texts until the row has been stepped and reset.
    std::array<TocCacheValueText, MostColumns> texts;
    std::array<int, MostColumns> parameters{};
    std::optional<SqliteStatement> insert;
    std::optional<std::size_t> table;
    std::int64_t inserted = 0;
    while (Batch* batch = exchange.TakeFull()) {
        const TocCacheTable& current = TocCacheTables[batch->table];
        const std::size_t columns = current.Columns.size();
        // Prepared when the table's first row arrives: an empty table needs nothing of the target.
        if (table != batch->table) {
            insert.reset();
            insert.emplace(Target, current.Insert);
            for (std::size_t i = 0; i < columns; ++i) {
                parameters[i] = insert->ParameterIndex((':' + current.Columns[i]).c_str());
            }
            table = batch->table;
        }
        for (int row = 0; row < batch->rows; ++row) {
            const FirebirdValue* values = &batch->values[static_cast<std::size_t>(row) * columns];
            for (std::size_t i = 0; i < columns; ++i) {
                BindTocCacheValue(*insert, parameters[i], values[i], texts[i]);
            }
            insert->Step();
            insert->Reset();
        }
        inserted += batch->rows;
        exchange.ReturnEmpty(batch);
        if (Rows) {
            Rows(inserted);
        }
    }
}

std::int64_t CountTocCacheRows(FirebirdConnection& Source)
{
    try {
        FirebirdQuery query(Source);
        std::int64_t rows = 0;
        for (const TocCacheTable& table : TocCacheTables) {
            query.Open(table.Count);
            const int field = 0;
            FirebirdValue count;
            if (!query.Next()) {
                return -1;
            }
            query.ReadRow(&field, 1, &count);
            rows += count.integer;
        }
        return rows;
    } catch (const MigrationError&) {
        // The copy that follows meets the same failure, and says what it is.
        return -1;
    }
}
