#pragma once

// The copy of the three cache tables as two threads: one fetches the old rows, the caller's
// thread inserts them, with a bounded hand-over of reused row buffers in between.

class FirebirdConnection;
class SqliteConnection;

// Copies APPLICATION, SEQUENCE and SEQUENCE_CURRENT from Source into Target, inside the
// transaction that the caller holds on Target, which only the calling thread uses. The first
// failure on either side, in row order, is raised here after the reading thread has ended.
void CopyTocCacheTables(FirebirdConnection& Source, SqliteConnection& Target);
