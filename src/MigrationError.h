#pragma once

#include <QString>

#include <stdexcept>

// What a failed step means for the rest of the migration.
enum class FailureKind {
    // The run was cut short or the destination failed (a killed worker, a full disk, a stop
    // request, a target that could not be written): the settings file waits, so that the next
    // start completes what is missing.
    Incomplete,
    // The input cannot be taken (a damaged old cache or template, an unreadable source, a
    // missing database runtime): trying again gives the same, so the other items go on and the
    // settings file is written.
    InputUnusable,
};

// The common root of every error that a migration step raises. The front ends catch this type
// at their outermost level; its message is meant for the person who reads it.
class MigrationError : public std::runtime_error
{
public:
    explicit MigrationError(const QString& message, FailureKind kind = FailureKind::Incomplete)
        : std::runtime_error(message.toStdString())
        , m_message(message)
        , m_kind(kind)
    {
    }

    const QString& Message() const noexcept { return m_message; }
    FailureKind Kind() const noexcept { return m_kind; }

private:
    QString m_message;
    FailureKind m_kind;
};
