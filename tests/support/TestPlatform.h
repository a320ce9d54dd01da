#pragma once

// What the tests need of the system beyond the program's own platform calls.

#include <QString>

#include <cstdint>
#include <memory>

namespace velqtest {

// Why this test run cannot make or open Firebird files, or "" when it can. Tests that need the
// engine skip with this reason.
QString FirebirdEngineMissing();

// Whether the tests run as a Windows program (under Wine on the CI machine).
bool WindowsRun();

// A file name that the system accepts, made from Name: on Windows the characters that no file
// name may hold ("<>|, line breaks) become "_"; elsewhere Name itself.
QString NativeFileName(const QString& Name);

// Lowers the largest file this process may write, for as long as it lives, and turns what would
// end the process into a plain write error.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit();

    // False when the system has no such limit; Error() says why.
    bool Active() const { return m_saved != nullptr; }
    QString Error() const { return m_error; }

private:
    struct Saved;
    std::unique_ptr<Saved> m_saved;
    QString m_error;
};

} // namespace velqtest

// Skips the current test in the Windows run, for Why: a behaviour that only POSIX has.
#define VELQ_SKIP_ON_WINDOWS(Why)                                                                                      \
    if (velqtest::WindowsRun())                                                                                        \
    GTEST_SKIP() << (Why)

// Skips the current test when the run has no Firebird engine.
#define VELQ_SKIP_WITHOUT_FIREBIRD()                                                                                   \
    if (const QString missing = velqtest::FirebirdEngineMissing(); !missing.isEmpty())                                 \
    GTEST_SKIP() << missing.toStdString()
