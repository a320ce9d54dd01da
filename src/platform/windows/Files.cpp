/*
 * Turns Qt paths into native ones, tells files from folders, and clears a folder of the
 * temporaries that unfinished saves left in it.
 */
#include "platform/Files.h"

#include "windows/Support.h"

#include <algorithm>
#include <string_view>

namespace platform {

NativePath ToNativePath(const QString& Path)
{
    return Path.toStdWString();
}

bool IsExistingFolder(const QString& Path)
{
    return Exists(Path, true);
}

bool IsExistingFile(const QString& Path)
{
    return Exists(Path, false);
}

void RemoveSaveLeftovers(const QString& Folder)
{
    // ReplaceNativeFile's names: ".velq-save-" followed by two numbers joined by a dash.
    const std::wstring folder = Wide(Folder);
    // An empty Folder gets no separator, since a lone one would move the search to the root of the
    // current drive.
    const std::wstring base
        = folder.empty() || folder.back() == L'\\' || folder.back() == L'/' ? folder : folder + L"\\";
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW((base + L".velq-save-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        // The prefix has 11 characters and the pattern demands it, so substr stays in range:
        // ".velq-save-4120-99" leaves "4120-99", which passes, while "4120-9-9" fails because its
        // second part, "9-9", holds a dash.
        const std::wstring_view rest = std::wstring_view(found.cFileName).substr(11);
        const std::size_t dash = rest.find(L'-');
        const auto digits = [](std::wstring_view text) {
            return !text.empty()
                && std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
        };
        // A link or a folder under that name is not a leftover of ours.
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0
            && dash != std::wstring_view::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1))) {
            ::DeleteFileW((base + found.cFileName).c_str());
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

} // namespace platform
