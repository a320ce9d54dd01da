#pragma once

// The rules of the engine's working folder, written once (platform/EngineFolder.cpp): what may be
// handed over, when it is linked and when copied, what a leftover is. Each system's
// EngineFolder.cpp keeps only its calls, declared at the end.

#include "platform/EngineFolder.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::enginefolder {

// The name that every working folder begins with, plain ASCII.
inline constexpr char FolderPrefix[] = "velq-engine-";

// What the file at the old cache's name is, as the handle that opened it without following a link
// says.
struct FileFacts
{
    bool Folder = false;
    bool Link = false;
    bool Regular = false; // a file on a disk, neither a pipe nor a device
    bool OwnedByUs = false;
    std::uint64_t Names = 1; // its hard links
};

// The answer when the file must not be handed over: a folder counts as nothing, and only a
// regular file of this user's own is the old cache. None when it may be handed over.
std::optional<EngineHandOver> RefusedHandOver(const FileFacts& Facts);

// Whether the file is linked into the working folder rather than copied: only when it has no
// other name, as the engine writes to the file it opens.
bool LinkedRatherThanCopied(const FileFacts& Facts);

// A short name of plain ASCII for the file inside the working folder.
NativePath EngineName(const NativePath& Path);

// Removes under Root the working folders that killed runs of this user left: a folder of that
// name itself (never a link), of this user's own, that no live run holds.
void ClearLeftovers(const NativePath& Root);

// --- Each system's calls -------------------------------------------------------------------------

// The names in the folder Root, without "." and "..".
std::vector<NativePath> NamesIn(const NativePath& Root);

// A working folder found under a root, opened without following a link at its name.
class FoundFolder
{
public:
    FoundFolder(const NativePath& Root, const NativePath& Name);
    FoundFolder(const FoundFolder&) = delete;
    FoundFolder& operator=(const FoundFolder&) = delete;
    ~FoundFolder();

    bool PlainFolder() const { return m_plainFolder; } // opened, and a folder itself
    bool OwnedByUs() const { return m_ownedByUs; }
    bool HeldByLiveRun() const { return m_live; }
    // Removes everything inside, never following a link, then the folder itself.
    void EmptyAndRemove();

private:
    NativePath m_root;
    NativePath m_name;
    std::intptr_t m_native = -1; // a descriptor or a handle, while open
    bool m_plainFolder = false;
    bool m_ownedByUs = false;
    bool m_live = false;
};

} // namespace platform::enginefolder
