#pragma once

// The POSIX calls that the copy worker shares with the rest of the program, without Qt: an owned
// file descriptor, writing in full, opening without waiting and the existence tests that follow
// links.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace platform {

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }
    // Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(m_fd, -1); }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd)
    {
        close();
        m_fd = fd;
    }
    // Closes now, for callers that must know whether the last writes reached the file.
    bool close()
    {
        const int fd = std::exchange(m_fd, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

// Writes all of Bytes to Fd, going on after interruptions. False on a failure, errno telling why
// (0 when the system wrote nothing without saying why).
bool WriteAll(int Fd, std::string_view Bytes);

// Opens Path (taken in the folder Folder when relative) without waiting for whatever stands at
// the other end of a pipe or a device. A file leased by another program refuses that and is
// opened again the ordinary way, which waits for the lease.
int OpenWithoutWaiting(int Folder, const char* Path, int Flags, mode_t Mode = 0);

// True when Native names a folder (WantFolder) or a file that is no folder; a link counts only
// when its target can be opened.
bool Exists(const char* Native, bool WantFolder);

} // namespace platform
