#include "bsk-run-status.h"

#include <chrono>
#include <utility>

bskRunStatus::bskRunStatus(bdPluginSink *plugin, InputStatus input)
    : plugin(plugin), input(std::move(input))
{}

void bskRunStatus::ReloadRefused()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::lock_guard<std::mutex> guard(lock);
    refused.Record(false, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

nlohmann::json bskRunStatus::Get() const
{
    nlohmann::json status;
    plugin->GetStatus(status);
    status["host_version"] = bd_get_version_and_features(false);
    nlohmann::json figures = input ? input() : nlohmann::json();
    if (! figures.is_null()) status["input"] = std::move(figures);
    bskReloadRecord reloads = bskReloadRecord::FromJson(status.value("reloads", nlohmann::json()));
    {
        std::lock_guard<std::mutex> guard(lock);
        reloads.Merge(refused);
    }
    status["reloads"] = reloads.ToJson();
    return status;
}
