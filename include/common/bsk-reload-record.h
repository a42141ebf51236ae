// The results of configuration loads, as the plugin's status carries them
// under "reloads". The plugin records the loads it makes; the driver records
// the reloads its own check refused before asking the plugin, and folds them
// in with Merge, so that one record, in one shape, answers "did the last
// reload work?" whoever said no.
#pragma once

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

struct bskReloadRecord {
    uint64_t successes = 0;
    uint64_t failures = 0;
    bool last_successful = false;
    int64_t last_ms = 0;          // epoch milliseconds of the last result; 0 before any
    int64_t last_success_ms = 0;  // of the last success; 0 before any

    void Record(bool success, int64_t now_ms)
    {
        (success ? successes : failures)++;
        last_successful = success;
        last_ms = now_ms;
        if (success) last_success_ms = now_ms;
    }

    // Adds `other`'s counts; the later of the two last results is the last.
    void Merge(const bskReloadRecord &other)
    {
        successes += other.successes;
        failures += other.failures;
        if (other.last_ms >= last_ms && other.last_ms != 0) {
            last_successful = other.last_successful;
            last_ms = other.last_ms;
        }
        last_success_ms = std::max(last_success_ms, other.last_success_ms);
    }

    nlohmann::json ToJson() const
    {
        return {{"success", successes}, {"failure", failures}, {"last_successful", last_successful},
            {"last_ms", last_ms}, {"last_success_ms", last_success_ms}};
    }

    // What ToJson gave; missing or mistyped members read as before any load.
    static bskReloadRecord FromJson(const nlohmann::json &json)
    {
        bskReloadRecord record;
        if (! json.is_object()) return record;
        record.successes = Unsigned(json, "success");
        record.failures = Unsigned(json, "failure");
        auto last = json.find("last_successful");
        record.last_successful = last != json.end() && last->is_boolean() && last->get<bool>();
        record.last_ms = Signed(json, "last_ms");
        record.last_success_ms = Signed(json, "last_success_ms");
        return record;
    }

private:
    static uint64_t Unsigned(const nlohmann::json &json, const char *key)
    {
        auto it = json.find(key);
        return it != json.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
    }
    static int64_t Signed(const nlohmann::json &json, const char *key)
    {
        auto it = json.find(key);
        return it != json.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
    }
};
