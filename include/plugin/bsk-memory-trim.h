// Gives the memory that the allocator keeps after a burst back to the system.
//
// Payload copies for clients that fall behind are allocated on the plugin's
// thread by the hundred thousand; once those clients are gone the blocks are
// free, but glibc keeps their pages inside its arenas (a heap shrinks only
// down to its highest block still in use), so the process would stay at its
// peak for good. Nothing here is a leak: the pages are free and reused.
#pragma once

#include <chrono>
#include <cstddef>

class bskMemoryTrim {
public:
    // How often Turn looks at the allocator.
    static constexpr std::chrono::seconds CHECK_INTERVAL{5};
    // Free bytes in the allocator's arenas from which a trim is worth it.
    static constexpr size_t TRIM_THRESHOLD = size_t{8} * 1024 * 1024;

    // Called once per turn of the plugin's loop, a point where it holds no
    // payload of its own. At most every CHECK_INTERVAL, it reads how much the
    // allocator holds free and, from TRIM_THRESHOLD on, releases every free
    // page of every arena. Does nothing where the C library has no such
    // calls.
    void Turn();

private:
    std::chrono::steady_clock::time_point next_check{};
};
