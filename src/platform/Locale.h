#pragma once

// The user's locale settings, read without changing the process's own, and the C library's
// locale as the libraries that convert file names through it need it.

#include <QString>

namespace platform {

// The time separator of the user's locale settings (":" when the locale names none). Reads the
// settings afresh on every call and leaves the process's own locale alone.
QString LocaleTimeSeparator();

} // namespace platform
