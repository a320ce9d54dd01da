#pragma once

// The conversion worker: VelqConvWorker, a small program of its own beside the main one that
// links no Qt; it alone loads the database engine. The migration starts it for one cache folder,
// ahead of the conversion so that the database client loads while the cache is still being
// copied; it converts the old cache there, as ConvertTocCacheFolder does, once the migration
// writes "go" to its standard input (and ends without a word when that input ends first), and
// reports on its standard output, one line each:
//
//   started                           it runs, and ends when the program that started it ends
//   total N                           the old cache holds N rows (only when asked to count)
//   rows N                            N rows are taken in so far (a few times a second at most,
//                                     and once more with the last count)
//   done                              the conversion is complete (or there was nothing to do)
//   failed RESULT<tab>CAUSE<tab>TEXT  it failed: StepResultWord, the cause and the message, both
//                                     percent-encoded so that any text passes whole
//
// A result is its last line. A worker that ends without one, or says nothing for a while, did not
// finish; the caller decides what that means.

#include "MigrationError.h"
#include "platform/TreeCopy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The worker's program file beside the main one, without the system's program suffix.
inline constexpr char ConversionWorkerProgram[] = "VelqConvWorker";
// Its arguments: the switch, the cache folder, and the count switch when row counts are wanted.
inline constexpr char ConversionWorkerSwitch[] = "--convert";
inline constexpr char ConversionWorkerCountSwitch[] = "--count-rows";
// What the migration writes to the worker once the cache it converts is in place; or, to a worker
// started after another was ended part-way, to have it roll back what that one left of its
// transaction (then it reports done, or a failure, as a conversion does).
inline constexpr char ConversionWorkerGoText[] = "go";
inline constexpr char ConversionWorkerRollBackText[] = "roll back";

// A cache made from the template is built under this name beside its place, and renamed into
// place once its rows are committed: until then nothing takes it for the cache, and a run cut
// short leaves no half-filled cache behind.
platform::NativePath TocCacheWorkingCopyPath(const platform::NativePath& Target);

// One line of the worker's report, read.
struct ConversionReport
{
    enum class Kind { Started, Total, Rows, Done, Failed, Unknown };
    Kind What = Kind::Unknown;
    std::int64_t Count = 0; // Total, Rows
    std::optional<MigrationError> Failure; // Failed
};
ConversionReport ParseConversionReport(std::string_view Line);

// The lines that the worker writes, with their line end.
std::string ConversionCountReport(ConversionReport::Kind What, std::int64_t Count);
std::string ConversionDoneReport();
std::string ConversionFailureReport(const MigrationError& Failure);

// The worker's own body, for the arguments after its program's name. Once it has reported its
// result it ends the process at once, with 0 after done and 1 after a failure, leaving its working
// folder to the program. Otherwise it returns the exit status: 0 when its input ended before the
// word to convert, 2 for arguments it does not take, 3 when the program that started it had ended
// already.
int RunConversionWorker(const std::vector<platform::NativePath>& Arguments);
