// bsk-run: loads a sink plugin the way the host daemon does and feeds it
// payloads, so that the plugin can be run, watched and tested on its own.
//
// One payload per input line (its line end included), or synthetic flow
// records with --demo. SIGHUP reloads the plugin's configuration; SIGUSR1
// prints the plugin's status; SIGINT and SIGTERM stop it. End of input does
// not stop the driver: clients stay served until a signal comes. The
// configuration is checked before the plugin starts and before a reload is
// passed on (--no-check skips both).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "brellind.h"
#include "bsk-check.h"
#include "bsk-demo.h"
#include "bsk-log.h"
#include "bsk-metrics.h"
#include "bsk-run-input.h"
#include "bsk-run-nats.h"
#include "bsk-run-status.h"
#include "bsk-timestamps.h"

namespace {

constexpr const char *PLUGIN_FILE = "libbrellin-sink-socket.so.0";
// The longest input line (its line end included) made into a payload, unless
// --max-line says otherwise: a binary file given as input by mistake must
// not take the driver's memory with it.
constexpr size_t DEFAULT_MAX_LINE = size_t{16} * 1024 * 1024;
constexpr size_t MAX_MAX_LINE = size_t{1024} * 1024 * 1024;
// Where an installed bsk-run finds the plugin, relative to its own folder
// unless absolute; a bsk-run in the build tree finds it beside itself.
constexpr const char *PLUGIN_DIR_FROM_BIN = BSK_PLUGIN_DIR_FROM_BIN;

// The folder of the running bsk-run, "." when it cannot be read.
std::string SelfDir()
{
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return ".";
    std::string dir(self, static_cast<size_t>(length));
    return dir.substr(0, dir.rfind('/'));
}

// The build tree's bsk-run reads the source tree's sample, so that tests and
// scripts/demo run without installing. An installed bsk-run reads the
// operator's file that `cmake --install` puts in the prefix's configuration
// folder (etc/brellin-sink-socket), found from its own folder so that the
// installed tree can be moved; an absolute configuration folder is used as
// it stands. The build tree is recognised by its folder, not by the presence
// of the source tree, which an installed copy may well sit beside.
std::string DefaultConfig()
{
    std::string dir = SelfDir();
    char *built = realpath(BSK_BUILD_DIR, nullptr);
    bool in_build_tree = built != nullptr && dir == built;
    std::free(built);
    if (in_build_tree) return BSK_DEFAULT_CONFIG;
    const std::string from_bin = BSK_CONFIG_FROM_BIN;
    return from_bin.front() == '/' ? from_bin : dir + "/" + from_bin;
}

struct Options {
    std::string config = DefaultConfig();
    std::string plugin;
    std::string tag = "sink-socket";
    std::string type = "1";
    std::map<std::string, std::string> variables;
    bool debug = false;
    std::set<std::string> channels;
    std::string input = "-";
    size_t max_line = DEFAULT_MAX_LINE;    // --max-line
    bskRunInputBound queue;                // --queue-bytes, --queue-payloads
    std::vector<std::string> nats_inputs;  // nats:// inputs: relay that subject
    double demo_rate = 0;                  // payloads per second; 0: read input
    bool version = false;
    bool check_only = false;  // --check
    bool check = true;        // --no-check clears it
    bool timestamps = true;
    std::string metrics;  // --metrics ADDRESS:PORT
};

void Usage(FILE *out)
{
    std::fprintf(out,
        "Usage: bsk-run [OPTION]...\n"
        "Load the socket sink plugin and publish payloads through it.\n"
        "\n"
        "  -c, --config FILE    the plugin's configuration file (default: %s)\n"
        "  -p, --plugin FILE    the plugin library (default: %s beside bsk-run)\n"
        "  -t, --tag TAG        the instance tag (default: sink-socket)\n"
        "  -T, --type N         the plugin type passed to the plugin (default: 1)\n"
        "  -D NAME=VALUE        a host variable for ${NAME} expansion; repeatable\n"
        "  -d, --debug          show debug lines\n"
        "  -C, --channel NAME   address every payload to this channel; repeatable\n"
        "                       (default: every channel named in the configuration)\n"
        "  -i, --input FILE     one payload per line, line end included; - for\n"
        "                       standard input (the default)\n"
        "  -i, --input nats://HOST:PORT[,HOST:PORT]/SUBJECT\n"
        "                       relay every message on SUBJECT (wildcards allowed)\n"
        "                       as one payload; repeat for more servers\n"
        "      --max-line BYTES a longer input line (line end included) is skipped,\n"
        "                       with one line saying so (default: 16777216)\n"
        "      --queue-bytes BYTES  input payload bytes that may wait for the plugin\n"
        "                       before reading pauses (default: %zu)\n"
        "      --queue-payloads N  input payloads that may wait for the plugin before\n"
        "                       reading pauses (default: %zu)\n"
        "      --demo[=RATE]    publish synthetic flow records at RATE per second\n"
        "                       (default 10) instead of reading input\n"
        "      --check          check the configuration and exit: 0 when the plugin\n"
        "                       would load it, 1 otherwise\n"
        "      --no-check       start and reload without checking the configuration\n"
        "      --metrics ADDRESS:PORT  serve Prometheus metrics on GET /metrics\n"
        "      --no-timestamps  log lines without a leading UTC time\n"
        "  -V, --version        print the host's and the plugin's versions\n"
        "  -h, --help           print this help\n"
        "\n"
        "SIGHUP reloads the configuration; SIGUSR1 prints the status; SIGINT and\n"
        "SIGTERM stop.\n",
        DefaultConfig().c_str(), PLUGIN_FILE, bskRunInputBound::DEFAULT_BYTES,
        bskRunInputBound::DEFAULT_PAYLOADS);
}

[[noreturn]] void Fail(const char *format, const char *argument)
{
    std::fputs("bsk-run: ", stderr);
    bsk_fprintf(stderr, format, argument);
    std::fprintf(stderr, "\nTry 'bsk-run --help'.\n");
    std::exit(2);
}

// The plugin types that a sink plugin is created with.
std::string PluginType(const char *text)
{
    if (std::strcmp(text, "1") != 0 && std::strcmp(text, "2") != 0)
        Fail("invalid --type: %s (1 or 2)", text);
    return text;
}

// "HOST:PORT" with a numeric IPv4 host and a decimal port, as the metrics
// server takes it: judged here as well, so that a mistyped address stops the
// driver before anything listens.
std::string MetricsAddress(const char *text)
{
    std::string address = text;
    const size_t colon = address.rfind(':');
    const std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
    struct in_addr host {};
    if (colon == std::string::npos || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535 ||
        inet_pton(AF_INET, address.substr(0, colon).c_str(), &host) != 1)
        Fail("invalid --metrics: %s (a numeric IPv4 address and a port from 0 to 65535, such as "
             "127.0.0.1:9150)",
            text);
    return address;
}

// A decimal count from 1 to `most`; 0 when `text` is not one.
size_t Count(const char *text, size_t most)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long count = std::strtoull(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || count > most) return 0;
    return static_cast<size_t>(count);
}

