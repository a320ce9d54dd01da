// A shared library under the database client's file name whose client breaks, as a damaged or
// foreign installation may: VELQ_BREAK_AT_LOAD crashes as the library is loaded,
// VELQ_BREAK_AT_CALL crashes in the client's entry point, VELQ_OUT_OF_MEMORY runs out of memory
// there. The tests put it first on the library search path of the program they start.

#include <csignal>
#include <new>

namespace Firebird {
class IMaster;
}

#ifdef VELQ_BREAK_AT_LOAD
__attribute__((constructor)) static void BreakAtLoad()
{
    std::raise(SIGSEGV);
}
#endif

extern "C" Firebird::IMaster* fb_get_master_interface()
{
#ifdef VELQ_OUT_OF_MEMORY
    throw std::bad_alloc();
#else
    std::raise(SIGSEGV);
    return nullptr;
#endif
}
