#pragma once

// The embedded database engine's start and stop, in the conversion worker: its private working
// folder, its client library and its shutdown, held by one scope object.

namespace Firebird {
class IMaster;
}

// Names the engine's working folder (clearing what killed runs left) when made, and when it goes
// lets the engine end its threads and release its files, then removes the working folder. The
// worker makes one at its start, before any other thread runs, and holds it to its end; a worker
// that has reported its result ends without it (see RunConversionWorker).
class FirebirdEngine
{
public:
    FirebirdEngine();
    FirebirdEngine(const FirebirdEngine&) = delete;
    FirebirdEngine& operator=(const FirebirdEngine&) = delete;
    ~FirebirdEngine();
};

// The client's master interface, the client loaded at the first call. Raises MigrationError, an
// incomplete step naming what is missing and where it was looked for, when the client cannot be
// loaded: a part of the package, which a repaired package brings back.
Firebird::IMaster* FirebirdMaster();
