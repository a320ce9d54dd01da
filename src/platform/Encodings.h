#pragma once

// The character encodings that libxml2 can read and write settings files in.

namespace platform {

// Makes libxml2 convert the encodings that settings files are found in beyond its built-in ones
// (UTF-8, UTF-16, ISO-8859-x, ASCII). Call before the first parse or conversion; later calls do
// nothing. Where libxml2 converts through the C library's iconv this adds nothing.
void RegisterXmlEncodings();

} // namespace platform
