#include "bsk-websocket-replay.h"

#include <vector>

#include "bsk-websocket-refusal-log.h"

namespace bskws {

namespace {

// The bytes of a refused value that a refusal shows.
constexpr size_t MAX_VALUE_SHOWN = 40;

// The query's "name=value" pairs, in order; a pair without "=" has an empty
// value.
std::vector<std::pair<std::string, std::string>> QueryPairs(const std::string &target)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    const size_t mark = target.find('?');
    if (mark == std::string::npos) return pairs;
    size_t start = mark + 1;
    while (start <= target.size()) {
        size_t end = target.find('&', start);
        if (end == std::string::npos) end = target.size();
        const std::string pair = target.substr(start, end - start);
        const size_t equals = pair.find('=');
        pairs.emplace_back(pair.substr(0, equals),
            equals == std::string::npos ? std::string() : pair.substr(equals + 1));
        start = end + 1;
    }
    return pairs;
}

// Decimal digits alone, at most `most`, into `value`.
bool ReadNumber(const std::string &text, uint64_t most, uint64_t &value)
{
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return false;
        const auto step = static_cast<uint64_t>(digit - '0');
        if (value > most / 10 || (value == most / 10 && step > most % 10)) return false;
        value = value * 10 + step;
    }
    return true;
}

std::string Shown(const std::string &name, const std::string &value)
{
    return name + "=" + PrintableText(value, MAX_VALUE_SHOWN);
}

}  // namespace

std::string ReadReplayRequest(const std::string &target, const bskWebSocketHistory *history,
    ReplayRequest &replay)
{
    const size_t depth = history != nullptr ? history->Depth() : 0;
    bool seen = false;
    for (const auto &pair : QueryPairs(target)) {
        if (pair.first != "history") continue;
        uint64_t most = 0;
        if (seen || ! ReadNumber(pair.second, depth, most))
            return Shown(pair.first, pair.second) + ": history takes one integer from 0 to " +
                   std::to_string(depth);
        seen = true;
        replay.most = static_cast<size_t>(most);
    }
    return std::string();
}

}  // namespace bskws
