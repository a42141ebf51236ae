/*
 * Runs one configuration check from start to finish: it creates a plugin instance in check mode,
 * reads the verdict from that instance's status JSON, prints the problems and returns a result.
 * The status is taken once, right after creation, and the instance is destroyed when the check
 * returns. The summary is a separate call that works only from the returned result.
 */
#include "bsk-check.h"

#include <memory>

#include "bsk-problem-line.h"

namespace {

// A missing key and a value that is not a string both give "", so callers need no type check of
// their own.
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

bskRunCheckResult bskRunCheck(bdPluginInitFunction init, const std::string &tag,
    const std::string &config, const std::set<std::string> &selected, FILE *out, bdPlugin *running)
{
    bskRunCheckResult result;
    std::unique_ptr<bdPlugin> checker;
    try {
        checker.reset(init(tag, {{"plugin_type", "1"}, {"config_path", config}, {"mode", "check"},
                                    {"served_paths", ServedPaths(running)}}));
    }
    catch (const std::exception &e) {
        Problem(out, config, "file", std::string("the plugin could not check it: ") + e.what(),
            "see the line above");
        // `loads` is still false here, so a creation that throws counts as a file that does not
        // load.
        return result;
    }
    if (! checker) return result;
    nlohmann::json status;
    checker->GetStatus(status);
    const nlohmann::json check = status.value("check", nlohmann::json::object());

    for (const auto &problem : check.value("problems", nlohmann::json::array())) {
        std::fprintf(out, "%s\n", bskProblemLine(config, problem).c_str());
        auto severity = problem.find("severity");
        // Problems of another severity are printed but not counted; whether the file loads comes
        // from "loads" below.
        if (severity != problem.end() && *severity == "warning") result.warnings++;
    }
    result.loads = check.value("loads", false);
    for (const auto &name : check.value("channels", nlohmann::json::array()))
        if (name.is_string()) result.channels.insert(name.get<std::string>());
    std::string known;
    for (const std::string &name : result.channels) known += (known.empty() ? "" : ", ") + name;
    for (const std::string &name : selected) {
        if (result.channels.count(name) != 0) continue;
        Problem(out, config, "-C " + name, "no enabled channel of that name",
            "give one of: " + (known.empty() ? std::string("(none)") : known));
        // An unmatched name overrides the plugin's verdict: with channels a and b, selecting c
        // prints "a, b" as the choices and fails the check.
        result.loads = false;
    }
    std::fflush(out);
    return result;
}

void bskRunCheckSummary(FILE *out, const std::string &config, const bskRunCheckResult &result)
{
    std::fprintf(out, "%s\n",
        bskCheckSummaryLine(config, result.channels.size(), result.warnings).c_str());
    std::fflush(out);
}
