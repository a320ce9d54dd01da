#include "platform/Encodings.h"

namespace platform {

// libxml2 here converts through iconv, which knows every encoding the program meets.
void RegisterXmlEncodings()
{
}

} // namespace platform
