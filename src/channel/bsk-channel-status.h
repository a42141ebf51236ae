// What the transports' status figures share.
#pragma once

#include <chrono>
#include <cstdint>

// Milliseconds since the epoch, as JSON carries time.
int64_t bskChannel_EpochMilliseconds(std::chrono::system_clock::time_point when);
