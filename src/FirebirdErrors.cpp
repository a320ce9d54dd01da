#include "FirebirdErrors.h"

#include "FailureClasses.h"
#include "FirebirdEngine.h"
#include "platform/NativeText.h"

#include <firebird/Interface.h>

#include <string_view>

using namespace Firebird;

namespace {

std::string EngineMessage(IStatus* Status)
{
    char buffer[4096] = {};
    FirebirdMaster()->getUtilInterface()->formatStatus(buffer, sizeof buffer - 1, Status);
    std::string_view said(buffer);
    while (!said.empty() && static_cast<unsigned char>(said.front()) <= ' ') {
        said.remove_prefix(1);
    }
    while (!said.empty() && static_cast<unsigned char>(said.back()) <= ' ') {
        said.remove_suffix(1);
    }
    return platform::TextFromLocal(said);
}

// The old cache's failure Cause in words that name the file: "<The old cache> <ShownPath><What>
// <Cause>"; or, when Cause names the file already (the engine's messages mostly do, on Windows in
// capitals), Unnamed followed by Cause.
std::string NamingTheFile(const std::string& ShownPath, const char* What, const char* Unnamed, const std::string& Cause)
{
    if (platform::ContainsIgnoringCase(Cause, ShownPath)) {
        return Unnamed + Cause;
    }
    return "The old cache " + ShownPath + What + Cause;
}

} // namespace

MigrationError OldCacheError(const std::string& ShownPath, const std::string& Cause, const std::string& Code)
{
    return MigrationError(NamingTheFile(ShownPath, " cannot be read: ", "", Cause), StepResult::SourceUnusable, Code);
}

void ThrowEngineFailure(const std::string& ShownPath, const platform::NativePath& EnginePath, IStatus* Status)
{
    std::string message = EngineMessage(Status);
    const std::string engineText = platform::PathText(EnginePath);
    if (engineText != ShownPath) {
        message = platform::ReplacedIgnoringCase(message, engineText, ShownPath);
    }
    const EngineFailureClass found = ClassOfEngineStatus(Status->getErrors(), platform::FileNameOf(EnginePath));
    const std::string cause = "engine " + std::to_string(found.Code);
    if (found.Runtime) {
        throw MigrationError("The Firebird runtime cannot open databases: " + message, found.Result, cause);
    }
    if (found.Result == StepResult::SourceUnusable) {
        throw OldCacheError(ShownPath, message, cause);
    }
    // Said so, as the next start may well succeed.
    throw MigrationError(NamingTheFile(ShownPath, " could not be read this time: ",
                                       "The old cache could not be read this time: ", message),
                         found.Result, cause);
}
