#include "bsk-check.h"

#include <memory>

#include "bsk-problem-line.h"

namespace {

std::string Text(const nlohmann::json &object, const char *key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

void Problem(FILE *out, const std::string &config, const std::string &where,
    const std::string &what, const std::string &todo)
{
    std::fprintf(out, "%s\n", bskProblemLine(config, where, false, what, todo).c_str());
}

// The unix paths that `running` serves, one a line, as the check's
// "served_paths" parameter takes them.
std::string ServedPaths(bdPlugin *running)
{
    std::string served;
    if (running == nullptr) return served;
    nlohmann::json status;
    running->GetStatus(status);
    for (const auto &channel : status.value("channels", nlohmann::json::object())) {
        const std::string address = Text(channel, "bound_address");
        if (address.rfind("unix://", 0) == 0) served += address.substr(7) + "\n";
    }
    return served;
}

}  // namespace

bool bskRunCheck(bdPluginInitFunction init, const std::string &tag, const std::string &config,
    const std::set<std::string> &selected, FILE *out, std::set<std::string> *channels,
    bdPlugin *running)
{
    std::unique_ptr<bdPlugin> checker;
    try {
        checker.reset(init(tag, {{"plugin_type", "1"}, {"config_path", config}, {"mode", "check"},
                                    {"served_paths", ServedPaths(running)}}));
    }
    catch (const std::exception &e) {
        Problem(out, config, "file", std::string("the plugin could not check it: ") + e.what(),
            "see the line above");
        return false;
    }
    if (! checker) return false;
    nlohmann::json status;
    checker->GetStatus(status);
    const nlohmann::json check = status.value("check", nlohmann::json::object());

    for (const auto &problem : check.value("problems", nlohmann::json::array()))
        std::fprintf(out, "%s\n", bskProblemLine(config, problem).c_str());
    bool loads = check.value("loads", false);
    std::set<std::string> built;
    for (const auto &name : check.value("channels", nlohmann::json::array()))
        if (name.is_string()) built.insert(name.get<std::string>());
    std::string known;
    for (const std::string &name : built) known += (known.empty() ? "" : ", ") + name;
    for (const std::string &name : selected) {
        if (built.count(name) != 0) continue;
        Problem(out, config, "-C " + name, "no enabled channel of that name",
            "give one of: " + (known.empty() ? std::string("(none)") : known));
        loads = false;
    }
    std::fflush(out);
    if (channels != nullptr) channels->swap(built);
    return loads;
}
