#pragma once

// Text whose encoding was never recorded.

#include <QByteArrayView>
#include <QString>

namespace platform {

// Decodes text whose encoding was never recorded with the system's legacy single-byte code page:
// the ANSI code page on Windows, Windows-1252 elsewhere. Every byte becomes a character.
QString DecodeLegacyText(QByteArrayView Bytes);

} // namespace platform
