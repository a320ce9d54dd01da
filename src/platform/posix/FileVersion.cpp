/*
 * Reads the version words stored in a named section of an ELF file, without loading or running it.
 * FindVersionSection settles the byte order, has ReadSections gather the section headers, and
 * picks the section by name. ReadFixedFileVersion then reads the words from that section's offset,
 * converting them with the same swap flag as the headers.
 */
#include "platform/FileVersion.h"

#include "posix/Support.h"

#include <QFile>

#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// The section that the build fills with the program's fixed file-version block.
constexpr char VersionSectionName[] = ".velq_version";

// Loops because pread may return fewer bytes than asked; true means that the whole buffer was
// filled. The descriptor's own position is neither used nor moved, so reads can come in any order.
bool ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset)
{
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Reverses the bytes of value when swap is set: a 16-bit 0x1234 becomes 0x3412.
template <typename T> T FromFile(T value, bool swap)
{
    if (!swap) {
        return value;
    }
    T result{};
    auto* in = reinterpret_cast<const unsigned char*>(&value);
    auto* out = reinterpret_cast<unsigned char*>(&result);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[i] = in[sizeof(T) - 1 - i];
    }
    return result;
}

struct Section
{
    // Not text: the offset of the name within the section that holds the names.
    std::uint32_t name = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Reads section header Index of an ELF file of either class and either byte order.
template <typename Ehdr, typename Shdr>
bool ReadSections(int fd, const Ehdr& header, bool swap, std::vector<Section>& sections)
{
    const std::uint64_t tableOffset = FromFile(header.e_shoff, swap);
    const std::uint16_t entrySize = FromFile(header.e_shentsize, swap);
    const std::uint16_t count = FromFile(header.e_shnum, swap);
    // Entries larger than Shdr are accepted, since the loop steps by entrySize and reads only the
    // leading part; smaller ones would make reads overlap the next entry.
    if (tableOffset == 0 || count == 0 || entrySize < sizeof(Shdr)) {
        return false;
    }
    sections.resize(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        Shdr entry{};
        // With a table at 1000 and entries of 64 bytes, header 2 is read at 1128.
        if (!ReadAt(fd, &entry, sizeof entry, tableOffset + std::uint64_t{i} * entrySize)) {
            return false;
        }
        sections[i] = {FromFile(entry.sh_name, swap), FromFile(entry.sh_offset, swap), FromFile(entry.sh_size, swap)};
    }
    return true;
}

bool FindVersionSection(int fd, Section& found, bool& swap)
{
    unsigned char ident[EI_NIDENT];
    if (!ReadAt(fd, ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
        return false;
    }
    const bool littleEndianHost = [] {
        const std::uint16_t probe = 1;
        return *reinterpret_cast<const unsigned char*>(&probe) == 1;
    }();
    if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB) {
        return false;
    }
    // On a little-endian host, a little-endian file gives true != true, so no swap; a big-endian
    // one gives false != true, so swap.
    swap = (ident[EI_DATA] == ELFDATA2LSB) != littleEndianHost;

    std::vector<Section> sections;
    std::uint16_t namesIndex = 0;
    if (ident[EI_CLASS] == ELFCLASS64) {
        Elf64_Ehdr header{};
        if (!ReadAt(fd, &header, sizeof header, 0)
            || !ReadSections<Elf64_Ehdr, Elf64_Shdr>(fd, header, swap, sections)) {
            return false;
        }
        namesIndex = FromFile(header.e_shstrndx, swap);
    } else if (ident[EI_CLASS] == ELFCLASS32) {
        Elf32_Ehdr header{};
        if (!ReadAt(fd, &header, sizeof header, 0)
            || !ReadSections<Elf32_Ehdr, Elf32_Shdr>(fd, header, swap, sections)) {
            return false;
        }
        namesIndex = FromFile(header.e_shstrndx, swap);
    } else {
        return false;
    }
    // The index comes from the file, so it is checked before it is used on the vector.
    if (namesIndex >= sections.size()) {
        return false;
    }

    const Section& names = sections[namesIndex];
    constexpr std::size_t wanted = sizeof VersionSectionName; // the name and its terminating zero
    for (const Section& section : sections) {
        // Comparing by subtraction, after the first test, cannot wrap around. The wanted name
        // takes 14 bytes: at offset 90 of a 100-byte table only 10 are left, and the section is
        // skipped.
        if (section.name >= names.size || names.size - section.name < wanted) {
            continue;
        }
        char name[wanted];
        // Comparing the terminating zero as well rejects longer names that merely begin with the
        // wanted one.
        if (ReadAt(fd, name, wanted, names.offset + section.name)
            && std::memcmp(name, VersionSectionName, wanted) == 0) {
            found = section;
            return true;
        }
    }
    return false;
}

} // namespace

bool ReadFixedFileVersion(const QString& FileName, FixedVersionWords& Words)
{
    const FileDescriptor fd(::open(QFile::encodeName(FileName).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    Section section;
    bool swap = false;
    if (!FindVersionSection(fd.get(), section, swap) || section.size < sizeof(FixedVersionWords)) {
        return false;
    }
    FixedVersionWords words{};
    if (!ReadAt(fd.get(), words.data(), sizeof words, section.offset)) {
        return false;
    }
    for (auto& word : words) {
        word = FromFile(word, swap);
    }
    // Assigned only after everything succeeded, so the caller's Words stay unchanged on failure.
    Words = words;
    return true;
}

} // namespace platform
