// The host's global configuration, variable expansion and version text.
#include <string>

#include "brellind.h"

#ifndef BD_HOST_VERSION
// Must be a string literal, since the version text below joins it to its neighbours at compile
// time. A build can define its own.
#define BD_HOST_VERSION "4.2.0"
#endif

bdGlobalConfig &bdGlobalConfig::GetInstance()
{
    static bdGlobalConfig instance;
    return instance;
}

// Makes a single pass and does not scan inserted text again, so a value that contains "${b}" is
// kept literally and cannot loop. With x set to 1, "a${x}b" becomes "a1b".
void bd_expand_variables(const std::string &input, std::string &output,
    std::map<std::string, std::string> &variables)
{
    std::string result;
    result.reserve(input.size());
    size_t pos = 0;
    while (pos < input.size()) {
        size_t open = input.find("${", pos);
        if (open == std::string::npos) break;
        size_t close = input.find('}', open + 2);
        if (close == std::string::npos) break;
        result.append(input, pos, open - pos);
        auto it = variables.find(input.substr(open + 2, close - open - 2));
        if (it != variables.end())
            result.append(it->second);
        else
            result.append(input, open, close - open + 1);
        pos = close + 1;
    }
    result.append(input, pos, std::string::npos);
    // Assigned only at the end, so `input` and `output` may be the same string.
    output = std::move(result);
}

const std::string &bd_get_version_and_features(bool full)
{
    static const std::string version = "brellind/" BD_HOST_VERSION " (Linux; stand-in)";
    static const std::string features = version + " +sink +json +tls";
    return full ? features : version;
}
