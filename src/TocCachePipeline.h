#pragma once

// The copy of the three cache tables as two threads: one fetches the old rows, the caller's
// thread inserts them, with a bounded hand-over of reused row buffers in between.

#include <cstdint>
#include <functional>

class FirebirdConnection;
class SqliteConnection;

// Copies APPLICATION, SEQUENCE and SEQUENCE_CURRENT from Source into Target, inside the
// transaction that the caller holds on Target, which only the calling thread uses. The first
// failure on either side, in row order, is raised here after the reading thread has ended.
// Rows, when given, hears on the calling thread how many rows have been inserted so far, after
// each hand-over.
void CopyTocCacheTables(FirebirdConnection& Source, SqliteConnection& Target,
                        const std::function<void(std::int64_t)>& Rows = {});

// The rows of the three tables together, as the engine counts them; -1 when it cannot.
std::int64_t CountTocCacheRows(FirebirdConnection& Source);
