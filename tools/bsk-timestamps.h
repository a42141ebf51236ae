// Prefixes every line written to standard error with an ISO 8601 UTC time
// with milliseconds ("2026-12-16T07:40:01.123Z "), whoever writes it: the
// driver, the host library or the plugin.
#pragma once

#include <string>
#include <thread>

class bskTimestamps {
public:
    // Redirects standard error through a pipe read by a thread of its own.
    // Does nothing (and stays harmless) when the pipe cannot be made.
    bskTimestamps();
    // Flushes, puts standard error back and writes out what is left.
    ~bskTimestamps();
    bskTimestamps(const bskTimestamps &) = delete;
    bskTimestamps &operator=(const bskTimestamps &) = delete;

    // The current time in the prefix's form, without the trailing blank.
    static std::string Now();

private:
    void Run(int input);

    int original = -1;  // the real standard error, owned
    std::thread reader;
};
