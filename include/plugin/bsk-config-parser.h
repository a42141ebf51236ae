// The configuration file's parser: strict JSON, no comments, with bounds that
// keep a mistaken or hostile file from costing the host its stack or its
// memory.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

// Arrays and objects may nest this deep, the top-level value counting as one.
// Copying, comparing and printing a value recurse once per level, so no value
// deeper than this is ever built.
constexpr size_t BSK_CONFIG_MAX_DEPTH = 64;
// The most bytes of a configuration file that are read.
constexpr size_t BSK_CONFIG_MAX_SIZE = size_t{64} * 1024 * 1024;

// The refusal of a text or file longer than BSK_CONFIG_MAX_SIZE.
class bskConfigTooLarge : public std::runtime_error {
public:
    bskConfigTooLarge();
};

// A syntax error, with the parser's reason and the byte offset it stopped at
// (one past the byte at fault), so that a checker can name the line.
class bskConfigSyntaxError : public std::runtime_error {
public:
    bskConfigSyntaxError(const std::string &reason, size_t byte);
    size_t byte;
};

// Parses the first JSON value of `text`; whatever follows it is not examined.
// Throws bskConfigSyntaxError on a syntax error, std::runtime_error with the
// reason on nesting deeper than BSK_CONFIG_MAX_DEPTH, and bskConfigTooLarge
// on a text longer than BSK_CONFIG_MAX_SIZE. Nothing recursive runs on the text.
nlohmann::json bskParseConfig(const std::string &text);
