-- The table-of-contents cache of the current viewer, empty. The build turns this text into
-- DBVelq.DB beside the program; the migration copies that file into a user's TocCache folder
-- when it has none yet and fills it from the old Firebird cache.
--
-- Date-times are stored as text "YYYY-MM-DD HH:MM:SS.SSS". DATETIME columns have numeric
-- affinity, which keeps such text as text and numbers as numbers.
--
-- Pages of 16 KiB instead of SQLite's default 4 KiB: a filled cache of a few hundred thousand rows
-- spills to disk in a quarter of the writes, and the inserts of a conversion take about a third
-- less time. Every SQLite version reads any page size up to 64 KiB; the file stays an ordinary one.

PRAGMA page_size = 16384;

CREATE TABLE APPLICATION (
    APPLICATION_PATH TEXT,
    LAST_MODIFIED DATETIME
);

CREATE TABLE "SEQUENCE" (
    ID INTEGER PRIMARY KEY,
    PID INTEGER,
    SEQUENCE_NUMBER INTEGER,
    INDEX_LAST_MODIFIED DATETIME,
    REGION_LAST_MODIFIED DATETIME,
    LAST_MODIFIED DATETIME,
    INDEX_FILE_PATH TEXT,
    REGION_FILE_PATH TEXT
);

CREATE TABLE SEQUENCE_CURRENT (
    PID INTEGER,
    SEQUENCE_NUMBER INTEGER,
    INDEX_LAST_MODIFIED DATETIME,
    REGION_LAST_MODIFIED DATETIME,
    LAST_MODIFIED DATETIME,
    INDEX_FILE_PATH TEXT,
    REGION_FILE_PATH TEXT
);
