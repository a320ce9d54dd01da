/*
 * Reads the first four words of a file's fixed version block; on a false return Words is left as
 * it was.
 */
#include "platform/FileVersion.h"

#include "windows/Support.h"

#include <vector>

namespace platform {

bool ReadFixedFileVersion(const QString& FileName, FixedVersionWords& Words)
{
    const std::wstring path = Wide(FileName);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        return false;
    }
    std::vector<unsigned char> buffer(size);
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, buffer.data())) {
        return false;
    }
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The block lies inside buffer, so its words are copied out before buffer goes; one shorter
    // than Words is refused.
    if (!::VerQueryValueW(buffer.data(), L"\\", reinterpret_cast<void**>(&info), &length) || info == nullptr
        || length < sizeof(Words)) {
        return false;
    }
    Words = {info->dwSignature, info->dwStrucVersion, info->dwFileVersionMS, info->dwFileVersionLS};
    return true;
}

} // namespace platform
