#pragma once

// Paths as the system spells them and text for a person, without Qt: what the conversion worker
// needs of its system to name files in its messages, to find its own folder and to read its
// environment. Text for a person is UTF-8 throughout.

#include "platform/TreeCopy.h"

#include <optional>
#include <string>
#include <string_view>

// A literal of the native path type (NativePath::value_type): VELQ_NATIVE("DBVELQ.FDB").
#ifdef _WIN32
#define VELQ_NATIVE(text) L##text
#else
#define VELQ_NATIVE(text) text
#endif

namespace platform {

#ifdef _WIN32
inline constexpr wchar_t NativeDelimiter = L'\\';
#else
inline constexpr char NativeDelimiter = '/';
#endif

// Path as a person reads it, for messages: UTF-8, the system's separators. On POSIX the bytes as
// they are (a name need not be valid in any encoding; the reader of the message decodes it).
std::string PathText(const NativePath& Path);

// Text (UTF-8) as a path, for names the program makes itself.
NativePath NativeFromText(std::string_view Text);

// The folder that holds Path (without a separator at its end), and Path's last name. A path
// without a separator is a name alone: its folder is "".
NativePath FolderOf(const NativePath& Path);
NativePath FileNameOf(const NativePath& Path);

// Path as the system's narrow calls take it (the ANSI code page on Windows; the bytes elsewhere),
// for a library that opens files through them. A name outside that code page does not survive.
std::string LocalPathText(const NativePath& Path);

// Text whose encoding was never recorded, decoded with the system's legacy single-byte code page
// (the ANSI code page on Windows, Windows-1252 elsewhere: every byte becomes a character), as
// UTF-8.
std::string LegacyTextAsUtf8(std::string_view Bytes);

// Lets the C library's conversions of file names take every name: on POSIX a process still in the
// plain C locale gets C.UTF-8 for its character type; on Windows there is nothing to prepare.
void PrepareLocaleForFileNames();

// Text in the system's narrow encoding (the ANSI code page on Windows; elsewhere the locale's,
// taken to be UTF-8), as UTF-8: what a library that speaks that encoding says.
std::string TextFromLocal(std::string_view Bytes);

// Whether Text holds Part, letters compared without case as far as they are ASCII; and Text with
// each such occurrence of Part replaced by With.
bool ContainsIgnoringCase(std::string_view Text, std::string_view Part);
std::string ReplacedIgnoringCase(std::string_view Text, std::string_view Part, std::string_view With);

// The system's words for an error: an errno value on POSIX, a GetLastError() code on Windows.
std::string SystemErrorText(unsigned long Error);

// The full path of the running program's file.
NativePath ProgramFile();

// The value of the environment variable Name as text (on Windows the wide value, as UTF-8); none
// when it is not set. Set and empty gives "".
std::optional<std::string> EnvironmentText(const char* Name);

} // namespace platform
