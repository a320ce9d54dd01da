/*
 * Names the account that owns a path when this process runs elevated and the owner is someone
 * else. The owner's SID is read from the opened object and compared with the user and default
 * owner in the process token; only a SID that matches neither is turned into a name. An empty
 * result covers both an own file and a check that could not be made.
 */
#include "platform/Accounts.h"

#include "windows/Support.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace platform {

namespace {

UniqueHandle ProcessToken()
{
    HANDLE token = nullptr;
    return UniqueHandle(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) ? token : nullptr);
}

bool RunsElevated()
{
    const UniqueHandle token = ProcessToken();
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return token && ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)
        && elevation.TokenIsElevated != 0;
}

// The token's user, or its default owner for new objects (the Administrators group for an
// elevated administrator): the owners that this account's own files have.
std::vector<BYTE> TokenSid(TOKEN_INFORMATION_CLASS Kind)
{
    const UniqueHandle token = ProcessToken();
    DWORD size = 0;
    if (!token) {
        return {};
    }
    ::GetTokenInformation(token.get(), Kind, nullptr, 0, &size);
    // The call above has no buffer and only reports the size needed; it stays 0 when even that
    // fails.
    std::vector<BYTE> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), Kind, buffer.data(), size, &size)) {
        return {};
    }
    const PSID sid = Kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                       : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    // The SID lies inside the local buffer, so the caller gets a copy of its own.
    std::vector<BYTE> copy(::GetLengthSid(sid));
    ::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
    return copy;
}

QString AccountName(PSID Sid)
{
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameLength = 256;
    DWORD domainLength = 256;
    SID_NAME_USE use{};
    // Names that do not fit the 256-character buffers fail here too and fall back to the SID's
    // text form.
    if (::LookupAccountSidW(nullptr, Sid, name, &nameLength, domain, &domainLength, &use)) {
        return domainLength > 0 ? QString::fromWCharArray(domain) + u'\\' + QString::fromWCharArray(name)
                                : QString::fromWCharArray(name);
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(Sid, &text)) {
        return QStringLiteral("an account that cannot be named");
    }
    const std::unique_ptr<wchar_t, LocalFreer> held(text);
    return QString::fromWCharArray(text);
}

// The owner of the file or folder at Path (the link itself when OwnLink) when it is not this
// account; empty when it is, or when there is nothing to open.
QString OtherOwner(const QString& Path, bool OwnLink)
{
    // Reading the owner needs only READ_CONTROL, and folders can be opened only with backup
    // semantics.
    const UniqueHandle object(::CreateFileW(
        Wide(Path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (OwnLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr));
    if (object.get() == INVALID_HANDLE_VALUE) {
        return {};
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(object.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor)
        != ERROR_SUCCESS) {
        return {};
    }
    // The owner points into this descriptor, so it must stay held until the name has been looked
    // up.
    const std::unique_ptr<void, LocalFreer> held(descriptor);
    // Both SIDs are read once, on the first call that gets this far, and kept for the life of the
    // process.
    static const std::vector<BYTE> user = TokenSid(TokenUser);
    static const std::vector<BYTE> defaultOwner = TokenSid(TokenOwner);
    const auto is = [owner](const std::vector<BYTE>& sid) {
        return !sid.empty() && ::EqualSid(owner, const_cast<BYTE*>(sid.data()));
    };
    return owner == nullptr || is(user) || is(defaultOwner) ? QString() : AccountName(owner);
}

} // namespace

QString OtherAccountOwning(const QString& Path)
{
    if (!RunsElevated()) {
        return {};
    }
    // A link and its target can have different owners; the link's is reported first, and the
    // target is checked only when that gives nothing.
    const QString link = OtherOwner(Path, true);
    return link.isEmpty() ? OtherOwner(Path, false) : link;
}

} // namespace platform