size_t MaxLine(const char *text)
{
    const size_t bytes = Count(text, MAX_MAX_LINE);
    if (bytes == 0) Fail("invalid --max-line: %s (1 to 1073741824 bytes)", text);
    return bytes;
}

// The input queue's bounds: raised by operators who would rather spend
// memory than pause a bursty writer, never unbounded.
constexpr size_t MAX_QUEUE_BYTES = size_t{1024} * 1024 * 1024;
constexpr size_t MAX_QUEUE_PAYLOADS = size_t{16} * 1024 * 1024;

size_t QueueBytes(const char *text)
{
    const size_t bytes = Count(text, MAX_QUEUE_BYTES);
    if (bytes == 0) Fail("invalid --queue-bytes: %s (1 to 1073741824 bytes)", text);
    return bytes;
}

size_t QueuePayloads(const char *text)
{
    const size_t payloads = Count(text, MAX_QUEUE_PAYLOADS);
    if (payloads == 0) Fail("invalid --queue-payloads: %s (1 to 16777216 payloads)", text);
    return payloads;
}

Options ParseOptions(int argc, char *argv[])
{
    enum {
        OPTION_DEMO = 256,
        OPTION_CHECK,
        OPTION_NO_CHECK,
        OPTION_METRICS,
        OPTION_NO_TIMESTAMPS,
        OPTION_MAX_LINE,
        OPTION_QUEUE_BYTES,
        OPTION_QUEUE_PAYLOADS
    };
    static const struct option long_options[] = {
        {"config", required_argument, nullptr, 'c'},
        {"plugin", required_argument, nullptr, 'p'},
        {"tag", required_argument, nullptr, 't'},
        {"type", required_argument, nullptr, 'T'},
        {"debug", no_argument, nullptr, 'd'},
        {"channel", required_argument, nullptr, 'C'},
        {"input", required_argument, nullptr, 'i'},
        {"demo", optional_argument, nullptr, OPTION_DEMO},
        {"check", no_argument, nullptr, OPTION_CHECK},
        {"no-check", no_argument, nullptr, OPTION_NO_CHECK},
        {"metrics", required_argument, nullptr, OPTION_METRICS},
        {"no-timestamps", no_argument, nullptr, OPTION_NO_TIMESTAMPS},
        {"max-line", required_argument, nullptr, OPTION_MAX_LINE},
        {"queue-bytes", required_argument, nullptr, OPTION_QUEUE_BYTES},
        {"queue-payloads", required_argument, nullptr, OPTION_QUEUE_PAYLOADS},
        {"version", no_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    Options options;
    int option;
    while ((option = getopt_long(argc, argv, "c:p:t:T:D:dC:i:Vh", long_options, nullptr)) != -1) {
        switch (option) {
        case 'c': options.config = optarg; break;
        case 'p': options.plugin = optarg; break;
        case 't':
            if (optarg[0] == '\0') Fail("invalid --tag: \"%s\" (one character or more)", optarg);
            options.tag = optarg;
            break;
        case 'T': options.type = PluginType(optarg); break;
        case 'D': {
            const char *equals = std::strchr(optarg, '=');
            if (equals == nullptr || equals == optarg) Fail("-D takes NAME=VALUE, not %s", optarg);
            options.variables[std::string(optarg, static_cast<size_t>(equals - optarg))] =
                equals + 1;
            break;
        }
        case 'd': options.debug = true; break;
        case 'C': options.channels.insert(optarg); break;
        case 'i':
            if (bskRunNatsInput::IsNatsInput(optarg))
                options.nats_inputs.emplace_back(optarg);
            else
                options.input = optarg;
            break;
        case OPTION_DEMO: {
            options.demo_rate = 10;
            if (optarg != nullptr) {
                char *end = nullptr;
                options.demo_rate = std::strtod(optarg, &end);
                if (*end != '\0' || ! (options.demo_rate > 0 && options.demo_rate <= 1e6))
                    Fail("invalid --demo rate: %s (above 0, at most 1000000)", optarg);
            }
            break;
        }
        case OPTION_CHECK: options.check_only = true; break;
        case OPTION_NO_CHECK: options.check = false; break;
        case OPTION_METRICS: options.metrics = MetricsAddress(optarg); break;
        case OPTION_NO_TIMESTAMPS: options.timestamps = false; break;
        case OPTION_MAX_LINE: options.max_line = MaxLine(optarg); break;
        case OPTION_QUEUE_BYTES: options.queue.bytes = QueueBytes(optarg); break;
        case OPTION_QUEUE_PAYLOADS: options.queue.payloads = QueuePayloads(optarg); break;
        case 'V': options.version = true; break;
        case 'h': Usage(stdout); std::exit(0);
        default: bsk_fprintf(stderr, "Try 'bsk-run --help'.\n"); std::exit(2);
        }
    }
    if (optind < argc) Fail("unexpected argument: %s", argv[optind]);
    if (! options.nats_inputs.empty()) {
        std::vector<std::string> servers;
        std::string subject;
        std::string error = bskRunNatsInput::Parse(options.nats_inputs, servers, subject);
        if (! error.empty()) Fail("%s", error.c_str());
    }

    if (options.plugin.empty()) {
        std::string dir = SelfDir();
        options.plugin = dir + "/" + PLUGIN_FILE;
        if (access(options.plugin.c_str(), F_OK) != 0) {
            const std::string from_bin = PLUGIN_DIR_FROM_BIN;
            options.plugin =
                (from_bin.front() == '/' ? from_bin : dir + "/" + from_bin) + "/" + PLUGIN_FILE;
        }
    }
    return options;
}

// Collects the member names of the top-level "channels" object without
// building the document, and stops at nesting deeper than the plugin reads
// (64 levels), so that no file can exhaust the stack.
class ChannelNameReader : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { return Open(true); }
    bool start_array(std::size_t) override { return Open(false); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }
    bool key(string_t &name) override
    {
        if (depth == 1) {
            // A repeated "channels" counts as its last occurrence.
            at_channels = name == "channels";
            if (at_channels) names.clear();
        }
        else if (depth == 2 && in_channels) {
            names.insert(name);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::json::exception &) override
    {
        return false;
    }

    std::set<std::string> names;

private:
    bool Open(bool object)
    {
        if (depth >= 64) return false;
        if (depth == 1) in_channels = at_channels && object;
        depth++;
        return true;
    }
    bool Close()
    {
        if (--depth == 1) in_channels = false;
        return true;
    }

    size_t depth = 0;
    bool at_channels = false;
    bool in_channels = false;
};

// The names of the channels a configuration file defines into `names`;
// false, with `names` untouched, when the file cannot be read or parsed (the
// plugin reports that itself and keeps its channels, and so must the feed).
// Only for --no-check: otherwise the check, the plugin's own reading of the
// file, names the channels.
bool ConfiguredChannels(const std::string &path, std::set<std::string> &names)
{
    std::ifstream in(path);
    if (! in) return false;
    // Read as the plugin reads it: what follows the first value is not
    // examined.
    ChannelNameReader reader;
    const bool strict = false;
    if (! nlohmann::json::sax_parse(in, &reader, nlohmann::json::input_format_t::json, strict))
        return false;
    names.swap(reader.names);
    return true;
}

// The plugin library, open for as long as the object lives.
class PluginLibrary {
public:
    explicit PluginLibrary(const std::string &path)
    {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        init = reinterpret_cast<bdPluginInitFunction>(dlsym(handle, "bdPluginInit"));
    }
    ~PluginLibrary()
    {
        if (handle != nullptr) dlclose(handle);
    }
    PluginLibrary(const PluginLibrary &) = delete;
    PluginLibrary &operator=(const PluginLibrary &) = delete;

    bdPluginInitFunction init = nullptr;
    void *handle = nullptr;
};

// Feeds the plugin from the input or the demo generator, on its own thread,
// until Stop.
class Feeder {
public:
    // `checked`: the channels the check before the start found in the file;
    // null under --no-check. `input`: the descriptor of the input file
    // (InputFile), borrowed; unused for the demo and a NATS input.
    Feeder(bdPluginSink *plugin, const Options &options, const std::set<std::string> *checked,
        int input)
        : plugin(plugin), options(options), channels(options.channels), input(input)
    {
        // Made here, started by Start: its figures can be asked for from the
        // start to the feeder's end.
        if (! options.nats_inputs.empty())
            nats_input = std::make_unique<bskRunNatsInput>(plugin, options.nats_inputs,
                [this](const char *data, size_t length) { return MakePayload(data, length); });
        if (! options.channels.empty()) return;
        std::set<std::string> names;
        if (checked != nullptr)
            names = *checked;
        else
            ConfiguredChannels(options.config, names);
        channels = std::move(names);
    }
    ~Feeder() { Stop(); }
    Feeder(const Feeder &) = delete;
    Feeder &operator=(const Feeder &) = delete;

    // Starts feeding; false (with a message) when a NATS input cannot start.
    bool Start()
    {
        if (nats_input) return nats_input->Start();
        thread = std::thread([this] { options.demo_rate > 0 ? RunDemo() : RunInput(); });
        return true;
    }

    void Stop()
    {
        if (nats_input) nats_input->Stop();
        stop = true;
        if (thread.joinable()) thread.join();
    }

    // The figures of a relay's input; null for a file or the demo, which
    // have none worth an alert. Any thread.
    nlohmann::json InputStatus() const
    {
        return nats_input ? nats_input->Status() : nlohmann::json();
    }

    // Takes the channel names after a reload, unless -C fixed them: those
    // of the reload's check, or under --no-check (`checked` null) those read
    // from the file.
    void ReloadChannels(const std::set<std::string> *checked)
    {
        if (! options.channels.empty()) return;
        std::set<std::string> names;
        if (checked != nullptr)
            names = *checked;
        else if (! ConfiguredChannels(options.config, names))
            return;
        bdPayloadChannelNames shared(std::move(names));
        std::lock_guard<std::mutex> guard(channels_lock);
        channels = std::move(shared);
    }

private:
    std::shared_ptr<bdPluginSinkPayload> MakePayload(const char *data, size_t length)
    {
        return std::make_shared<bdPluginSinkPayload>(length,
            reinterpret_cast<const uint8_t *>(data), CurrentChannels());
    }

    void Publish(const char *data, size_t length)
    {
        plugin->QueuePayload(MakePayload(data, length));
    }

    void RunInput()
    {
        bskRunInputReader reader(plugin, input,
            options.input == "-" ? "standard input" : options.input, options.max_line,
            options.queue, [this] { return CurrentChannels(); });
        // The plugin's thread then wakes as the input turns readable, beside
        // this one, not once this one has read and queued.
        plugin->SetPayloadSource(input);
        reader.Run(stop);
        plugin->SetPayloadSource(-1);
    }

    // The names payloads are addressed to now, shared with every payload
    // made for them.
    bdPayloadChannelNames CurrentChannels()
    {
        std::lock_guard<std::mutex> guard(channels_lock);
        return channels;
    }

    void RunDemo()
    {
        std::mt19937_64 random(std::random_device{}());
        const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / options.demo_rate));
        auto next = std::chrono::steady_clock::now();
        for (uint64_t sequence = 1; ! stop; sequence++) {
            std::string record = bskDemoFlowRecord(random, sequence);
            Publish(record.data(), record.size());
            next += interval;
            auto now = std::chrono::steady_clock::now();
            // Sleep in short slices so Stop is prompt even at low rates.
            while (! stop && now < next) {
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    next - now, std::chrono::milliseconds(100)));
                now = std::chrono::steady_clock::now();
            }
        }
    }

    bdPluginSink *plugin;
    const Options &options;
    std::mutex channels_lock;
    bdPayloadChannelNames channels;  // guarded by channels_lock
    std::atomic<bool> stop{false};
    const int input;
    std::thread thread;
    std::unique_ptr<bskRunNatsInput> nats_input;  // made by the constructor, for a relay
};

