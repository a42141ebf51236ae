/*
 * Turns a status object into Prometheus text and reads this process's own figures from the system.
 * bskMetricsText passes one Exposition through four writers in turn; they read their own members
 * of the status and append finished families to the same text. Channel families come from a table
 * that says which channels a row describes and how its member becomes samples, while the other
 * writers hold their rows or calls themselves. bskProcessFigures works apart from this: its result
 * reaches the text only as the status's "process" member, so the key names and number types it
 * stores must match what ProcessFamilies looks up.
 */
#include "bsk-metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "bsk-reload-record.h"

namespace {

// A label value with the exposition format's three escapes.
std::string Label(const std::string &value)
{
    std::string text;
    for (char c : value) {
        // The backslash goes in first and the character itself follows at the end of the loop, so
        // a"b becomes a\"b. A newline is replaced whole instead, because a raw one would end the
        // sample's line.
        if (c == '\\' || c == '"') text += '\\';
        if (c == '\n') {
            text += "\\n";
            continue;
        }
        text += c;
    }
    return text;
}

// Gives 0 for a missing key and for a value of another type. JSON values built from signed C++
// integers count as another type even when positive, so counts must be stored unsigned to show up.
uint64_t Number(const nlohmann::json &object, const char *key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// A missing or non-string member gives an empty text, so the label it fills is still written, as
// type="".
std::string Text(const nlohmann::json &object, const char *key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Three decimals keep the milliseconds of a time in seconds: 12.3456 becomes 12.346, and 12
// becomes 12.000.
std::string Decimal(double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.3f", value);
    return text;
}

// The text of one family at a time: its HELP and TYPE lines only when it has
// a sample, so that a family that applies to no channel leaves no trace.
class Exposition {
public:
    void Begin(const char *family_name, const char *family_type, const char *family_help)
    {
        name = family_name;
        type = family_type;
        help = family_help;
        // Samples not yet closed with End are discarded here; the families already in `text` stay.
        samples.clear();
    }
    // `labels` without braces; empty for none.
    void Sample(const std::string &labels, const std::string &value)
    {
        // With the name bsk_reloads_total, labels result="success" and value 4 this adds the line:
        // bsk_reloads_total{result="success"} 4. The value of a label must already have been
        // through Label.
        samples += name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
    }
    void Sample(const std::string &labels, uint64_t value)
    {
        Sample(labels, std::to_string(value));
    }
    void End()
    {
        if (samples.empty()) return;
        // The help text goes in unescaped, so it must hold no line break or backslash.
        text += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + samples;
    }

    std::string text;

private:
    std::string name;
    std::string type;
    std::string help;
    // The open family's finished lines, held back until End knows whether there are any.
    std::string samples;
};

// Which channels a family describes. A channel that connects out (its status
// has "connected": nats) listens for nothing and has no clients of its own;
// APPLIES_KEYED: those whose status has the family's key.
enum Applies { APPLIES_ALL, APPLIES_LISTENERS, APPLIES_OUTBOUND, APPLIES_KEYED };
// How a family's samples come from a channel's status member: a number, a
// boolean as 1 or 0, an object of counts by reason, or the reasons of
// "clients_dropped" that are not in "clients_disconnected" (the ends the
// channel decided on, bsk-channel-status.cpp).
enum Shape { SHAPE_NUMBER, SHAPE_FLAG, SHAPE_REASONS, SHAPE_CUT_OFF };

// One row of the table below. The pointers are not owned and are meant for string literals.
struct ChannelFamily {
    const char *name;
    const char *type;
    const char *help;
    // The channel's status member to read; for APPLIES_KEYED its presence also decides whether the
    // family applies.
    const char *key;
    Applies applies;
    Shape shape;
};

// The order of the rows is the order of the output. A SHAPE_NUMBER row writes 0 for a channel that
// applies but lacks the key, so a member that only some channels have needs APPLIES_KEYED to stay
// out of the others.
const ChannelFamily CHANNEL_FAMILIES[] = {
    {"bsk_channel_listening", "gauge", "1 while the channel's listener is open.", "listening",
        APPLIES_LISTENERS, SHAPE_FLAG},
    {"bsk_channel_connected", "gauge", "1 while the channel is connected to a server.", "connected",
        APPLIES_OUTBOUND, SHAPE_FLAG},
    {"bsk_channel_clients", "gauge", "Clients connected now.", "clients", APPLIES_LISTENERS,
        SHAPE_NUMBER},
    {"bsk_channel_clients_accepted_total", "counter", "Clients taken on.", "clients_accepted",
        APPLIES_LISTENERS, SHAPE_NUMBER},
    {"bsk_channel_clients_refused_total", "counter",
        "Connections that could not be taken on, by reason.", "clients_refused_by_reason",
        APPLIES_LISTENERS, SHAPE_REASONS},
    {"bsk_channel_clients_disconnected_total", "counter",
        "Clients that left: they hung up or their connection failed, by reason.",
        "clients_disconnected", APPLIES_LISTENERS, SHAPE_REASONS},
    {"bsk_channel_clients_dropped_total", "counter", "Clients the channel cut off, by reason.",
        "clients_dropped", APPLIES_LISTENERS, SHAPE_CUT_OFF},
    {"bsk_channel_payloads_total", "counter", "Payloads addressed to the channel.", "payloads",
        APPLIES_ALL, SHAPE_NUMBER},
    {"bsk_channel_sent_bytes_total", "counter", "Bytes handed to clients' connections.",
        "bytes_sent", APPLIES_ALL, SHAPE_NUMBER},
    {"bsk_channel_waiting_bytes", "gauge", "Bytes waiting in memory for the channel's clients.",
        "bytes_waiting", APPLIES_ALL, SHAPE_NUMBER},
    {"bsk_channel_io_threads", "gauge", "The I/O threads of the channel's WebSocket server.",
        "io_threads", APPLIES_KEYED, SHAPE_NUMBER},
    {"bsk_channel_reconnects_total", "counter",
        "Times the channel regained a server after losing one.", "reconnects", APPLIES_OUTBOUND,
        SHAPE_NUMBER},
    {"bsk_channel_payloads_unconfirmed_total", "counter",
        "Payloads sent that a lost connection left unconfirmed: possibly lost.",
        "payloads_unconfirmed", APPLIES_OUTBOUND, SHAPE_NUMBER},
    {"bsk_channel_payloads_dropped_total", "counter", "Payloads the channel dropped, by reason.",
        "payloads_dropped_by_reason", APPLIES_ALL, SHAPE_REASONS},
};

bool Describes(const ChannelFamily &family, const nlohmann::json &channel)
{
    if (family.applies == APPLIES_KEYED) return channel.contains(family.key);
    // The key's presence counts, not its value: a channel that has lost its server has "connected"
    // false and is still outbound.
    const bool outbound = channel.contains("connected");
    // The comparison serves both remaining kinds: for a listener family the left side is false,
    // which matches a channel that is not outbound.
    return family.applies == APPLIES_ALL || (family.applies == APPLIES_OUTBOUND) == outbound;
}

void ChannelSamples(Exposition &out, const ChannelFamily &family, const std::string &labels,
    const nlohmann::json &channel)
{
    if (family.shape == SHAPE_NUMBER) return out.Sample(labels, Number(channel, family.key));
    // The fallback covers a missing key only; a member that is present but not a boolean makes
    // value() throw.
    if (family.shape == SHAPE_FLAG)
        return out.Sample(labels, channel.value(family.key, false) ? uint64_t{1} : uint64_t{0});
    // A missing object of reasons becomes an empty one, which gives no samples and so may leave
    // the whole family out.
    const nlohmann::json reasons = channel.value(family.key, nlohmann::json::object());
    const nlohmann::json left = channel.value("clients_disconnected", nlohmann::json::object());
    for (const auto &reason : reasons.items()) {
        // For example, with "clients_dropped" {"a": 3, "b": 2} and "clients_disconnected" {"a":
        // 3}, only b is written, with 2. The reason's presence in the second object is what
        // excludes it, whatever its count there.
        if (family.shape == SHAPE_CUT_OFF && left.contains(reason.key())) continue;
        // The comma relies on `labels` not being empty, which holds because ChannelFamilies passes
        // the channel and type labels. A reason whose count is 0 is written too.
        out.Sample(labels + ",reason=\"" + Label(reason.key()) + "\"",
            reason.value().is_number_unsigned() ? reason.value().get<uint64_t>() : 0);
    }
}

void ChannelFamilies(Exposition &out, const nlohmann::json &status)
{
    const nlohmann::json channels = status.value("channels", nlohmann::json::object());
    // Families are the outer loop and channels the inner one because the format wants all samples
    // of a family together under one HELP and TYPE. Looping over channels first would repeat those
    // lines for every channel.
    for (const ChannelFamily &family : CHANNEL_FAMILIES) {
        out.Begin(family.name, family.type, family.help);
        for (const auto &entry : channels.items()) {
            const nlohmann::json &channel = entry.value();
            if (! Describes(family, channel)) continue;
            ChannelSamples(out, family,
                "channel=\"" + Label(entry.key()) + "\",type=\"" + Label(Text(channel, "type")) +
                    "\"",
                channel);
        }
        out.End();
    }
}

// The families of a bsk-run relay's input (bskRunNatsInput::Status).
void InputFamilies(Exposition &out, const nlohmann::json &status)
{
    auto input = status.find("input");
    // Without an input object in the status, none of these families appears.
    if (input == status.end() || ! input->is_object()) return;
    const std::string labels = "input=\"" + Label(Text(*input, "type")) + "\",subject=\"" +
                               Label(Text(*input, "subject")) + "\"";
    const struct {
        const char *name, *type, *help, *key;
    } families[] = {
        {"bsk_input_connected", "gauge", "1 while the input is connected to a server.",
            "connected"},
        {"bsk_input_messages_total", "counter", "Messages taken and handed to the plugin.",
            "messages"},
        {"bsk_input_slow_consumer_episodes_total", "counter",
            "Times the input began to drop messages as a slow consumer.", "slow_consumer_episodes"},
        {"bsk_input_messages_dropped_total", "counter",
            "Messages dropped as a slow consumer before the input could take them.",
            "messages_dropped"},
    };
    for (const auto &family : families) {
        out.Begin(family.name, family.type, family.help);
        const nlohmann::json value = input->value(family.key, nlohmann::json());
        // Booleans need their own branch, since Number would turn true into 0. A missing member
        // arrives here as null and ends up as a sample of 0.
        if (value.is_boolean())
            out.Sample(labels, value.get<bool>() ? uint64_t{1} : uint64_t{0});
        else
            out.Sample(labels, Number(*input, family.key));
        out.End();
    }
}

void BuildAndReloadFamilies(Exposition &out, const nlohmann::json &status)
{
    // The value carries nothing; the versions are in the labels, where a query can join them to
    // other series.
    out.Begin("bsk_build_info", "gauge", "Always 1; the plugin's and the host's versions.");
    out.Sample("version=\"" + Label(Text(status, "version")) + "\",host_version=\"" +
                   Label(Text(status, "host_version")) + "\"",
        uint64_t{1});
    out.End();

    auto reloads = status.find("reloads");
    // Only the build information is written for a status without "reloads".
    if (reloads == status.end()) return;
    const bskReloadRecord record = bskReloadRecord::FromJson(*reloads);
    out.Begin("bsk_reloads_total", "counter",
        "Configuration loads, the first included, and reloads refused, by result.");
    out.Sample("result=\"success\"", record.successes);
    out.Sample("result=\"failure\"", record.failures);
    out.End();
    out.Begin("bsk_last_reload_successful", "gauge", "1 when the last load or reload worked.");
    out.Sample("", record.last_successful ? uint64_t{1} : uint64_t{0});
    out.End();
    out.Begin("bsk_last_reload_success_timestamp_seconds", "gauge",
        "When the last successful load was, in seconds since the epoch; 0 before any.");
    // The conversion to double before the division keeps the fraction: 1500 ms is written as
    // 1.500.
    out.Sample("", Decimal(static_cast<double>(record.last_success_ms) / 1000));
    out.End();
}

// bskProcessFigures's, under the names a Prometheus client library gives them.
void ProcessFamilies(Exposition &out, const nlohmann::json &status)
{
    auto process = status.find("process");
    if (process == status.end() || ! process->is_object()) return;
    const struct {
        const char *name, *type, *help, *key;
    } families[] = {
        {"process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.",
            "cpu_seconds"},
        {"process_start_time_seconds", "gauge",
            "Start time of the process since unix epoch in seconds.", "start_time_seconds"},
        {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
            "resident_memory_bytes"},
        {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
            "virtual_memory_bytes"},
        {"process_open_fds", "gauge", "Number of open file descriptors.", "open_fds"},
        {"process_max_fds", "gauge", "Maximum number of open file descriptors.", "max_fds"},
    };
    for (const auto &family : families) {
        auto value = process->find(family.key);
        // A figure that could not be read is left out, not written as a misleading 0.
        if (value == process->end()) continue;
        out.Begin(family.name, family.type, family.help);
        // The CPU and start times are stored as doubles and the rest as unsigned integers; Number
        // would give 0 for a double.
        if (value->is_number_float())
            out.Sample("", Decimal(value->get<double>()));
        else
            out.Sample("", Number(*process, family.key));
        out.End();
    }
}

// The fields of /proc/self/stat after the command name, which may hold
// blanks and parentheses itself: [0] is field 3, the state.
std::vector<std::string> StatFields()
{
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    // The last parenthesis ends the name even if the name holds one: "42 (a) b) S 1" leaves the
    // fields S and 1.
    const size_t end = line.rfind(')');
    std::vector<std::string> fields;
    if (end == std::string::npos) return fields;
    std::istringstream rest(line.substr(end + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// Seconds since the epoch at which the system booted, from /proc/stat; 0 when
// it cannot be read.
uint64_t BootTime()
{
    std::ifstream in("/proc/stat");
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test. The number begins after the six characters of "btime ".
    for (std::string line; std::getline(in, line);)
        if (line.rfind("btime ", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

uint64_t OpenDescriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    uint64_t count = 0;
    // Skips the "." and ".." entries; descriptors are listed by their decimal numbers.
    while (const struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') count++;
    closedir(dir);
    return count;
}

// The CPU time, start time and memory of this process from /proc/self/stat
// into `figures`. Throws std::invalid_argument on a field that is no number.
void AddStatFigures(nlohmann::json &figures)
{
    const std::vector<std::string> stat = StatFields();
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    // The highest field used is 24, at index 21, so at least 22 entries are needed. An unreadable
    // file gives an empty list and also ends here, with `figures` untouched.
    if (stat.size() <= 21 || ticks <= 0 || page <= 0) return;
    // Fields 14 and 15 (utime, stime) and 22 to 24 (starttime, vsize, rss).
    const auto field = [&stat](size_t number) { return std::stoull(stat[number - 3]); };
    const double per_second = static_cast<double>(ticks);
    // CPU times are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make 3
    // seconds.
    figures["cpu_seconds"] = static_cast<double>(field(14) + field(15)) / per_second;
    const uint64_t boot = BootTime();
    // The start time is counted in ticks since boot, so it means nothing without the boot time and
    // is then left out. With boot at 1000 and 500 ticks at 100 a second, the result is 1005.
    if (boot != 0)
        figures["start_time_seconds"] =
            static_cast<double>(boot) + static_cast<double>(field(22)) / per_second;
    figures["virtual_memory_bytes"] = field(23);
    // This field counts pages, unlike the virtual size, which is already in bytes: 10 pages of
    // 4096 bytes give 40960.
    figures["resident_memory_bytes"] = field(24) * static_cast<uint64_t>(page);
}

}  // namespace

std::string bskMetricsText(const nlohmann::json &status)
{
    Exposition out;
    BuildAndReloadFamilies(out, status);
    ChannelFamilies(out, status);
    InputFamilies(out, status);
    ProcessFamilies(out, status);
    return out.text;
}

nlohmann::json bskProcessFigures()
{
    nlohmann::json figures = nlohmann::json::object();
    try {
        // Filled by reference, so figures stored before an exception stay, while those after the
        // bad field are missing along with it.
        AddStatFigures(figures);
    }
    // A field that is not a number: the figures it would give are left out.
    catch (const std::exception &) {
    }
    figures["open_fds"] = OpenDescriptors();
    struct rlimit limit {};
    // The soft limit is reported, as that is the one at which opening another descriptor fails. If
    // the call fails, the key is left out and so is its family.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        figures["max_fds"] = static_cast<uint64_t>(limit.rlim_cur);
    return figures;
}
