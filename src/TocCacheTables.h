#pragma once

// The pieces of the cache conversion that its benchmark measures on their own: the three tables
// with their statements, and how one old value is given to an insert.

#include "FirebirdReader.h"
#include "SqliteWriter.h"

#include <array>
#include <string>
#include <vector>

struct TocCacheTable
{
    const char* Count;
    const char* Select;
    const char* Insert;
    // The insert's columns in order; each is filled from the source field of the same name.
    std::vector<std::string> Columns;
};

// APPLICATION, SEQUENCE and SEQUENCE_CURRENT, in the order they are copied.
extern const std::array<TocCacheTable, 3> TocCacheTables;

// Room for the text that a date-time or an exact numeric becomes. Kept per column from row to
// row: it remembers the day whose text it holds, so a run of values on the same day writes that
// part once.
struct TocCacheValueText
{
    std::array<char, 64> chars{};
    bool holdsDay = false;
    int day = 0; // the engine's day number whose "YYYY-MM-DD" begins chars, when holdsDay
};

// Binds Value to parameter Index of Insert in the kind it came in: null, integer, real, text or
// blob; exact numerics with a scale and date-times as text. Nothing is copied: Value's bytes, and
// Text, which receives the text of a date-time or exact numeric, must stay unchanged until the
// insert has been stepped and reset.
void BindTocCacheValue(SqliteStatement& Insert, int Index, const FirebirdValue& Value, TocCacheValueText& Text);