// The input file of -i, open from before the plugin starts to the driver's
// end, so that a path that cannot be read is a usage error and nothing has
// listened yet. Standard input, the demo and a NATS input need none.
class InputFile {
public:
    explicit InputFile(const Options &options)
    {
        if (options.input == "-" || options.demo_rate > 0 || ! options.nats_inputs.empty() ||
            options.check_only || options.version)
            return;
        // Without O_NONBLOCK, opening a named pipe would wait for its writer
        // before any channel listens; reads wait in poll all the same.
        fd = open(options.input.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat info {};
        if (fd >= 0 && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
            close(fd);
            fd = -1;
            errno = EISDIR;
        }
        if (fd < 0) {
            const std::string reason = options.input + ": " + strerror(errno);
            Fail("invalid --input: %s (a readable file, - for standard input, or "
                 "nats://HOST[:PORT]/SUBJECT)",
                reason.c_str());
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    ~InputFile()
    {
        if (fd > STDIN_FILENO) close(fd);
    }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    int fd = STDIN_FILENO;
};

int PrintVersion(bdPluginInitFunction init, const Options &options)
{
    std::printf("host: %s\n", bd_get_version_and_features(false).c_str());
    std::unique_ptr<bdPlugin> plugin(init(options.tag, {{"plugin_type", "1"}}));
    if (! plugin) return 1;
    std::string version;
    plugin->GetVersion(version);
    std::printf("plugin: %s\n", version.c_str());
    return 0;
}

// Serves until SIGINT or SIGTERM (0) or until the plugin's thread dies (1).
int Serve(bdPluginSink *plugin, Feeder &feeder, bskRunStatus &status, const sigset_t &signals,
    const Options &options, bdPluginInitFunction init)
{
    const struct timespec slice = {0, 100000000};
    for (;;) {
        int signal_number = sigtimedwait(&signals, nullptr, &slice);
        if (signal_number == SIGHUP) {
            bskRunCheckResult checked;
            if (options.check) {
                checked = bskRunCheck(init, options.tag, options.config, options.channels, stderr,
                    plugin);
                if (! checked.loads) {
                    bsk_fprintf(stderr,
                        "bsk-run: %s: not reloaded; the running channels stay as they are\n",
                        options.config.c_str());
                    status.ReloadRefused();
                    continue;
                }
            }
            feeder.ReloadChannels(options.check ? &checked.channels : nullptr);
            plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
        }
        else if (signal_number == SIGUSR1) {
            plugin->DisplayStatus(status.Get());
        }
        else if (signal_number == SIGINT || signal_number == SIGTERM) {
            return 0;
        }
        else if (plugin->HasFailed()) {
            bsk_fprintf(stderr, "bsk-run: %s: the plugin's thread has died\n",
                plugin->GetTag().c_str());
            return 1;
        }
    }
}

// The plugin the metrics report on, once it runs: scrapes that come before
// it does answer with no channels.
// What a scrape reads: nothing until the plugin runs, then the run's status.
using MetricsSource = std::atomic<const bskRunStatus *>;

// Opens --metrics before the plugin starts, so that an address that cannot
// be opened stops the driver before any channel listens. Null when not asked
// for; throws std::runtime_error with the reason.
std::unique_ptr<bskMetricsServer> StartMetrics(const Options &options, MetricsSource &source)
{
    if (options.metrics.empty()) return nullptr;
    auto metrics = std::make_unique<bskMetricsServer>(options.metrics, [&source] {
        nlohmann::json figures = nlohmann::json::object();
        if (const bskRunStatus *status = source.load()) figures = status->Get();
        figures["process"] = bskProcessFigures();
        return figures;
    });
    bsk_fprintf(stderr, "bsk-run: metrics on %s\n", metrics->Url().c_str());
    return metrics;
}

// The plugin as the host creates it, not yet started; null, with a line
// saying why, when it cannot be created.
std::unique_ptr<bdPluginSink> CreatePlugin(bdPluginInitFunction init, const Options &options)
{
    bdPlugin *created = nullptr;
    try {
        created =
            init(options.tag, {{"plugin_type", options.type}, {"config_path", options.config}});
    }
    catch (const std::exception &e) {
        bsk_fprintf(stderr, "bsk-run: %s: %s\n", options.tag.c_str(), e.what());
        return nullptr;
    }
    std::unique_ptr<bdPluginSink> plugin(dynamic_cast<bdPluginSink *>(created));
    if (! plugin) {
        delete created;
        bsk_fprintf(stderr, "bsk-run: %s: the plugin could not be created\n", options.tag.c_str());
    }
    return plugin;
}

// Starts the plugin and serves until a signal (0) or a failure (1).
// `checked`: the channels of the check before the start; null under
// --no-check.
int Run(bdPluginInitFunction init, const Options &options, const sigset_t &signals,
    const InputFile &input, const std::set<std::string> *checked)
{
    MetricsSource source{nullptr};
    std::unique_ptr<bskMetricsServer> metrics;
    try {
        metrics = StartMetrics(options, source);
    }
    catch (const std::exception &e) {
        bsk_fprintf(stderr, "bsk-run: --metrics %s\n", e.what());
        return 1;
    }
    std::unique_ptr<bdPluginSink> plugin = CreatePlugin(init, options);
    if (! plugin) return 1;
    try {
        plugin->Create();
    }
    catch (const std::exception &e) {
        bsk_fprintf(stderr, "bsk-run: %s\n", e.what());
        return 1;
    }
    int status = 1;
    {
        Feeder feeder(plugin.get(), options, checked, input.fd);
        bskRunStatus run_status(plugin.get(), [&feeder] { return feeder.InputStatus(); });
        source = &run_status;
        if (feeder.Start())
            status = Serve(plugin.get(), feeder, run_status, signals, options, init);
        // No scrape may reach the plugin, the feeder or this status once
        // they go.
        metrics.reset();
    }
    plugin->Terminate();
    return status;
}

}  // namespace

int main(int argc, char *argv[])
{
    const Options options = ParseOptions(argc, argv);
    // Before the timestamps take standard error over: a usage error exits
    // at once.
    const InputFile input(options);
    bd_set_debug(options.debug);
    for (const auto &variable : options.variables)
        bdGlobalConfig::GetInstance().variables[variable.first] = variable.second;

    // Every thread started from here on inherits the block, so the signals
    // are taken only by sigtimedwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // After the block: a thread that could take a signal would let SIGHUP
    // end the process.
    std::unique_ptr<bskTimestamps> timestamps;
    if (options.timestamps && ! options.check_only && ! options.version)
        timestamps = std::make_unique<bskTimestamps>();

    PluginLibrary library(options.plugin);
    if (library.handle == nullptr) {
        bsk_fprintf(stderr, "bsk-run: %s\n", dlerror());
        return 1;
    }
    if (library.init == nullptr) {
        bsk_fprintf(stderr, "bsk-run: %s: no bdPluginInit\n", options.plugin.c_str());
        return 1;
    }
    if (options.version) return PrintVersion(library.init, options);
    if (options.check_only) {
        const bskRunCheckResult result =
            bskRunCheck(library.init, options.tag, options.config, options.channels, stdout);
        if (result.loads) bskRunCheckSummary(stdout, options.config, result);
        return result.loads ? 0 : 1;
    }
    bskRunCheckResult checked;
    if (options.check) {
        checked = bskRunCheck(library.init, options.tag, options.config, options.channels, stderr);
        if (! checked.loads) {
            bsk_fprintf(stderr, "bsk-run: %s: not started (--no-check starts it all the same)\n",
                options.config.c_str());
            return 1;
        }
    }
    return Run(library.init, options, signals, input, options.check ? &checked.channels : nullptr);
}
