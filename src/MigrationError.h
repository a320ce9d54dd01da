#pragma once

#include <QString>

#include <stdexcept>

// The common root of every error that a migration step raises. The front ends catch this type
// at their outermost level; its message is meant for the person who reads it.
class MigrationError : public std::runtime_error
{
public:
    explicit MigrationError(const QString& message)
        : std::runtime_error(message.toStdString())
        , m_message(message)
    {
    }

    const QString& Message() const noexcept { return m_message; }

private:
    QString m_message;
};
