/*
 * Checks a configuration file by creating a plugin instance in check mode and turning the JSON of
 * its status into lines of text. Unix socket paths held by a running instance are collected first
 * and passed to the new one; then problems are printed, and the selected channel names are
 * compared with those the check reports. The answer is the check's own verdict, which an unknown
 * selected name can only turn to false.
 */
#include "bsk-check.h"

#include <memory>

namespace {

// An absent key and a value of another type both give an empty string, so an odd status shortens a
// line instead of throwing.
std::string Text(const nlohmann::json &object, const char *key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

bool bskRunCheck(bdPluginInitFunction init, const std::string &tag, const std::string &config,
    const std::set<std::string> &selected, FILE *out, bdPlugin *running)
{
    std::string served;
    if (running != nullptr) {
        nlohmann::json status;
        running->GetStatus(status);
        for (const auto &channel : status.value("channels", nlohmann::json::object())) {
            // The prefix is seven characters long, so the prefix followed by /run/a.sock adds the
            // line /run/a.sock; other kinds of address add nothing.
            const std::string address = Text(channel, "bound_address");
            if (address.rfind("unix://", 0) == 0) served += address.substr(7) + "\n";
        }
    }
    std::unique_ptr<bdPlugin> checker;
    try {
        checker.reset(init(tag, {{"plugin_type", "1"}, {"config_path", config}, {"mode", "check"},
                                    {"served_paths", served}}));
    }
    catch (const std::exception &e) {
        std::fprintf(out, "%s: file: the plugin could not check it: %s; see the line above\n",
            config.c_str(), e.what());
        return false;
    }
    if (! checker) return false;
    nlohmann::json status;
    checker->GetStatus(status);
    const nlohmann::json check = status.value("check", nlohmann::json::object());

    for (const auto &problem : check.value("problems", nlohmann::json::array())) {
        const bool warning = Text(problem, "severity") == "warning";
        std::fprintf(out, "%s: %s: %s%s; %s\n", config.c_str(), Text(problem, "where").c_str(),
            warning ? "warning: " : "", Text(problem, "what").c_str(),
            Text(problem, "todo").c_str());
    }
    // A status without a verdict counts as a file that does not load. The problems printed above
    // do not alter the verdict here, so warnings alone need not fail a file.
    bool loads = check.value("loads", false);
    const nlohmann::json channels = check.value("channels", nlohmann::json::array());
    std::string known;
    for (const auto &name : channels)
        known += (known.empty() ? "" : ", ") + name.get<std::string>();
    for (const std::string &name : selected) {
        bool found = false;
        for (const auto &channel : channels) found = found || channel.get<std::string>() == name;
        if (found) continue;
        std::fprintf(out, "%s: -C %s: no enabled channel of that name; give one of: %s\n",
            config.c_str(), name.c_str(), known.empty() ? "(none)" : known.c_str());
        loads = false;
    }
    std::fflush(out);
    return loads;
}
