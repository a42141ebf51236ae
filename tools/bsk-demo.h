// Synthetic flow records for trying the plugin without a traffic source.
#pragma once

#include <cstdint>
#include <random>
#include <string>

// One flow record as a single line of JSON, line end included.
std::string bskDemoFlowRecord(std::mt19937_64 &random, uint64_t sequence);
