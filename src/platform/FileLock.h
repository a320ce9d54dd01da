#pragma once

// An exclusive lock on a file that the system lets go of when its holder ends, however it ends:
// no file left behind can hold a later run up, since what the file holds decides nothing.

#include <QString>

#include <cstdint>
#include <utility>

namespace platform {

class FileLock
{
public:
    enum class State {
        Held, // this process holds the lock
        HeldByAnother, // a live process holds it
        Unavailable, // no lock can be made there (a folder that cannot be written, a file system without locks)
    };

    FileLock() = default;
    FileLock(FileLock&& other) noexcept
        : m_native(std::exchange(other.m_native, NoFile))
        , m_state(other.m_state)
    {
    }
    FileLock& operator=(FileLock&& other) noexcept
    {
        if (this != &other) {
            Release();
            m_native = std::exchange(other.m_native, NoFile);
            m_state = other.m_state;
        }
        return *this;
    }
    ~FileLock() { Release(); }

    // Tries once, without waiting. The file is opened without following a link at Path. Anything
    // at Path that is not a regular file (a folder, a pipe, a link, a device), or a file that
    // cannot be opened, is moved aside or replaced rather than waited on.
    static FileLock TryTake(const QString& Path);

    State GetState() const { return m_state; }

private:
    void Release() noexcept;

    static constexpr std::intptr_t NoFile = -1;
    std::intptr_t m_native = NoFile; // a descriptor or a handle, while held
    State m_state = State::Unavailable;
};

} // namespace platform
