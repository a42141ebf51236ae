// The dispatch loop's two standing costs:
//  - idle: CPU used by bsk-run serving three channels (unix, tcp, ws) with no
//    payloads and no clients;
//  - pickup: time from queueing a payload while the loop waits to a unix
//    client receiving it.
//
// Usage: bench-loop-idle [BUILD_DIR] [IDLE_SECONDS] [PICKUPS]
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench-support.h"
#include "brellind.h"

namespace {

using bskbench::Clock;

// User plus system time of the whole process, converted from clock ticks to seconds. Where sysconf
// gives 100 ticks per second, one step is 10 ms, which over a 10 s idle run is 0.1% of a core.
double CpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses.
    size_t close = text.rfind(')');
    std::vector<std::string> fields;
    // Skips the parenthesis and the space after it, so fields[0] is the process state, field 3 of
    // the line.
    size_t pos = close + 2;
    while (pos < text.size()) {
        size_t space = text.find(' ', pos);
        fields.push_back(text.substr(pos, space - pos));
        if (space == std::string::npos) break;
        pos = space + 1;
    }
    // utime and stime are fields 14 and 15 of the line, 12 and 13 here.
    return (std::stod(fields[11]) + std::stod(fields[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs bsk-run as a child and compares two CPU readings around a sleep. For example, 0.02 CPU
// seconds over 10 s prints as 0.200%.
void MeasureIdle(const std::string &build, const std::string &dir, double seconds)
{
    const std::string config = dir + "/idle.json";
    std::ofstream(config) << R"({"channels": {
        "local": {"bind_address": "unix://)"
                          << dir << R"(/idle.sock"},
        "tcp": {"bind_address": "tcp://127.0.0.1:0"},
        "ws": {"bind_address": "ws://127.0.0.1:0"}}})";

    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDERR_FILENO);
        execl((build + "/bsk-run").c_str(), "bsk-run", "-c", config.c_str(), nullptr);
        // Reached only when execl fails; _exit ends the child without flushing stdio buffers
        // copied from the parent.
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let it start and load
    double before = CpuSeconds(pid);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double used = CpuSeconds(pid) - before;
    // The sleep can overrun, so the share is taken over the time that really passed.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    kill(pid, SIGTERM);
    // Reaps the child, so that it has ended before the next measurement starts.
    waitpid(pid, nullptr, 0);
    std::printf("idle, 3 channels (unix, tcp, ws): %.3f%% of one core over %.0f s\n",
        100.0 * used / elapsed, elapsed);
}

// Loads the socket sink into this process and times one payload at a time, from just before
// QueuePayload until the client's blocking read returns. The next payload is queued only after the
// previous one has arrived, so samples do not include waiting behind earlier payloads.
void MeasurePickup(const std::string &build, const std::string &dir, int count)
{
    const std::string config = dir + "/pickup.json";
    const std::string path = dir + "/pickup.sock";
    std::ofstream(config) << R"({"channels": {"local": {"bind_address": "unix://)" << path
                          << R"("}}})";

    // RTLD_NOW makes unresolved symbols fail here, with a message, instead of during a timed call.
    void *library = dlopen((build + "/libbrellin-sink-socket.so.0").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(1);
    }
    auto init = reinterpret_cast<bdPluginInitFunction>(dlsym(library, "bdPluginInit"));
    std::unique_ptr<bdPluginSink> plugin(dynamic_cast<bdPluginSink *>(
        init("bench", {{"plugin_type", "1"}, {"config_path", config}})));
    plugin->Create();

    int client = bskbench::Connect(bskbench::Endpoint{true, path, 0});
    if (client < 0) std::exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // accepted by now

    std::vector<double> latencies;
    for (int i = 0; i < count; i++) {
        // Queue at a random point of the loop's wait.
        std::this_thread::sleep_for(std::chrono::microseconds(20000 + (std::rand() % 10000)));
        // The clock starts before the payload is built, so its allocation is part of the figure.
        auto start = Clock::now();
        plugin->QueuePayload(std::make_shared<bdPluginSinkPayload>(1,
            reinterpret_cast<const uint8_t *>("x"), std::set<std::string>{"local"}));
        char byte;
        if (read(client, &byte, 1) != 1) std::exit(1);
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    close(client);
    plugin->Terminate();
    // The plugin's destructor is code in the library, so the object must go before dlclose unmaps
    // it.
    plugin.reset();
    dlclose(library);

    // Percentile and latencies.back() both rely on ascending order. With 200 samples, p50 is index
    // 99 (0.5 * 199 = 99.5, cut) and p99 is index 197.
    std::sort(latencies.begin(), latencies.end());
    std::printf("pickup, queued while waiting -> unix client: p50 %.0f us, p99 %.0f us, max %.0f "
                "us (%d payloads)\n",
        bskbench::Percentile(latencies, 0.5), bskbench::Percentile(latencies, 0.99),
        latencies.back(), count);
}

}  // namespace

int main(int argc, char *argv[])
{
    std::string build = argc > 1 ? argv[1] : ".";
    double seconds = argc > 2 ? std::atof(argv[2]) : 10;
    int pickups = argc > 3 ? std::atoi(argv[3]) : 200;
    std::string dir = bskbench::MakeTempDir("bsk-bench");
    // The idle child has been stopped and reaped by the time the pickup measurement runs, so the
    // two do not compete for CPU.
    MeasureIdle(build, dir, seconds);
    MeasurePickup(build, dir, pickups);
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
