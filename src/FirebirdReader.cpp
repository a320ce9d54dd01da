/*
 * Reads rows of the old cache through the engine's client interface and turns its packed row
 * messages into FirebirdValue objects. A connection holds one attachment and one read transaction,
 * and its queries borrow both, so it must outlive them. Open prepares a statement and records
 * where each column lies in the row buffer, Next fills that buffer, and ReadRow decodes chosen
 * columns from it. Blobs are fetched separately, by the id in the row. Engine failures leave as
 * MigrationError, while the closers use statuses of their own and drop what goes wrong.
 */
#include "FirebirdReader.h"

#include "FirebirdEngine.h"
#include "FirebirdErrors.h"
#include "platform/NativeText.h"

#include <firebird/Interface.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace Firebird;

namespace {

// Character sets that the engine hands over untranslated whatever the connection's own set.
constexpr unsigned CharSetNone = 0;
constexpr unsigned CharSetOctets = 1;
constexpr short TextBlobSubType = 1;

// A status whose errors are thrown as FbException, for the duration of one call.
class StatusScope
{
public:
    StatusScope()
        : m_status(FirebirdMaster()->getStatus())
    {
    }
    StatusScope(const StatusScope&) = delete;
    StatusScope& operator=(const StatusScope&) = delete;
    // The engine's status is not freed by its wrapper, so it is disposed here, also when the call
    // threw.
    ~StatusScope() { m_status.dispose(); }

