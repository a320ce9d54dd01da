#pragma once

// What copying a folder tree needs of the file system: paths spelt as the system spells them,
// folder listings, file identities, folders made like their source and the per-file copy that
// never leaves part of a file. Nothing here needs Qt: the copy worker links this alone.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// A path as the operating system spells it, never converted through text: the bytes of the name
// on POSIX (where a name need not be valid in any encoding), the UTF-16 code units on Windows. The
// temporaries of a copy are hidden names that begin with CopyTemporaryPrefix, and nothing else is.
#ifdef _WIN32
using NativePath = std::wstring;
inline constexpr wchar_t CopyTemporaryPrefix[] = L".velq-copy-";
#else
using NativePath = std::string;
inline constexpr char CopyTemporaryPrefix[] = ".velq-copy-";
#endif

// Folder, a separator, then Name.
NativePath JoinNativePath(const NativePath& Folder, const NativePath& Name);

// Makes the folder Path, and the folders it is in that do not exist yet. False when Path is no
// folder afterwards.
bool MakeFolders(const NativePath& Path);

// What a folder lists for one of its entries. Kind is as the folder records it: a link is a
// Link, whatever it leads to.
enum class EntryKind { File, Folder, Link, Other };
struct FolderEntry
{
    NativePath Name;
    EntryKind Kind = EntryKind::Other;
    bool HiddenOrSystem = false;
};

// Lists the entries of Folder, without "." and "..". False when the folder cannot be read.
bool ListFolder(const NativePath& Folder, std::vector<FolderEntry>& Entries);

// What Path leads to, links followed: File or Folder, or Other for anything else, a link whose
// target cannot be opened included.
EntryKind TargetKind(const NativePath& Path);

// What tells two paths to the same file or folder apart from how they are spelt.
struct FileIdentity
{
    std::uint64_t Device = 0;
    std::uint64_t Index = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of what Path leads to, links followed. False when there is nothing to open.
bool IdentifyFile(const NativePath& Path, FileIdentity& Identity);

// Makes Dest a folder when it is none yet, and gives it the permission bits of the folder
// Source; its owner keeps the right to write into it. False when Dest is no folder afterwards.
bool MakeFolderLike(const NativePath& Dest, const NativePath& Source);

// SourceUnreadable: the source could not be opened or read. SourceInUse: another program holds the
// source and lets nobody read it (Windows' sharing and lock violations), which ends when it lets
// go. DestinationFailed: the copy could not be written (no room, a file-size limit, no right to
// write). Nothing of a copy that failed is left.
enum class CopyOutcome { Copied, Kept, SourceUnreadable, SourceInUse, DestinationFailed };

// A folder kept open while its files are copied, so that each file is reached by its name alone
// rather than by walking a deep tree's path again for every file.
class OpenFolder
{
public:
    explicit OpenFolder(const NativePath& Path);
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    OpenFolder(OpenFolder&& Other) noexcept
        : m_path(std::move(Other.m_path)), m_native(std::exchange(Other.m_native, -1))
    {
    }
    OpenFolder& operator=(OpenFolder&&) = delete;
    ~OpenFolder();

    // False when the folder could not be opened.
    bool Opened() const;
    const NativePath& Path() const { return m_path; }
    std::intptr_t Native() const { return m_native; }

private:
    NativePath m_path;
    std::intptr_t m_native = -1; // what the system holds the folder open by, where it does
};

// Copies the file Name of SourceFolder (links followed) to the same name in DestFolder. An
// existing file there is replaced only when the source is newer, else Kept; a link to a file is
// Kept, never written through. Anything else there (a folder, a link to one or to nothing, a
// pipe) stays as it is, and the copy is DestinationFailed. The content is written under a temporary hidden name in
// DestFolder (or as an unnamed file, where the system has them) and takes its name once complete,
// with the source's modification time and permission bits (its owner may always write it), so no
// reader ever sees part of a file. MayExist false says that DestFolder, listed before the copy
// began, held nothing of this name: the copy then need not look for one first, but still never
// replaces one that has appeared since.
CopyOutcome CopyFileInto(const OpenFolder& SourceFolder, const OpenFolder& DestFolder, const NativePath& Name,
                         bool MayExist = true);

// What a folder held when a copy into it began.
struct FolderNames
{
    bool Listed = false; // false when the folder could not be listed: it may hold any name
    std::vector<NativePath> Names; // in ascending order
    bool MayHold(const NativePath& Name) const
    {
        return !Listed || std::binary_search(Names.begin(), Names.end(), Name);
    }
};

// Removes from Folder the temporaries that a copy ended part-way through left behind, and tells
// what else it holds.
FolderNames RemoveCopyLeftovers(const NativePath& Folder);

} // namespace platform
