// The baselines of the conversion benchmark, sharing no code with the program: a bare fetch loop
// through the Firebird client's own interfaces, and a bare sqlite3 loop of prepared inserts in one
// transaction. No Qt, nothing of src/.
//   bare_baselines scan FILE           fetches every row of the three selects; prints the row count
//   bare_baselines export FILE DUMP    the same rows, as the insert takes them, into DUMP
//   bare_baselines write DUMP TARGET   inserts DUMP's rows into the existing TARGET in one transaction;
//                                  prints the wall and CPU seconds of open to close (reading DUMP
//                                  is not counted)

#include <firebird/Interface.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

using namespace Firebird;

namespace {

// The program's own selects, written out again.
const char* const Selects[] = {
    "SELECT APPLICATION_PATH, LAST_MODIFIED FROM APPLICATION",
    "SELECT ID, PID, SEQUENCE_NUMBER,INDEX_LAST_MODIFIED,REGION_LAST_MODIFIED,LAST_MODIFIED,INDEX_FILE_PATH,"
    "REGION_FILE_PATH FROM \"SEQUENCE\"",
    "SELECT PID, SEQUENCE_NUMBER,INDEX_LAST_MODIFIED,REGION_LAST_MODIFIED,LAST_MODIFIED,INDEX_FILE_PATH,"
    "REGION_FILE_PATH FROM SEQUENCE_CURRENT",
};
// The columns each insert takes, and the inserts.
const char* const ExportSelects[] = {
    "SELECT APPLICATION_PATH, LAST_MODIFIED FROM APPLICATION",
    "SELECT PID, SEQUENCE_NUMBER,INDEX_LAST_MODIFIED,REGION_LAST_MODIFIED,LAST_MODIFIED,INDEX_FILE_PATH,"
    "REGION_FILE_PATH FROM \"SEQUENCE\"",
    Selects[2],
};
// The order must match ExportSelects, because the dump holds no table names: Write pairs its first
// section with the first insert and so on, and binds the columns by position. SEQUENCE goes
// without its ID, which is neither exported nor inserted.
const char* const Inserts[] = {
    "INSERT INTO APPLICATION (APPLICATION_PATH, LAST_MODIFIED) VALUES (?, ?)",
    "INSERT INTO \"SEQUENCE\" (PID, SEQUENCE_NUMBER, INDEX_LAST_MODIFIED, REGION_LAST_MODIFIED, LAST_MODIFIED, "
    "INDEX_FILE_PATH, REGION_FILE_PATH) VALUES (?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO SEQUENCE_CURRENT (PID, SEQUENCE_NUMBER, INDEX_LAST_MODIFIED, REGION_LAST_MODIFIED, "
    "LAST_MODIFIED, INDEX_FILE_PATH, REGION_FILE_PATH) VALUES (?, ?, ?, ?, ?, ?, ?)",
};

// The byte before each value in a dump. Nothing follows Null, eight bytes follow Integer, and a
// four-byte length with that many bytes follows Text. Write takes every tag but Null and Integer
// for Text, so a new tag needs a branch in both Scan and Write.
enum Tag : unsigned char { Null, Integer, Text };

// One reading means little by itself; Write subtracts two readings of the same clock.
double Seconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Appends the bytes as they lie in memory, so a dump has the byte order of the machine that made
// it and Write must run on one that shares it.
void Put(std::string& out, const void* data, std::size_t size)
{
    out.append(static_cast<const char*>(data), size);
}

// Fetches every row of each select; with Dump, also writes the rows out as the inserts take them.
int Scan(const char* file, std::string* dump)
{
    IMaster* master = fb_get_master_interface();
    // This wrapper turns a failed call into an FbException, which is why the calls below check
    // nothing themselves.
    ThrowStatusWrapper status(master->getStatus());
    try {
        IUtil* util = master->getUtilInterface();
        IXpbBuilder* dpb = util->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
        dpb->insertString(&status, isc_dpb_user_name, "sysdba");
        dpb->insertString(&status, isc_dpb_password, "plumquill");
        dpb->insertString(&status, isc_dpb_lc_ctype, "UTF8");
        IProvider* provider = master->getDispatcher();
        IAttachment* attachment
            = provider->attachDatabase(&status, file, dpb->getBufferLength(&status), dpb->getBuffer(&status));
        // An empty parameter block asks for the default kind of transaction. Nothing is written
        // under it, so it ends in a rollback.
        ITransaction* transaction = attachment->startTransaction(&status, 0, nullptr);
        std::uint64_t rows = 0;
        std::uint64_t checksum = 0;
        for (int t = 0; t < 3; ++t) {
            IStatement* statement = attachment->prepare(&status, transaction, 0, dump ? ExportSelects[t] : Selects[t],
                                                        SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
            IMessageMetadata* metadata = statement->getOutputMetadata(&status);
            const unsigned count = metadata->getCount(&status);
            // Rounds up to whole 8-byte words, which also aligns the message for the casts below:
            // 20 bytes give 27 / 8 = 3 words, or 24 bytes.
            std::vector<std::uint64_t> buffer((metadata->getMessageLength(&status) + 7) / 8);
            auto* message = reinterpret_cast<unsigned char*>(buffer.data());
            // Passing the same metadata makes the rows arrive in the layout that the offsets below
            // are read from.
            IResultSet* cursor = statement->openCursor(&status, transaction, nullptr, nullptr, metadata, 0);
            // The row count stands before the rows in the dump but is known only after the last
            // fetch, so the rows gather here first.
            std::string tableRows;
            std::uint64_t tableCount = 0;
            // Each fetch overwrites the same message, so values have to be copied out before the
            // next one.
            while (cursor->fetchNext(&status, message) == IStatus::RESULT_OK) {
                ++rows;
                ++tableCount;
                checksum += message[0];
                // A plain scan stops here for each row, so its time holds the fetching but no
                // decoding.
                if (dump == nullptr) {
                    continue;
                }
                for (unsigned i = 0; i < count; ++i) {
                    const unsigned char* data = message + metadata->getOffset(&status, i);
                    // A column's null flag is a short of its own, apart from the data; when it is
                    // not zero, the data bytes mean nothing.
                    if (*reinterpret_cast<const short*>(message + metadata->getNullOffset(&status, i)) != 0) {
                        tableRows += static_cast<char>(Null);
                        continue;
                    }
                    // The lowest bit of the type only says that the column may be null; clearing
                    // it lets one case serve both forms.
                    switch (metadata->getType(&status, i) & ~1u) {
                    case SQL_LONG: {
                        // Widened to 64 bits, so that the dump has a single integer form.
                        std::int64_t value = *reinterpret_cast<const std::int32_t*>(data);
                        tableRows += static_cast<char>(Integer);
                        Put(tableRows, &value, sizeof value);
                        break;
                    }
                    case SQL_VARYING: {
                        // The data is a two-byte length, then the characters with no terminator.
                        // "abc" becomes eight bytes in the dump: the tag, four of length and three
                        // of text.
                        const std::uint32_t length = *reinterpret_cast<const std::uint16_t*>(data);
                        tableRows += static_cast<char>(Text);
                        Put(tableRows, &length, sizeof length);
                        Put(tableRows, data + 2, length);
                        break;
                    }
                    case SQL_TIMESTAMP: {
                        const auto* stamp = reinterpret_cast<const ISC_TIMESTAMP*>(data);
                        unsigned year, month, day, hours, minutes, seconds, fractions;
                        util->decodeDate(stamp->timestamp_date, &year, &month, &day);
                        util->decodeTime(stamp->timestamp_time, &hours, &minutes, &seconds, &fractions);
                        char text[32];
                        // Fractions count ten-thousandths of a second, so dividing by 10 leaves
                        // milliseconds: 1234 becomes 123 and prints as .123. With a four-digit
                        // year the text is 23 characters, well within the buffer.
                        const std::uint32_t length
                            = static_cast<std::uint32_t>(std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u",
                                                                       year, month, day, hours, minutes, seconds,
                                                                       fractions / 10));
                        tableRows += static_cast<char>(Text);
                        Put(tableRows, &length, sizeof length);
                        Put(tableRows, text, length);
                        break;
                    }
                    default:
                        std::fprintf(stderr, "a column type the baseline does not know\n");
                        return 1;
                    }
                }
            }
            if (dump != nullptr) {
                // A fixed-width copy, since Write reads back exactly four bytes here and eight for
                // the row count.
                const std::uint32_t columns = count;
                Put(*dump, &columns, sizeof columns);
                Put(*dump, &tableCount, sizeof tableCount);
                dump->append(tableRows);
            }
            // On success, closing the cursor, freeing the statement, ending the transaction and
            // detaching also release those interfaces, so only the others need a release or
            // dispose.
            cursor->close(&status);
            metadata->release();
            statement->free(&status);
        }
        transaction->rollback(&status);
        attachment->detach(&status);
        provider->release();
        dpb->dispose();
        std::printf("%llu %llu\n", static_cast<unsigned long long>(rows), static_cast<unsigned long long>(checksum));
    } catch (const FbException& error) {
        char text[1024];
        master->getUtilInterface()->formatStatus(text, sizeof text, error.getStatus());
        std::fprintf(stderr, "%s\n", text);
        return 1;
    }
    return 0;
}

// Keeps the whole dump in memory and opens the file only after the scan has succeeded, so a failed
// scan leaves an earlier dump as it was.
int Export(const char* file, const char* dumpPath)
{
    std::string dump;
    if (Scan(file, &dump) != 0) {
        return 1;
    }
    FILE* out = std::fopen(dumpPath, "wb");
    // The close is checked too, because buffered bytes may reach the disk only then and fail
    // there.
    if (out == nullptr || std::fwrite(dump.data(), 1, dump.size(), out) != dump.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "cannot write %s\n", dumpPath);
        return 1;
    }
    return 0;
}

