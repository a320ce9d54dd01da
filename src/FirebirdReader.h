#pragma once

// A small forward-only reader of a local Firebird database file, opened in-process through the
// embedded engine (FirebirdEngine.h). Every failure raises MigrationError naming the file and
// carrying the engine's own message, classed by FailureClasses: SourceUnusable when the engine
// says it of the file itself, Incomplete for the engine's runtime and anything around the file
// (its lock files, memory, the file in use by another program), which may well pass by the next
// start.

#include "MigrationError.h"
#include "platform/TreeCopy.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Firebird {
class IAttachment;
class IBlob;
class IMessageMetadata;
class IResultSet;
class IStatement;
class ITransaction;
} // namespace Firebird

// One field of the current row, in the kind the engine delivered it.
struct FirebirdValue
{
    enum class Kind {
        Null,
        Integer, // SMALLINT, INTEGER, BIGINT, BOOLEAN (0 or 1)
        Decimal, // NUMERIC or DECIMAL with digits after the point: Integer scaled by Scale
        Float, // FLOAT, DOUBLE PRECISION
        Text, // character data of any character set, and text BLOBs, as UTF-8
        Binary, // OCTETS character data and binary BLOBs, byte for byte
        Date, // date
        Time, // time
        Timestamp, // both
    };

    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    int scale = 0; // digits after the point of a Decimal
    double real = 0;
    std::string bytes;
    // In the engine's own encodings, as DecodeFirebirdDate and DecodeFirebirdTime read them: most
    // values of a column share their day with the one before, so whoever writes them out decodes
    // only when the day changes.
    int date = 0;
    unsigned time = 0;
};

// The engine's own date and time encodings, decoded without a call into the engine: a date
// counts days from 1858-11-17 in the proleptic Gregorian calendar, a time counts ten-thousandths
// of a second from midnight.
void DecodeFirebirdDate(int Date, unsigned& Year, unsigned& Month, unsigned& Day);
void DecodeFirebirdTime(unsigned Time, unsigned& Hour, unsigned& Minute, unsigned& Second, unsigned& Fraction);

// An attachment with one read-only snapshot transaction. The transaction is ended and the
// attachment closed when the object goes.
class FirebirdConnection
{
public:
    // Opens the database file DatabasePath with the given account. Nothing asks the user for
    // anything; a refused or failed attachment raises. Messages name the file ShownPath (UTF-8),
    // when given: the name the user knows of a file that the engine opens under another.
    FirebirdConnection(const platform::NativePath& DatabasePath, const std::string& UserName,
                       const std::string& Password, const std::string& ShownPath = {});
    FirebirdConnection(const FirebirdConnection&) = delete;
    FirebirdConnection& operator=(const FirebirdConnection&) = delete;
    ~FirebirdConnection();

private:
    friend class FirebirdQuery;
    std::string m_path; // as a person knows the file
    platform::NativePath m_enginePath; // as the engine was handed it
    struct AttachmentCloser
    {
        void operator()(Firebird::IAttachment* attachment) const;
    };
    struct TransactionCloser
    {
        void operator()(Firebird::ITransaction* transaction) const;
    };
    std::unique_ptr<Firebird::IAttachment, AttachmentCloser> m_attachment;
    std::unique_ptr<Firebird::ITransaction, TransactionCloser> m_transaction;
};

// A select on a connection, read forward one row at a time.
class FirebirdQuery
{
public:
    explicit FirebirdQuery(FirebirdConnection& Connection);
    FirebirdQuery(const FirebirdQuery&) = delete;
    FirebirdQuery& operator=(const FirebirdQuery&) = delete;
    ~FirebirdQuery();

    // Prepares and opens Sql; the previous result, if any, is closed first.
    void Open(std::string_view Sql);
    // Moves to the next row; false once past the last one.
    bool Next();
    // The position of a field of the open select by its name (case-insensitive); raises when
    // there is no such field.
    int FieldIndex(std::string_view Name) const;
    // The fields Fields[0] to Fields[Count - 1] of the current row into Into[0] to Into[Count - 1],
    // in the kind the engine delivered each, with one check for the whole row. The values' buffers
    // are reused: a run of rows allocates only while values grow.
    void ReadRow(const int* Fields, std::size_t Count, FirebirdValue* Into) const;
    // Closes the open select, if any.
    void Close();

private:
    struct Column;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
