#include "bsk-memory-trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
#define BSK_HAVE_MALLOC_TRIM 1
#endif

void bskMemoryTrim::Turn()
{
#ifdef BSK_HAVE_MALLOC_TRIM
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check) return;
    next_check = now + CHECK_INTERVAL;

    // The free bytes of all arenas. They still count pages that an earlier
    // trim released, so a heap that stays fragmented is trimmed again at
    // every check; releasing a page twice costs little, and which free pages
    // were written again since cannot be told from here.
    if (mallinfo2().fordblks >= TRIM_THRESHOLD) malloc_trim(0);
#endif
}
