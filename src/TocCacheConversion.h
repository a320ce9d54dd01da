#pragma once

// The cache conversion itself, as the conversion worker runs it.

#include "MigrationError.h"
#include "platform/TreeCopy.h"

#include <cstdint>
#include <exception>
#include <functional>

// Who hears how the conversion goes. Each may be empty.
struct ConversionProgress
{
    // The rows that the old cache holds, once the engine has counted them; -1 when it could not.
    // When empty, nothing is counted.
    std::function<void(std::int64_t)> Total;
    // The rows taken in so far, after each hand-over of rows between the reading and the writing
    // thread.
    std::function<void(std::int64_t)> Rows;
    // The first failure of the old cache's reading, as soon as it is known: before the engine is
    // asked to let go of the file, which a damaged file can make it never do.
    std::function<void(const std::exception_ptr&)> Failed;
};

// Converts the old cache DBVELQ.FDB of the cache folder CacheFolder into DBVelq.DB there (made
// from the template beside the program when missing) in one transaction, then deletes the old
// cache. Returns quietly when there is no old cache. Raises MigrationError, classed by what
// failed; the new cache is then as it was and the old one stays. Needs a FirebirdEngine.
void ConvertTocCacheFolder(const platform::NativePath& CacheFolder, const ConversionProgress& Progress = {});

// Rolls back what a conversion ended part-way left of its transaction on the cache DBVelq.DB of
// CacheFolder: the journal beside it, which the database library rolls back when the cache is next
// opened; a journal that was not yet in use is taken away with the cache held exclusively. Nothing
// when there is none.
void RollBackTocCacheLeftovers(const platform::NativePath& CacheFolder);
