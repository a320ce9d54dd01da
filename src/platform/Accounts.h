#pragma once

// Which account owns what the run would write in. A run with more rights than an ordinary account
// must not write in another account's folders: that account may have planted a link there that
// leads anywhere, and what the run made through it would be the run's, with contents the account
// chose.

#include <QString>

namespace platform {

// When this process runs elevated (as root on POSIX; with an administrator's elevated token on
// Windows) and the entry at Path, or what it leads to when it is a link, belongs to another
// account: that account in a person's words ("uid 1000 (anna)", "PC\anna"). Empty otherwise,
// also when there is nothing at Path.
QString OtherAccountOwning(const QString& Path);

} // namespace platform
