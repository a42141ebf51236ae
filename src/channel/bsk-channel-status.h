// What the transports' status figures share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Milliseconds since the epoch, as JSON carries time.
int64_t bskChannel_EpochMilliseconds(std::chrono::system_clock::time_point when);

// True when a client whose connection ended for `reason` (a key of a
// channel status's "clients_dropped") left by itself, rather than being cut
// off by the channel.
bool bskChannel_ClientLeft(const std::string &reason);
