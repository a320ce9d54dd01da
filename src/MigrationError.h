#pragma once

// What a migration step came to, and the error that carries a failure to whoever decides what
// follows from it. The tables that turn an outside code (the database engine's, SQLite's, a
// copy's, the system's) into a StepResult are in FailureClasses.h, beside this.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

// What a step came to. Each value but Done is a failure, and what follows from it is decided in
// one place (MigrateItems): the log line, whether the settings file waits, the count of starts.
enum class StepResult {
    Done,
    // Cut short, or a destination or the program's own surroundings failed (a killed or crashed
    // worker, a full disk, a file held by another program, a part of the package missing): the
    // settings file waits, so that the next start completes what is missing.
    Incomplete,
    // An input that cannot be taken (a source file that cannot be read): trying again gives the
    // same, so the other items go on and the settings file is written.
    InputUnusable,
    // The old cache itself cannot be taken in (not a database, damaged, a table missing): as
    // InputUnusable, and its copy in the new folder, of no use to anyone, is removed.
    SourceUnusable,
    // The run was asked to stop: nothing after the step under way starts, nothing is counted.
    Stopped,
};

// A word for each value, as the conversion worker reports it and the record of failed starts
// keeps it; and back ("" and Incomplete for a word that names none).
const char* StepResultWord(StepResult Result);
StepResult StepResultFromWord(std::string_view Word);

// The common root of every error that a migration step raises. The front ends catch this type
// at their outermost level; its message (UTF-8, what() as well) is meant for the person who reads
// it. Cause names what failed and why in words that stay the same from one start to the next (an
// engine's error code, never a message that holds a random folder name), so that a repeated
// failure is recognised. It holds no Qt type: the conversion worker, which links no Qt, raises it
// too.
class MigrationError : public std::runtime_error
{
public:
    explicit MigrationError(const std::string& message, StepResult result = StepResult::Incomplete,
                            std::string cause = {})
        : std::runtime_error(message)
        , m_result(result)
        , m_cause(std::move(cause))
    {
    }

    std::string Message() const { return what(); }
    StepResult Result() const noexcept { return m_result; }
    // What failed and why; the message itself when no steadier cause was given.
    std::string Cause() const { return m_cause.empty() ? Message() : m_cause; }

private:
    StepResult m_result;
    std::string m_cause;
};
