#pragma once

// The user's locale settings, read without changing the process's own, and the C library's
// locale as the libraries that convert file names through it need it.

#include <QString>

namespace platform {

// The time separator of the user's locale settings (":" when the locale names none). Reads the
// settings afresh on every call and leaves the process's own locale alone.
QString LocaleTimeSeparator();

// Lets C libraries that convert file names through the C library's locale (the Firebird client
// does) take file names as QFile::encodeName writes them. Call before handing such a library a
// file name.
void PrepareLocaleForFileNames();

} // namespace platform