// Replays a dump made by Export: three sections in the order of Inserts, each walked by one
// pointer that moves past every field as it is read. The dump's own counts drive the loops, so the
// reads here must mirror the writes in Scan field by field.
int Write(const char* dumpPath, const char* target)
{
    std::string dump;
    FILE* in = std::fopen(dumpPath, "rb");
    if (in == nullptr) {
        return 1;
    }
    char chunk[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        dump.append(chunk, got);
    }
    std::fclose(in);

    // Both clocks start once the dump is in memory and before the database is opened.
    const double wall = Seconds(CLOCK_MONOTONIC);
    const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    sqlite3* database = nullptr;
    // Without the create flag, a missing target is an error and not a new empty database. BEGIN
    // IMMEDIATE takes the write lock now, before the first insert.
    if (sqlite3_open_v2(target, &database, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK
        || sqlite3_exec(database, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", sqlite3_errmsg(database));
        return 1;
    }
    const char* at = dump.data();
    for (const char* sql : Inserts) {
        std::uint32_t columns = 0;
        std::uint64_t rows = 0;
        // Copied out with memcpy because fields follow each other without padding, so the pointer
        // may not be aligned for the type.
        std::memcpy(&columns, at, sizeof columns);
        at += sizeof columns;
        std::memcpy(&rows, at, sizeof rows);
        at += sizeof rows;
        sqlite3_stmt* insert = nullptr;
        if (sqlite3_prepare_v2(database, sql, -1, &insert, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "%s\n", sqlite3_errmsg(database));
            return 1;
        }
        for (std::uint64_t row = 0; row < rows; ++row) {
            for (int i = 1; i <= static_cast<int>(columns); ++i) {
                const unsigned char tag = static_cast<unsigned char>(*at++);
                if (tag == Null) {
                    sqlite3_bind_null(insert, i);
                } else if (tag == Integer) {
                    std::int64_t value = 0;
                    std::memcpy(&value, at, sizeof value);
                    at += sizeof value;
                    sqlite3_bind_int64(insert, i, value);
                } else {
                    std::uint32_t length = 0;
                    std::memcpy(&length, at, sizeof length);
                    at += sizeof length;
                    // SQLITE_STATIC makes SQLite use the bytes in place, without a copy. They
                    // belong to dump, which must stay unchanged while the statement uses them. The
                    // length is passed because no terminator follows the text.
                    sqlite3_bind_text(insert, i, at, static_cast<int>(length), SQLITE_STATIC);
                    at += length;
                }
            }
            if (sqlite3_step(insert) != SQLITE_DONE) {
                std::fprintf(stderr, "%s\n", sqlite3_errmsg(database));
                return 1;
            }
            // A statement must be reset before it can be bound again. The old bindings survive
            // that, but the next row overwrites each of them, nulls included.
            sqlite3_reset(insert);
        }
        // Finalized before the close below, which refuses a connection that still has statements.
        sqlite3_finalize(insert);
    }
    if (sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", sqlite3_errmsg(database));
        return 1;
    }
    // Closed before the clocks are read again, so the cost of closing is part of the figures.
    sqlite3_close(database);
    std::printf("%.6f %.6f\n", Seconds(CLOCK_MONOTONIC) - wall, Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "scan" && argc == 3) {
        return Scan(argv[2], nullptr);
    }
    if (mode == "export" && argc == 4) {
        return Export(argv[2], argv[3]);
    }
    if (mode == "write" && argc == 4) {
        return Write(argv[2], argv[3]);
    }
    // Reached for an unknown mode or a wrong number of arguments; status 2 tells this apart from
    // the 1 of a run that failed.
    std::fprintf(stderr, "usage: bare_baselines scan FILE | export FILE DUMP | write DUMP TARGET\n");
    return 2;
}