    ThrowStatusWrapper* get() { return &m_status; }

private:
    ThrowStatusWrapper m_status;
};

// Runs Body against a fresh status and turns the engine's failure into MigrationError.
template <typename Body> auto Guarded(const std::string& ShownPath, const platform::NativePath& EnginePath, Body&& body)
{
    try {
        StatusScope status;
        // The status is gone by the time the handler below runs; that is no loss, as FbException
        // carries its own clone of the errors.
        return body(status.get());
    } catch (const FbException& error) {
        ThrowEngineFailure(ShownPath, EnginePath, error.getStatus());
    }
}

// Ends an interface the graceful way (close, free, roll back, detach), which releases it on
// success; when that fails the reference is released anyway so nothing is kept.
template <typename Interface, typename End> void Finish(Interface* object, End end)
{
    if (object == nullptr) {
        return;
    }
    // A fresh status is used because the caller's may hold the very error that is being unwound,
    // or may be disposed already.
    IStatus* raw = FirebirdMaster()->getStatus();
    // This wrapper records errors instead of throwing them, which matters because the callers are
    // destructors of smart pointers.
    CheckStatusWrapper status(raw);
    end(object, &status);
    if (status.getState() & IStatus::STATE_ERRORS) {
        object->release();
    }
    raw->dispose();
}

struct XpbBuilderDisposer
{
    void operator()(IXpbBuilder* builder) const { builder->dispose(); }
};
using XpbBuilderPtr = std::unique_ptr<IXpbBuilder, XpbBuilderDisposer>;

struct ReferenceReleaser
{
    void operator()(IReferenceCounted* object) const { object->release(); }
};

struct BlobCloser
{
    void operator()(IBlob* blob) const
    {
        Finish(blob, [](IBlob* b, CheckStatusWrapper* s) { b->close(s); });
    }
};

// Counts the bytes left once trailing spaces are dropped: "ab" padded to five bytes gives 2, and a
// field of spaces alone gives 0. Other white space stays.
std::size_t TrimmedLength(const char* data, std::size_t length)
{
    while (length > 0 && data[length - 1] == ' ') {
        --length;
    }
    return length;
}

// Copies the bytes out instead of casting the pointer, so a value may lie at any offset of the
// message without breaking alignment or aliasing rules. The caller answers for sizeof(T) readable
// bytes at data.
template <typename T> T Load(const unsigned char* data)
{
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// Whether Bytes are UTF-8 as the standard has it: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool IsValidUtf8(std::string_view Bytes)
{
    for (std::size_t i = 0; i < Bytes.size();) {
        const auto lead = static_cast<unsigned char>(Bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        char32_t code = 0;
        // The smallest code point that needs a sequence of this length; anything below it is an
        // overlong form.
        char32_t least = 0;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1, code = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, code = lead & 0x07, least = 0x10000;
        } else {
            // A continuation byte cannot lead a sequence, and leads from 0xF8 up belong to no
            // valid one.
            return false;
        }
        // Written as a subtraction from the size, so that nothing past the end is read: with two
        // bytes left and extra at 2, the sequence is cut short and refused.
        if (Bytes.size() - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(Bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits. For E2 82 AC the code goes from 0x2 to 0x82 to
            // 0x20AC, which is above the least value 0x800 and so passes.
            code = code << 6 | (next & 0x3F);
        }
        // C0 80 is refused here, since it decodes to 0 where a two-byte form needs at least 0x80.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Compares names with only the letters A to Z folded, so the outcome does not depend on the C
// library's locale, which the connection prepares for file names.
bool NameEquals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

} // namespace

void FirebirdConnection::AttachmentCloser::operator()(IAttachment* attachment) const
{
    Finish(attachment, [](IAttachment* a, CheckStatusWrapper* s) { a->detach(s); });
}

void FirebirdConnection::TransactionCloser::operator()(ITransaction* transaction) const
{
    // The transaction only ever reads, so rolling it back loses nothing.
    Finish(transaction, [](ITransaction* t, CheckStatusWrapper* s) { t->rollback(s); });
}

FirebirdConnection::FirebirdConnection(const platform::NativePath& DatabasePath, const std::string& UserName,
                                       const std::string& Password, const std::string& ShownPath)
    : m_path(ShownPath.empty() ? platform::PathText(DatabasePath) : ShownPath)
    , m_enginePath(DatabasePath)
{
    // The whole set-up shares one guarded status, so a failure at any step, from the parameter
    // block to the start of the transaction, is reported against m_path. What was already stored
    // in a member is then ended by its closer.
    Guarded(m_path, m_enginePath, [&](ThrowStatusWrapper* status) {
        IUtil* util = FirebirdMaster()->getUtilInterface();
        XpbBuilderPtr dpb(util->getXpbBuilder(status, IXpbBuilder::DPB, nullptr, 0));
        dpb->insertString(status, isc_dpb_user_name, UserName.c_str());
        dpb->insertString(status, isc_dpb_password, Password.c_str());
        // Texts arrive as UTF-8, except those of NONE and OCTETS, which the engine hands over as
        // they are stored.
        dpb->insertString(status, isc_dpb_lc_ctype, "UTF8");

        // getDispatcher hands out a counted reference; it is needed only for the attach and is
        // released when this block ends.
        std::unique_ptr<IProvider, ReferenceReleaser> provider(FirebirdMaster()->getDispatcher());
        // The client converts the name through the C library's locale before the engine opens it.
        platform::PrepareLocaleForFileNames();
        const std::string path = platform::LocalPathText(DatabasePath);
        m_attachment.reset(
            provider->attachDatabase(status, path.c_str(), dpb->getBufferLength(status), dpb->getBuffer(status)));

        XpbBuilderPtr tpb(util->getXpbBuilder(status, IXpbBuilder::TPB, nullptr, 0));
        // A read-only snapshot: all queries on this connection see the cache as it stood when the
        // transaction began. With nowait, a lock conflict is reported at once instead of holding
        // up the run.
        tpb->insertTag(status, isc_tpb_read);
        tpb->insertTag(status, isc_tpb_concurrency);
        tpb->insertTag(status, isc_tpb_nowait);
        m_transaction.reset(
            m_attachment->startTransaction(status, tpb->getBufferLength(status), tpb->getBuffer(status)));
    });
}

FirebirdConnection::~FirebirdConnection() = default;

// One output column as the engine described it when the statement was prepared. The offsets count
// bytes from the start of the row message, and both hold only for the metadata that the cursor was
// opened with.
struct FirebirdQuery::Column
{
    std::string name;
    unsigned type = 0;
    int scale = 0;
    unsigned charSet = 0;
    int subType = 0;
    unsigned length = 0;
    unsigned offset = 0;
    unsigned nullOffset = 0;
};

// The state of one query, kept apart from the public class so that the engine's types stay in this
// file. It borrows the connection and owns the statement, the cursor and the row buffer.
struct FirebirdQuery::Impl
{
    struct StatementCloser
    {
        void operator()(IStatement* statement) const
        {
            Finish(statement, [](IStatement* t, CheckStatusWrapper* s) { t->free(s); });
        }
    };
    struct CursorCloser
    {
        void operator()(IResultSet* cursor) const
        {
            Finish(cursor, [](IResultSet* c, CheckStatusWrapper* s) { c->close(s); });
        }
    };

    explicit Impl(FirebirdConnection& c)
        : connection(c)
        , status(FirebirdMaster()->getStatus())
    {
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl()
    {
        // The cursor and the statement go first: they are ended with statuses of their own.
        cursor.reset();
        metadata.reset();
        statement.reset();
        status.dispose();
    }

    // Runs Body with the query's own status, which every call of the query reuses: a fetch per
    // row needs no status of its own. The engine's failure becomes MigrationError.
    template <typename Body> auto Checked(Body&& body) const
    {
        try {
            return body(&status);
        } catch (const FbException& error) {
            ThrowEngineFailure(connection.m_path, connection.m_enginePath, error.getStatus());
        }
    }

    void Read(const Column& column, FirebirdValue& value) const;
    void ReadBlob(ISC_QUAD id, std::string& bytes) const;

    FirebirdConnection& connection;
    // Mutable because decoding is const and still has to make engine calls when it reads a blob.
    mutable ThrowStatusWrapper status;
    // Declared so that the cursor goes before its metadata and its statement.
    std::unique_ptr<IStatement, StatementCloser> statement;
    std::unique_ptr<IMessageMetadata, ReferenceReleaser> metadata;
    std::unique_ptr<IResultSet, CursorCloser> cursor;
    std::vector<Column> columns;
    std::vector<std::uint64_t> row; // 8-byte aligned, as the message layout expects
    // True only while the buffer holds a fetched row; ReadRow refuses to decode without it, as the
    // buffer starts as zeros and would pass for data.
    bool onRow = false;
};

FirebirdQuery::FirebirdQuery(FirebirdConnection& Connection)
    : m_impl(std::make_unique<Impl>(Connection))
{
}

// Defined here, where Impl is a complete type, as its deletion requires.
FirebirdQuery::~FirebirdQuery() = default;

// Ends the current statement but keeps the object for another Open. The cursor goes before the
// statement it came from, and the flag falls first, so no row counts as current while its parts
// are taken down. Closing twice does no harm, since the pointers are then empty.
void FirebirdQuery::Close()
{
    m_impl->onRow = false;
    m_impl->cursor.reset();
    m_impl->metadata.reset();
    m_impl->statement.reset();
    m_impl->columns.clear();
}

void FirebirdQuery::Open(std::string_view Sql)
{
    // Anything still open goes first, so a failed prepare leaves no rows of the earlier statement
    // behind.
    Close();
    Impl& d = *m_impl;
    d.Checked([&](ThrowStatusWrapper* status) {
        // The length is passed along, so Sql need not end in a zero byte.
        d.statement.reset(d.connection.m_attachment->prepare(status, d.connection.m_transaction.get(),
                                                             static_cast<unsigned>(Sql.size()), Sql.data(),
                                                             SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA));
        d.metadata.reset(d.statement->getOutputMetadata(status));
        const unsigned count = d.metadata->getCount(status);
        d.columns.resize(count);
        for (unsigned i = 0; i < count; ++i) {
            Column& column = d.columns[i];
            // The alias is the name the statement gives the column, or the column's own name when
            // it gives none; FieldIndex searches by it.
            column.name = d.metadata->getAlias(status, i);
            // The lowest bit only says that the column may be null. Clearing it lets one case
            // label serve both forms: 497 becomes 496, which is SQL_LONG.
            column.type = d.metadata->getType(status, i) & ~1u;
            column.scale = d.metadata->getScale(status, i);
            // The low byte is the character set and the byte above it the collation, which plays
            // no part in decoding.
            column.charSet = d.metadata->getCharSet(status, i) & 0xFFu;
            column.subType = d.metadata->getSubType(status, i);
            column.length = d.metadata->getLength(status, i);
            column.offset = d.metadata->getOffset(status, i);
            column.nullOffset = d.metadata->getNullOffset(status, i);
        }
        // Rounds the message up to whole 8-byte words: 21 bytes give (21 + 7) / 8 = 3 words, or 24
        // bytes, so the engine never writes past the buffer.
        d.row.assign((d.metadata->getMessageLength(status) + 7) / 8, 0);
        // The two null arguments mean that the statement takes no input parameters. Passing the
        // same metadata makes the engine lay out rows by the offsets recorded above.
        d.cursor.reset(
            d.statement->openCursor(status, d.connection.m_transaction.get(), nullptr, nullptr, d.metadata.get(), 0));
    });
}

bool FirebirdQuery::Next()
{
    Impl& d = *m_impl;
    // Without an open cursor, before Open or after Close, there are simply no rows.
    if (!d.cursor) {
        return false;
    }
    // Each fetch overwrites the one row buffer, so a row must be read before the next call. The
    // end of the rows clears the flag as well.
    d.onRow = d.Checked(
        [&](ThrowStatusWrapper* status) { return d.cursor->fetchNext(status, d.row.data()) == IStatus::RESULT_OK; });
    return d.onRow;
}

// Finds a column's position for ReadRow. It stays valid until the next Open or Close, so one
// search can serve all rows. If two columns share a name, the first is taken.
int FirebirdQuery::FieldIndex(std::string_view Name) const
{
    const auto& columns = m_impl->columns;
    const auto found = std::find_if(columns.begin(), columns.end(),
                                    [&](const Column& column) { return NameEquals(column.name, Name); });
    if (found == columns.end()) {
        throw OldCacheError(m_impl->connection.m_path, "Column unknown: " + std::string(Name), "column");
    }
    return static_cast<int>(found - columns.begin());
}

// Decodes Count columns of the current row, so that Into[i] receives the column numbered
// Fields[i]; both arrays must hold at least Count entries. If a column fails, the entries before
// it are already filled.
void FirebirdQuery::ReadRow(const int* Fields, std::size_t Count, FirebirdValue* Into) const
{
    const Impl& d = *m_impl;
    if (!d.onRow) {
        throw OldCacheError(d.connection.m_path, "no current row to read a field from", "row");
    }
    for (std::size_t i = 0; i < Count; ++i) {
        // The sign is tested before the cast, which would turn -1 into a huge index.
        if (Fields[i] < 0 || static_cast<std::size_t>(Fields[i]) >= d.columns.size()) {
            throw OldCacheError(d.connection.m_path, "no current row to read a field from", "row");
        }
        d.Read(d.columns[static_cast<std::size_t>(Fields[i])], Into[i]);
    }
}

// Splits the engine's day number into a calendar date with integer arithmetic alone. Day 0 has
// days = 678881, era 4, day 94493 of the era, year 258 of the era and day 261 of that year, which
// comes out as 1858-11-17.
void DecodeFirebirdDate(int Date, unsigned& Year, unsigned& Month, unsigned& Day)
{
    // Days from 0000-03-01, so that a leap day ends its year; then 400-year eras of 146,097 days.
    constexpr std::int64_t FromMarchOfYearZero = 678881;
    const std::int64_t days = static_cast<std::int64_t>(Date) + FromMarchOfYearZero;
    // Division in C++ rounds towards zero, so negative day numbers are shifted to round down: -1
    // gives era -1 and day 146096 of it, never a negative day.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    // Takes out the leap days before dividing by 365. Day 1460, the leap day that ends the fourth
    // year, becomes (1460 - 1) / 365 = 3, so it stays in year 3 and does not open year 4.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // From March on, five months in a row have 153 days, so this linear formula finds the month
    // without a table. March is 0 and February 11.
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    Day = static_cast<unsigned>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    Month = static_cast<unsigned>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    Year = static_cast<unsigned>(yearOfEra + era * 400 + (Month <= 2 ? 1 : 0));
}

// Splits a time of day counted in ten-thousandths of a second. 452967890 leaves the fraction 7890
// and 45296 seconds, which is 12:34:56.
void DecodeFirebirdTime(unsigned Time, unsigned& Hour, unsigned& Minute, unsigned& Second, unsigned& Fraction)
{
    constexpr unsigned PerSecond = 10000;
    Fraction = Time % PerSecond;
    const unsigned seconds = Time / PerSecond;
    Second = seconds % 60;
    Minute = seconds / 60 % 60;
    Hour = seconds / 3600;
}

void FirebirdQuery::Impl::Read(const Column& column, FirebirdValue& value) const
{
    const auto* message = reinterpret_cast<const unsigned char*>(row.data());
    // Set before the test, so a null field needs only the early return. The value's other members
    // may still hold an earlier row's content, and the kind alone tells whether they count.
    value.kind = FirebirdValue::Kind::Null;
    if (Load<short>(message + column.nullOffset) != 0) {
        return;
    }
    const unsigned char* data = message + column.offset;

    // The engine stores a decimal as a whole number with a negative scale: 12345 with scale -2
    // stands for 123.45 and is kept as integer 12345, scale 2. Nothing is rounded, as no floating
    // point is involved.
    const auto setInteger = [&](std::int64_t integer) {
        value.integer = integer;
        value.scale = column.scale < 0 ? -column.scale : 0;
        value.kind = value.scale > 0 ? FirebirdValue::Kind::Decimal : FirebirdValue::Kind::Integer;
    };
    // Text of character set NONE carries no declared encoding: UTF-8 when it reads as UTF-8,
    // else the system's legacy code page, so that no character becomes a replacement character.
    const auto setTextKind = [&](unsigned charSet) {
        if (charSet == CharSetOctets) {
            value.kind = FirebirdValue::Kind::Binary;
            return;
        }
        value.kind = FirebirdValue::Kind::Text;
        if (charSet == CharSetNone && !IsValidUtf8(value.bytes)) {
            value.bytes = platform::LegacyTextAsUtf8(value.bytes);
        }
    };
    // The bytes go into the value's own buffer, which keeps its capacity from row to row.
    const auto setText = [&](const char* text, std::size_t length, unsigned charSet) {
        value.bytes.resize(length);
        if (length > 0) {
            std::memcpy(value.bytes.data(), text, length);
        }
        setTextKind(charSet);
    };

    switch (column.type) {
    case SQL_SHORT:
        setInteger(Load<std::int16_t>(data));
        break;
    case SQL_LONG:
        setInteger(Load<std::int32_t>(data));
        break;
    case SQL_INT64:
        setInteger(Load<std::int64_t>(data));
        break;
    case SQL_BOOLEAN:
        value.kind = FirebirdValue::Kind::Integer;
        value.integer = Load<FB_BOOLEAN>(data) ? 1 : 0;
        break;
    case SQL_FLOAT:
        value.kind = FirebirdValue::Kind::Float;
        value.real = Load<float>(data);
        break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        value.kind = FirebirdValue::Kind::Float;
        value.real = Load<double>(data);
        break;
    case SQL_TEXT: {
        // CHAR is padded to its full length; the padding is not part of the value.
        const auto* text = reinterpret_cast<const char*>(data);
        // A binary CHAR keeps its full length, since a trailing 0x20 byte may be part of the data
        // there.
        setText(text, column.charSet == CharSetOctets ? column.length : TrimmedLength(text, column.length),
                column.charSet);
        break;
    }
    // A VARCHAR starts with its length in two bytes, and only that many bytes after it are
    // meaningful; the rest of the field may be left over. Trailing spaces are the value's own and
    // stay.
    case SQL_VARYING:
        setText(reinterpret_cast<const char*>(data + sizeof(std::uint16_t)), Load<std::uint16_t>(data), column.charSet);
        break;
    case SQL_TYPE_DATE:
        value.kind = FirebirdValue::Kind::Date;
        value.date = Load<ISC_DATE>(data);
        break;
    case SQL_TYPE_TIME:
        value.kind = FirebirdValue::Kind::Time;
        value.time = Load<ISC_TIME>(data);
        break;
    case SQL_TIMESTAMP: {
        const auto timestamp = Load<ISC_TIMESTAMP>(data);
        value.kind = FirebirdValue::Kind::Timestamp;
        value.date = timestamp.timestamp_date;
        value.time = timestamp.timestamp_time;
        break;
    }
    case SQL_BLOB:
        // The row holds only the blob's id. The content is fetched now, before its kind is set,
        // because setTextKind examines the bytes.
        ReadBlob(Load<ISC_QUAD>(data), value.bytes);
        if (column.subType == TextBlobSubType) {
            setTextKind(column.charSet);
        } else {
            value.kind = FirebirdValue::Kind::Binary;
        }
        break;
    // A type without a case is refused by name and number rather than passed on as a null, which
    // would lose data unnoticed.
    default:
        throw OldCacheError(connection.m_path,
                            "field " + column.name + " has a data type (" + std::to_string(column.type)
                                + ") that cannot be read",
                            "type " + std::to_string(column.type));
    }
}

// Reads a whole blob into bytes through the query's own connection and transaction. The blob is
// closed when the body ends, also after a failed read. A blob without content gives an empty
// string, not a null.
void FirebirdQuery::Impl::ReadBlob(ISC_QUAD id, std::string& bytes) const
{
    Checked([&](ThrowStatusWrapper* status) {
        std::unique_ptr<IBlob, BlobCloser> blob(
            connection.m_attachment->openBlob(status, connection.m_transaction.get(), &id, 0, nullptr));
        // The buffer may still hold the previous row's bytes, and the loop below only appends.
        bytes.clear();
        char segment[32768];
        for (;;) {
            unsigned length = 0;
            // A segment larger than the buffer comes in parts: 40000 bytes arrive as 32768 and
            // then 7232. Both a part and a whole segment are appended alike, so only the end of
            // the data stops the loop; an error throws out of it.
            const int result = blob->getSegment(status, sizeof segment, segment, &length);
            if (result == IStatus::RESULT_NO_DATA) {
                break;
            }
            bytes.append(segment, length);
        }
    });
}
