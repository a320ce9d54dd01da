#pragma once

// The fixed file-version block of a program file: a VERSIONINFO resource on Windows, a section
// of the program file that the build writes elsewhere.

#include <QString>

#include <array>
#include <cstdint>

namespace platform {

// The four leading words of a file's fixed file-version block: signature, structure version,
// version most significant half, version least significant half.
using FixedVersionWords = std::array<std::uint32_t, 4>;

// Reads the fixed file-version block of FileName. Returns false, leaving Words alone, when the
// file has none or cannot be read.
bool ReadFixedFileVersion(const QString& FileName, FixedVersionWords& Words);

} // namespace platform
