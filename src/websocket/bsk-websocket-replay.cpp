/*
 * Parses and judges what a client's upgrade request asks of the history. ReadReplayRequest splits
 * the query into pairs, keeps the three names it knows, settles whether the client speaks the
 * subprotocol, and then reads either "history" or, through ReadResume, "epoch" with "since". The
 * first fault found ends the reading and comes back as the text of the refusal. `replay` may be
 * partly filled by then, so it counts only when the returned text is empty.
 */
#include "bsk-websocket-replay.h"

#include <map>
#include <vector>

#include "bsk-websocket-refusal-log.h"

namespace bskws {

namespace {

// The bytes of a refused value that a refusal shows.
constexpr size_t MAX_VALUE_SHOWN = 40;
// The refusal text in ReadResume and the format comment there state this limit in words; change
// them together.
constexpr size_t MAX_EPOCH_LENGTH = 32;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The query's "name=value" pairs, in order; a pair without "=" has an empty
// value.
Pairs QueryPairs(const std::string &target)
{
    Pairs pairs;
    const size_t mark = target.find('?');
    if (mark == std::string::npos) return pairs;
    size_t start = mark + 1;
    // With "<=", a query that ends in "&" gives a last pair with an empty name, which
    // OurParameters skips; substr accepts a start equal to the size.
    while (start <= target.size()) {
        size_t end = target.find('&', start);
        if (end == std::string::npos) end = target.size();
        const std::string pair = target.substr(start, end - start);
        const size_t equals = pair.find('=');
        // Splits at the first "=", so "a=b=c" gives "a" and "b=c". Nothing is percent-decoded.
        pairs.emplace_back(pair.substr(0, equals),
            equals == std::string::npos ? std::string() : pair.substr(equals + 1));
        start = end + 1;
    }
    return pairs;
}

// Decimal digits alone, at most `most`, into `value`.
bool ReadNumber(const std::string &text, uint64_t most, uint64_t &value)
{
    // UINT64_MAX has 20 digits. Leading zeros count towards the length.
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return false;
        const auto step = static_cast<uint64_t>(digit - '0');
        // Tested before multiplying, so `value` cannot overflow even when `most` is UINT64_MAX.
        // With `most` 25, "26" fails as 2 equals 25 / 10 and 6 exceeds 5, and "30" fails as 3
        // exceeds 2.
        if (value > most / 10 || (value == most / 10 && step > most % 10)) return false;
        value = value * 10 + step;
    }
    return true;
}

bool IsEpoch(const std::string &text)
{
    if (text.empty() || text.size() > MAX_EPOCH_LENGTH) return false;
    for (const char c : text)
        if (! ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

std::string Trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether the comma-separated list offers `protocol`.
bool Offers(const std::string &protocols, const char *protocol)
{
    size_t start = 0;
    for (;;) {
        const size_t end = protocols.find(',', start);
        // For the last item `end` is npos, and the oversized length makes substr take the rest.
        // The comparison is exact, letter case included.
        if (Trimmed(protocols.substr(start, end - start)) == protocol) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

std::string Shown(const std::string &name, const std::string &value)
{
    return name + "=" + PrintableText(value, MAX_VALUE_SHOWN);
}

// Our parameters by name, each once; false with `why` for one given twice.
bool OurParameters(const Pairs &pairs, std::map<std::string, std::string> &ours, std::string &why)
{
    for (const auto &pair : pairs) {
        if (pair.first != "history" && pair.first != "epoch" && pair.first != "since") continue;
        // emplace does not replace an existing entry, so a second "history" is refused even when
        // its value is the same.
        if (! ours.emplace(pair.first, pair.second).second) {
            why = Shown(pair.first, pair.second) + ": " + pair.first + " is given twice";
            return false;
        }
    }
    return true;
}

std::string ReadResume(const std::map<std::string, std::string> &ours,
    const bskWebSocketHistory &history, ReplayRequest &replay)
{
    auto epoch = ours.find("epoch");
    auto since = ours.find("since");
    // The caller comes here when at least one of the two is present, so this catches the one sent
    // alone.
    if (epoch == ours.end() || since == ours.end())
        return "epoch and since go together, with the subprotocol bsk.v1";
    if (! IsEpoch(epoch->second))
        return Shown(epoch->first, epoch->second) + ": epoch takes 1 to 32 letters and digits";
    if (! ReadNumber(since->second, UINT64_MAX, replay.since))
        return Shown(since->first, since->second) + ": since takes an integer from 0";
    replay.epoch = epoch->second;
    replay.resume = true;
    // Next is the number the next payload will get. If it is 8, the last is 7: since=7 is accepted
    // and leaves nothing to catch up on, since=8 is refused.
    const uint64_t last = history.Next() - 1;
    // Numbers of another epoch cannot be compared with this channel's, so such a request passes
    // with any `since`.
    if (replay.epoch == history.Epoch() && replay.since > last)
        return Shown(since->first, since->second) + ": since is beyond the channel's last " +
               "payload, " + std::to_string(last);
    return std::string();
}

}  // namespace

std::string ReadReplayRequest(const std::string &target, const std::string &protocols,
    const bskWebSocketHistory *history, ReplayRequest &replay)
{
    std::map<std::string, std::string> ours;
    std::string why;
    if (! OurParameters(QueryPairs(target), ours, why)) return why;
    replay.framed = history != nullptr && Offers(protocols, FRAMED_PROTOCOL);
    // Without a history the depth is 0, and "history=0" is the only value accepted.
    const size_t depth = history != nullptr ? history->Depth() : 0;
    auto most = ours.find("history");
    if (most != ours.end()) {
        uint64_t count = 0;
        if (! ReadNumber(most->second, depth, count))
            return Shown(most->first, most->second) + ": history takes one integer from 0 to " +
                   std::to_string(depth);
        // The cast loses nothing, as `count` is at most `depth`. Without the parameter, `most`
        // keeps its default of SIZE_MAX, which sets no limit.
        replay.most = static_cast<size_t>(count);
    }
    if (ours.count("epoch") == 0 && ours.count("since") == 0) return std::string();
    // Must come before ReadResume: `framed` is true only with a history, which is what makes
    // dereferencing the pointer below valid.
    if (! replay.framed) return "epoch and since need the subprotocol bsk.v1";
    if (most != ours.end()) return "history and since do not go together";
    return ReadResume(ours, *history, replay);
}

std::string ReplayLine(char kind, const std::string &first, uint64_t second)
{
    // `first` is text because it holds an epoch in one kind of line and a number in the other:
    // 'g', "3" and 7 give "g 3 7".
    return std::string(1, kind) + " " + first + " " + std::to_string(second);
}

}  // namespace bskws
