#include "platform/NativeText.h"

namespace platform {

namespace {

char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Where Part begins in Text at From or later, letters compared without case as far as they are
// ASCII; npos when nowhere.
std::size_t FindIgnoringCase(std::string_view Text, std::string_view Part, std::size_t From)
{
    if (Part.empty() || Part.size() > Text.size()) {
        return std::string_view::npos;
    }
    for (std::size_t i = From; i + Part.size() <= Text.size(); ++i) {
        std::size_t k = 0;
        while (k < Part.size() && AsciiLower(Text[i + k]) == AsciiLower(Part[k])) {
            ++k;
        }
        if (k == Part.size()) {
            return i;
        }
    }
    return std::string_view::npos;
}

} // namespace

bool ContainsIgnoringCase(std::string_view Text, std::string_view Part)
{
    return FindIgnoringCase(Text, Part, 0) != std::string_view::npos;
}

std::string ReplacedIgnoringCase(std::string_view Text, std::string_view Part, std::string_view With)
{
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at; (at = FindIgnoringCase(Text, Part, from)) != std::string_view::npos; from = at + Part.size()) {
        replaced.append(Text.substr(from, at - from));
        replaced.append(With);
    }
    replaced.append(Text.substr(from));
    return replaced;
}

} // namespace platform
