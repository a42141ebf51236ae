// bsk-run, the driver: options, signals, exit statuses, and payloads from its
// input reaching a real client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "process.h"
#include "stream-client.h"
#include "test-support.h"
#include "tls-support.h"

using namespace bsktest;

namespace {

size_t Count(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// A configuration file for --check and what the check must say of it.
struct CheckCase {
    std::string config;
    std::vector<std::string> extra;  // more arguments
    int status;
    std::vector<const char *> words;  // in the output, in this order
};

class DriverTest : public ::testing::Test {
protected:
    std::unique_ptr<Process> Run(std::vector<std::string> args)
    {
        // Callers pass options only; the program's path goes in front because a process receives
        // it as its first argument.
        args.insert(args.begin(), BSK_RUN_PATH);
        return std::make_unique<Process>(args, dir);
    }

    std::string Config(const std::string &text)
    {
        // The counter gives every configuration a file of its own: config.0.json, config.1.json
        // and so on. A second call in one test therefore never overwrites a file that a running
        // driver may still reload.
        std::string path = dir.File("config." + std::to_string(configs++) + ".json");
        WriteFile(path, text);
        return path;
    }

    // A configuration with one unix channel "feed" under the test's folder.
    // The plugin does not examine what follows the first JSON value, and
    // neither may the driver when it gathers the channel names.
    std::string SocketConfig()
    {
        // "${DIR}" is left for the driver's side to expand, so a test that uses this must also
        // pass "-D DIR=" with the folder's path.
        return Config(R"({"channels": {"feed": {"bind_address": "unix://${DIR}/feed.sock"}}})"
                      "\nnotes after the configuration\n");
    }

    // One run of --check on a configuration: its status, `words` in its
    // output in order, and every line in the check's shape. Returns the
    // output.
    std::string ExpectCheck(const CheckCase &c)
    {
        const std::string config = Config(c.config);
        SCOPED_TRACE(c.config);
        std::vector<std::string> args = {"--check", "-c", config};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto run = Run(args);
        EXPECT_EQ(run->Wait(), c.status);
        std::string output = run->Output();
        size_t at = 0;
        for (const char *word : c.words) {
            at = output.find(word, at);
            if (at == std::string::npos) {
                ADD_FAILURE() << word << "\nin: " << output;
                break;
            }
        }
        // A file that passes ends with one ok line, counting the warnings
        // above it; every other line has the shape FILE: where: what; what
        // to do.
        std::vector<std::string> lines;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (c.status == 0) {
            if (lines.empty()) {
                ADD_FAILURE() << "no ok line";
                return output;
            }
            const size_t warnings = Count(output, ": warning: ");
            EXPECT_EQ(lines.back(), config + ": ok: 1 channel, " + std::to_string(warnings) +
                                        (warnings == 1 ? " warning" : " warnings"));
            lines.pop_back();
        }
        if (c.words.empty()) {
            EXPECT_TRUE(lines.empty()) << output;
        }
        for (const std::string &line : lines)
            EXPECT_TRUE(std::regex_match(line, std::regex("[^:]+: [^:]+: .+; .+"))) << line;
        EXPECT_EQ(Count(output, ": ok: "), c.status == 0 ? 1u : 0u) << output;
        return output;
    }

    TempDir dir;
    int configs = 0;
};

bool IsSocket(const std::string &path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool AppearsTwice(const std::string &text, const std::string &part)
{
    return Count(text, part) >= 2;
}

}  // namespace

TEST_F(DriverTest, VersionPrintsHostThenPlugin)
{
    auto run = Run({"-V"});
    EXPECT_EQ(run->Wait(), 0);
    // The host part is computed here, but the plugin's version is a literal. A new version number
    // has to be entered here and in the other tests that wait for the "v1.0.71" line.
    EXPECT_EQ(run->Output(), "host: " + bd_get_version_and_features(false) + "\nplugin: 1.0.71\n");
}

TEST_F(DriverTest, OptionErrorsAndHelp)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *error;
    } cases[] = {
        {{"--help"}, 0, ""},
        {{"--bogus"}, 2, "unrecognized option"},
        {{"-T", "x"}, 2, "invalid --type: x (1 or 2)"},
        {{"-T", "256"}, 2, "invalid --type: 256"},
        {{"-T", "3"}, 2, "invalid --type: 3 (1 or 2)"},
        {{"-T", "0", "-t", "mine"}, 2, "invalid --type: 0"},
        {{"-t", ""}, 2, "invalid --tag: \"\" (one character or more)"},
        {{"-D", "NOVALUE"}, 2, "-D takes NAME=VALUE"},
        {{"--demo=0"}, 2, "invalid --demo rate: 0 (above 0, at most 1000000)"},
        {{"--max-line", "0"}, 2, "invalid --max-line: 0 (1 to 1073741824 bytes)"},
        {{"--max-line", "-1"}, 2, "invalid --max-line: -1"},
        {{"--max-line", "16M"}, 2, "invalid --max-line: 16M"},
        {{"--max-line", "1073741825"}, 2, "invalid --max-line: 1073741825"},
        {{"extra"}, 2, "unexpected argument: extra"},
        {{"-p", "/nonexistent/plugin.so"}, 1, "/nonexistent/plugin.so"},
        {{"-i", "/nonexistent/input"}, 2,
            "invalid --input: /nonexistent/input: No such file or directory (a readable file"},
        {{"--metrics", "127.0.0.1"}, 2,
            "invalid --metrics: 127.0.0.1 (a numeric IPv4 address and a port from 0 to 65535"},
    };
    for (const auto &c : cases) {
        auto run = Run(c.args);
        EXPECT_EQ(run->Wait(), c.status) << c.args[0];
        EXPECT_NE(run->Error().find(c.error), std::string::npos) << run->Error();
    }
    auto help = Run({"-h"});
    EXPECT_EQ(help->Wait(), 0);
    EXPECT_NE(help->Output().find("--demo[=RATE]"), std::string::npos);
    EXPECT_NE(help->Output().find("--max-line BYTES"), std::string::npos);
    EXPECT_NE(help->Output().find("--queue-bytes BYTES"), std::string::npos);
    EXPECT_NE(help->Output().find("--queue-payloads N"), std::string::npos);
    // The defaults it reports are the bounds the reader is given.
    EXPECT_NE(help->Output().find("before reading pauses (default: 1048576)\n"), std::string::npos)
        << help->Output();
    EXPECT_NE(help->Output().find("reading pauses (default: 8192)\n"), std::string::npos)
        << help->Output();
}

// A socket listening on a loopback port of the system's choosing, closed
// with the object: an address that another process holds.
class TakenPort {
public:
    TakenPort()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 ||
            bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0 ||
            listen(fd, 1) != 0)
            throw std::runtime_error("TakenPort: " + std::string(strerror(errno)));
        port = LocalPort(fd);
    }
    ~TakenPort() { close(fd); }
    TakenPort(const TakenPort &) = delete;
    TakenPort &operator=(const TakenPort &) = delete;

    int fd;
    int port;
};

// Every option's value is judged before the plugin starts: a bad one is a
// usage error, and no channel of the (valid) file has listened, not even
// for a moment (no line says so, no socket file was made).
TEST_F(DriverTest, BadOptionValuesAreRefusedBeforeAnythingListens)
{
    const std::string config = Config(R"({"channels": {
        "feed": {"bind_address": "unix://${DIR}/feed.sock"},
        "net": {"bind_address": "tcp://127.0.0.1:0"}}})");
    TakenPort taken;
    const std::string held = "127.0.0.1:" + std::to_string(taken.port);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error;
    } cases[] = {
        {{"--metrics", "nonsense"}, 2,
            "bsk-run: invalid --metrics: nonsense (a numeric IPv4 "
            "address and a port from 0 to 65535, such as "
            "127.0.0.1:9150)\nTry 'bsk-run --help'.\n"},
        {{"--metrics", "localhost:9150"}, 2, "invalid --metrics: localhost:9150 ("},
        {{"--metrics", "127.0.0.1:65536"}, 2, "invalid --metrics: 127.0.0.1:65536 ("},
        {{"--metrics", "127.0.0.1:"}, 2, "invalid --metrics: 127.0.0.1: ("},
        {{"--metrics", "127.0.0.1:+80"}, 2, "invalid --metrics: 127.0.0.1:+80 ("},
        {{"--metrics", "300.0.0.1:80"}, 2, "invalid --metrics: 300.0.0.1:80 ("},
        {{"-T", "3"}, 2, "bsk-run: invalid --type: 3 (1 or 2)\nTry 'bsk-run --help'.\n"},
        {{"-T", "0"}, 2, "invalid --type: 0 (1 or 2)"},
        {{"-t", ""}, 2, "invalid --tag: "},
        {{"-i", dir.File("missing.txt")}, 2,
            "bsk-run: invalid --input: " + dir.File("missing.txt") +
                ": No such file or directory (a readable file, - for standard input, or "
                "nats://HOST[:PORT]/SUBJECT)\n"},
        {{"-i", dir.Path()}, 2, "invalid --input: "},
        {{"--max-line", "0"}, 2, "invalid --max-line: 0"},
        {{"--queue-bytes", "0"}, 2,
            "bsk-run: invalid --queue-bytes: 0 (1 to 1073741824 bytes)\nTry 'bsk-run --help'.\n"},
        {{"--queue-bytes", "4M"}, 2, "invalid --queue-bytes: 4M (1 to"},
        {{"--queue-bytes", "-1"}, 2, "invalid --queue-bytes: -1 (1 to"},
        {{"--queue-bytes", "1073741825"}, 2, "invalid --queue-bytes: 1073741825 (1 to"},
        {{"--queue-payloads", "0"}, 2,
            "bsk-run: invalid --queue-payloads: 0 (1 to 16777216 payloads)\n"},
        {{"--queue-payloads", "16777217"}, 2, "invalid --queue-payloads: 16777217 (1 to"},
        {{"--queue-payloads", ""}, 2, "invalid --queue-payloads:  (1 to"},
        {{"--demo=-1"}, 2, "invalid --demo rate: -1"},
        {{"--demo=abc"}, 2, "invalid --demo rate: abc"},
        {{"--demo=nan"}, 2, "invalid --demo rate: nan"},
        {{"-D", "=x"}, 2, "-D takes NAME=VALUE"},
        // Valid, but held by another: the plugin is never started.
        {{"--metrics", held}, 1, "bsk-run: --metrics " + held + ": Address already in use\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        std::vector<std::string> args = {"-c", config, "-D", "DIR=" + dir.Path(), "-d"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto run = Run(args);
        EXPECT_EQ(run->Wait(), c.status);
        const std::string error = run->Error();
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find("listening on"), std::string::npos) << error;
        EXPECT_EQ(error.find("Brellin Socket Sink Plugin"), std::string::npos) << error;
        EXPECT_FALSE(IsSocket(dir.File("feed.sock")));
    }
}

// The metrics listen before the plugin starts, and serve (with the
// channels) once it runs.
TEST_F(DriverTest, MetricsOpenBeforeTheChannels)
{
    auto run = Run({"-c", SocketConfig(), "-D", "DIR=" + dir.Path(), "--metrics", "127.0.0.1:0"});
    ASSERT_TRUE(run->WaitForError("listening on unix://")) << run->Error();
    const std::string log = run->Error();
    const size_t metrics = log.find("bsk-run: metrics on http://127.0.0.1:");
    ASSERT_NE(metrics, std::string::npos) << log;
    EXPECT_LT(metrics, log.find("feed: listening on")) << log;
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0);
}

// A named pipe is opened before the plugin starts without waiting for its
// writer, so that clients can connect before anything is written.
TEST_F(DriverTest, ANamedPipeInputWaitsForItsWriterWhileTheChannelsServe)
{
    const std::string fifo = dir.File("input.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto run = Run({"-c", SocketConfig(), "-D", "DIR=" + dir.Path(), "-d", "-i", fifo});
    auto client = StreamClient::WhenListening({dir.File("feed.sock")});
    ASSERT_TRUE(client.Connected()) << run->Error();
    ASSERT_TRUE(run->WaitForError("peer: "));
    {
        std::ofstream writer(fifo);
        writer << "through the pipe\n";
    }
    EXPECT_EQ(client.Read(17), "through the pipe\n");
    client.Close();
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0);
}

// A ws channel whose port another process holds: the line names the port
// configured, the one that could not be had.
TEST_F(DriverTest, AWebSocketChannelThatCannotBindNamesItsConfiguredPort)
{
    TakenPort taken;
    const std::string address = "ws://127.0.0.1:" + std::to_string(taken.port);
    const std::string config = Config(R"({"channels": {"web": {"bind_address": ")" + address +
                                      R"("}, "net": {"bind_address": "tcp://127.0.0.1:0"}}})");
    auto run = Run({"-c", config});
    ASSERT_TRUE(run->WaitForError("configuration loaded: " + config + ": 2 channels\n"))
        << run->Error();
    EXPECT_NE(run->Error().find("web: not listening on " + address +
                                ": web: listen: bind: Address already in use\n"),
        std::string::npos)
        << run->Error();
    EXPECT_NE(ReportedPort(run->Error(), "net"), 0) << run->Error();
    run->Signal(SIGUSR1);
    EXPECT_TRUE(WaitFor([&] {
        return run->Output().find("channel web (ws) on " + address + ", configured " + address +
                                  ", not listening\n") != std::string::npos;
    })) << run->Output();
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0);
}

TEST_F(DriverTest, EndOfInputKeepsServingUntilTerminateOrInterrupt)
{
    // The signal under test ends the driver, so each of the two needs a fresh one.
    for (int signal_number : {SIGTERM, SIGINT}) {
        auto run = Run({"-c", Config(R"({"channels": {}})"), "-d"});
        ASSERT_TRUE(run->WaitForError("sink-socket: Brellin Socket Sink Plugin v1.0.71\n"));
        run->CloseInput();
        // Still alive after its input ended: a reload event is still served.
        // An event that lands during the first load is absorbed by it, so
        // repeat the event until a second load shows.
        int polls = 0;
        // The counter is tested before it grows, so SIGHUP goes out on polls 0, 100, 200 and so
        // on. The gap leaves a reload time to show before the next event is sent.
        ASSERT_TRUE(WaitFor([&] {
            if (polls++ % 100 == 0) run->Signal(SIGHUP);
            return AppearsTwice(run->Error(), "Loading configuration");
        })) << run->Error();
        // Checked just before the signal, so that the exit status below is the signal's doing and
        // not that of an earlier exit.
        EXPECT_TRUE(run->Running());
        run->Signal(signal_number);
        EXPECT_EQ(run->Wait(), 0);
        EXPECT_NE(run->Error().find("sink-socket: destroyed\n"), std::string::npos);
    }
}

TEST_F(DriverTest, DeadPluginThreadExitsWithOne)
{
    // "channels" missing: the reload throws and the plugin's thread ends.
    // The check would refuse the file before the plugin starts.
    auto run = Run({"-c", Config(R"({"default_port": 1})"), "-t", "broken", "--no-check"});
    // The driver has to notice by itself that the plugin's thread is gone, since no signal is sent
    // here. The "-t" name is the prefix the plugin's message carries.
    EXPECT_EQ(run->Wait(), 1);
    EXPECT_NE(run->Error().find("broken: Exception: "), std::string::npos) << run->Error();
}

TEST_F(DriverTest, InputLinesReachClientsUnchanged)
{
    auto run = Run({"-c", SocketConfig(), "-D", "DIR=" + dir.Path(), "-d"});
    auto client = StreamClient::WhenListening({dir.File("feed.sock")});
    ASSERT_TRUE(client.Connected());
    // A connection succeeds as soon as the socket listens, before the server accepts it, and a
    // payload reaches only accepted clients. Without this wait the lines below could be sent too
    // early and be lost to the client.
    ASSERT_TRUE(run->WaitForError("peer: "));

    // The length is given because the text contains a NUL, at which a constructor taking only a
    // pointer would stop. The last piece has no newline, and the comparison below requires that
    // none is added.
    const std::string lines = std::string("first\n\0nul\xff\xfe\n\r\n", 13) + "last without end";
    run->Write(lines);
    // The input is closed before the read, because only its end tells the driver that nothing more
    // will follow the piece without a newline.
    run->CloseInput();
    EXPECT_EQ(client.Read(lines.size()), lines);
    client.Close();
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0);
}

// The skip line for a line of `bytes` over a bound of `bound`.
std::string SkipLine(const std::string &input, size_t bytes, size_t bound)
{
    return "bsk-run: " + input + ": skipped a line of " + std::to_string(bytes) +
           " bytes (over --max-line of " + std::to_string(bound) + " bytes)\n";
}

TEST_F(DriverTest, LinesOverMaxLineAreSkippedWithOneLineEach)
{
    auto run = Run({"-c", SocketConfig(), "-D", "DIR=" + dir.Path(), "-d", "--max-line", "10"});
    auto client = StreamClient::WhenListening({dir.File("feed.sock")});
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(run->WaitForError("peer: "));

    // The bound counts the line end; a long line may come in several reads,
    // and the last line, without a line end, is judged all the same.
    run->Write("short\n0123456789\n012345678\nabcdefgh");
    run->Write("ijklmnop\n");
    run->Write("after\n01234567890123");
    run->CloseInput();
    const std::string delivered = "short\n012345678\nafter\n";
    EXPECT_EQ(client.Read(delivered.size()), delivered);
    ASSERT_TRUE(run->WaitForError(SkipLine("standard input", 14, 10))) << run->Error();
    const std::string log = run->Error();
    EXPECT_NE(log.find(SkipLine("standard input", 11, 10)), std::string::npos) << log;
    EXPECT_NE(log.find(SkipLine("standard input", 17, 10)), std::string::npos) << log;
    EXPECT_FALSE(client.Readable(200ms));
    client.Close();
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0);
}

// The peak resident memory of process `pid`, in bytes; 0 when unknown.
size_t PeakResident(pid_t pid)
{
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// A binary file given as input: one line of 256 MiB is skipped without being
// held, and the lines after it are delivered. Memory, not speed, is checked,
// with a bound of 4 MiB rather than the default 16, so that the shadow memory
// of a sanitizer build, several times what the driver touches, stays far
// below the line too.
TEST_F(DriverTest, AHugeLineIsSkippedInBoundedMemory)
{
    const std::string input = dir.File("input.fifo");
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    const size_t bound = size_t{4} << 20;
    auto run = Run({"-c", SocketConfig(), "-D", "DIR=" + dir.Path(), "-d", "-i", input,
        "--max-line", std::to_string(bound)});
    auto client = StreamClient::WhenListening({dir.File("feed.sock")});
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(run->WaitForError("peer: "));

    const size_t block_size = size_t{1} << 20;
    const size_t blocks = 256;
    std::string block(block_size, '\0');
    for (size_t i = 0; i < block_size; i++) {
        const auto byte = static_cast<char>(StreamByte(i));
        block[i] = byte == '\n' ? '\0' : byte;
    }
    {
        std::ofstream feed(input, std::ios::binary);
        ASSERT_TRUE(feed.good());
        feed << "before\n";
        for (size_t i = 0; i < blocks; i++)
            feed.write(block.data(), static_cast<std::streamsize>(block.size()));
        feed << "\nafter 1\nafter 2\n";
    }
    const std::string delivered = "before\nafter 1\nafter 2\n";
    EXPECT_EQ(client.Read(delivered.size()), delivered);
    const size_t line = blocks * block_size + 1;
    ASSERT_TRUE(run->WaitForError(SkipLine(input, line, bound))) << run->Error();
    const size_t peak = PeakResident(run->Pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, line / 2) << "peak resident " << peak << " bytes";
    client.Close();
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0);
}

// Lines of every length, from empty to several times one read of the input,
// numbered and filled with bytes that depend on their number, so that a
// lost, repeated, reordered or torn line shows.
std::string BurstLines(size_t total)
{
    std::string lines;
    // The loop stops once the size is reached or passed, so the result can exceed `total` by most
    // of a long line. It depends on nothing but `total`, so callers must measure the text they
    // got.
    for (size_t i = 0; lines.size() < total; i++) {
        std::string line = std::to_string(i) + ":";
        const size_t length = i % 50 == 7 ? 150000 + i : (i * 7919) % 1500;
        for (size_t j = 0; j < length; j++) {
            // The pattern runs through all 256 byte values, NUL included, and starts at a
            // different value on neighbouring lines. A newline is replaced by "n", since it would
            // split the line in two.
            char byte = static_cast<char>((i * 131 + j * 7) & 0xff);
            line += byte == '\n' ? 'n' : byte;
        }
        lines += line + "\n";
        if (i % 13 == 0) lines += "\n";
    }
    return lines;
}

// Written from a thread of its own as fast as the pipe takes it, while the
// client reads: every line reaches the client once, in order, through
// reads that split lines anywhere.
// With the default bound, and with one so tight that the large lines go
// through the queue alone and the small ones a few at a time.
TEST_F(DriverTest, BurstOfLinesReachesTheClientWholeAndInOrder)
{
    auto config = Config(R"({"channels": {"feed": {"bind_address": "unix://${DIR}/feed.sock",)"
                         R"( "client_queue_limit": 0}}})");
    const std::vector<std::string> bounds[] = {{},
        {"--queue-bytes", "1000", "--queue-payloads", "3"}};
    for (const auto &bound : bounds) {
        SCOPED_TRACE(bound.empty() ? "default bound" : "tight bound");
        std::vector<std::string> args = {"-c", config, "-D", "DIR=" + dir.Path(), "-d"};
        args.insert(args.end(), bound.begin(), bound.end());
        auto run = Run(args);
        auto client = StreamClient::WhenListening({dir.File("feed.sock")});
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(run->WaitForError("peer: "));

        const std::string lines = BurstLines(size_t{24} * 1024 * 1024) + "last without end";
        std::thread writer([&] {
            run->Write(lines);
            run->CloseInput();
        });
        const std::string received = client.Read(lines.size(), std::chrono::seconds(120));
        writer.join();
        EXPECT_EQ(received.size(), lines.size());
        EXPECT_TRUE(received == lines);
        client.Close();
        run->Signal(SIGTERM);
        EXPECT_EQ(run->Wait(), 0);
    }
}

// A stop in the middle of a burst, with the client behind and the input
// still coming, ends the driver at once and cleanly.
TEST_F(DriverTest, StopInTheMiddleOfABurstIsPrompt)
{
    auto run = Run({"-c", SocketConfig(), "-D", "DIR=" + dir.Path(), "-d"});
    auto client = StreamClient::WhenListening({dir.File("feed.sock")});
    ASSERT_TRUE(client.Connected());

    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
    const std::string lines = BurstLines(size_t{8} * 1024 * 1024);
    std::thread writer([&] {
        try {
            for (int i = 0; i < 64; i++) run->Write(lines);
        }
        catch (const std::runtime_error &) {
            // The driver has gone: the rest of the input has nowhere to go.
        }
    });
    EXPECT_EQ(client.Read(1 << 20).size(), size_t{1} << 20);
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0);
    // The driver has gone, so the writer ends on its next write; only then
    // may the pipe it writes to be closed.
    writer.join();
    run->CloseInput();
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_NE(run->Error().find("sink-socket: destroyed\n"), std::string::npos) << run->Error();
}

TEST_F(DriverTest, DeepConfigurationIsRefusedWithoutCrashing)
{
    // The driver reads the channel names from the plugin's file: a file
    // nested far deeper than the plugin accepts crashes neither of them.
    const std::string deep =
        R"({"channels": {"feed": )" + std::string(100000, '[') + std::string(100000, ']') + "}}";
    // The brackets are balanced and the text is valid JSON, so its depth is the only reason to
    // refuse it.
    const std::string path = Config(deep);
    // The check refuses it before the plugin starts...
    auto checked = Run({"-c", path, "-t", "deep"});
    EXPECT_EQ(checked->Wait(), 1);
    // ...and without the check the plugin refuses it itself.
    auto run = Run({"--no-check", "-c", path, "-t", "deep"});
    // A file that cannot be parsed is only logged and the plugin lives on without channels,
    // whereas the file without "channels" in DeadPluginThreadExitsWithOne ends its thread.
    ASSERT_TRUE(run->WaitForError("deep: Error loading configuration: "));
    EXPECT_NE(run->Error().find("JSON parse error"), std::string::npos) << run->Error();
    run->Write("no channel takes this\n");
    EXPECT_TRUE(run->Running());
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0);
}

TEST_F(DriverTest, ChannelOptionSelectsChannels)
{
    std::string config = Config(R"({"channels": {
        "one": {"bind_address": "unix://${DIR}/one.sock"},
        "two": {"bind_address": "unix://${DIR}/two.sock"}}})");
    auto run = Run({"-c", config, "-D", "DIR=" + dir.Path(), "-C", "two", "-d"});
    auto one = StreamClient::WhenListening({dir.File("one.sock")});
    auto two = StreamClient::WhenListening({dir.File("two.sock")});
    ASSERT_TRUE(one.Connected());
    ASSERT_TRUE(two.Connected());
    // Both clients must be accepted before the line is written. Otherwise the silence of "one"
    // below could simply mean that it was not yet being served.
    ASSERT_TRUE(WaitFor([&] { return AppearsTwice(run->Error(), "peer: "); }));
    run->Write("for two\n");
    // Reading this first shows that the line has been delivered, so the short wait on "one" starts
    // when a stray copy would be due as well.
    EXPECT_EQ(two.Read(8), "for two\n");

    // Nothing reached "one": a byte sent now would be its first.
    EXPECT_FALSE(one.Readable(200ms));
    one.Close();
    two.Close();
}

TEST_F(DriverTest, DemoPublishesFlowRecords)
{
    auto run = Run({"-c", SocketConfig(), "-D", "DIR=" + dir.Path(), "--demo=200", "-d"});
    auto client = StreamClient::WhenListening({dir.File("feed.sock")});
    ASSERT_TRUE(client.Connected());
    // Two newlines have to fall within these 4096 bytes, so the test relies on records being well
    // shorter than that. No wait for acceptance is needed because records keep coming.
    std::string data = client.Read(4096);
    size_t end = data.find('\n');
    ASSERT_NE(end, std::string::npos);
    // Records start wherever the client joined; the second line is whole.
    size_t next = data.find('\n', end + 1);
    ASSERT_NE(next, std::string::npos);
    // The slice leaves out both newlines: with newlines at 10 and 15 it takes the 4 bytes from 11
    // to 14. The parse throws on anything but one whole JSON value, which fails the test.
    auto record = nlohmann::json::parse(data.substr(end + 1, next - end - 1));
    EXPECT_EQ(record["type"], "flow");
    EXPECT_TRUE(record["flow"].contains("detected_protocol"));
    client.Close();
    run->Signal(SIGINT);
    EXPECT_EQ(run->Wait(), 0);
}

TEST_F(DriverTest, ReloadOfABrokenFileKeepsTheStream)
{
    // With the check the SIGHUP is not passed on; without it the plugin
    // keeps its channels. Either way the driver must go on addressing them.
    for (bool check : {true, false}) {
        SCOPED_TRACE(check ? "checked" : "--no-check");
        // The folder is written into the text, so no "-D" is needed. Both rounds use the same
        // socket path, which works because the first driver has been waited for before the second
        // one starts.
        const std::string config = Config(
            R"({"channels": {"feed": {"bind_address": "unix://)" + dir.Path() + "/feed.sock\"}}}");
        std::vector<std::string> args = {"-c", config, "-d"};
        if (! check) args.emplace_back("--no-check");
        auto run = Run(args);
        auto client = StreamClient::WhenListening({dir.File("feed.sock")});
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(run->WaitForError("peer: "));
        run->Write("before\n");
        EXPECT_EQ(client.Read(7), "before\n");

        // The file is cut off after 22 characters, so the error reported below is at column 23,
        // just past the end.
        WriteFile(config, R"({"channels": {"feed": )");
        run->Signal(SIGHUP);
        // The refusal must show before the next line is written, or that line could pass ahead of
        // the reload and prove nothing. With the check the driver refuses the file; without it the
        // plugin does.
        ASSERT_TRUE(run->WaitForError(
            check ? "not reloaded; the running channels stay" : "Error loading configuration"))
            << run->Error();
        if (check) {
            EXPECT_TRUE(run->WaitForError(config + ": line 1, column 23: not valid JSON"));
        }
        run->Write("after\n");
        EXPECT_EQ(client.Read(6), "after\n");
        client.Close();
        run->Signal(SIGTERM);
        EXPECT_EQ(run->Wait(), 0);
    }
}

TEST_F(DriverTest, ReloadAddressesTheChannelsOfTheNewFile)
{
    // Checked, the names come from the reload's check; unchecked, from the
    // driver's own reading of the file. A disabled channel is no target.
    for (bool check : {true, false}) {
        SCOPED_TRACE(check ? "checked" : "--no-check");
        TempDir here;
        const std::string one = here.File("one.sock");
        const std::string two = here.File("two.sock");
        const std::string config =
            Config(R"({"channels": {"one": {"bind_address": "unix://)" + one + "\"}}}");
        std::vector<std::string> args = {"-c", config};
        if (! check) args.emplace_back("--no-check");
        auto run = Run(args);
        auto first = StreamClient::WhenListening({one});
        ASSERT_TRUE(first.Connected());
        std::string data;
        ASSERT_TRUE(WaitFor([&] {
            run->Write("1\n");
            data += first.Read(2, 100ms);
            return data.size() >= 2;
        }));
        first.Close();

        std::string reloaded = R"({"channels": {"one": {"enable": false, "bind_address": "unix://)";
        reloaded += one;
        reloaded += R"("}, "two": {"bind_address": "unix://)";
        reloaded += two;
        reloaded += "\"}}}";
        WriteFile(config, reloaded);
        run->Signal(SIGHUP);
        ASSERT_TRUE(WaitFor([&] { return AppearsTwice(run->Error(), "configuration loaded: "); }))
            << run->Error();
        EXPECT_NE(run->Error().find(config + ": 1 channel\n"), std::string::npos) << run->Error();
        auto second = StreamClient::WhenListening({two});
        ASSERT_TRUE(second.Connected());
        data.clear();
        ASSERT_TRUE(WaitFor([&] {
            run->Write("2\n");
            data += second.Read(2, 100ms);
            return data.size() >= 2;
        })) << run->Error();
        EXPECT_EQ(data.substr(0, 2), "2\n");
        second.Close();
        run->Signal(SIGTERM);
        EXPECT_EQ(run->Wait(), 0);
    }
}

TEST_F(DriverTest, CheckReportsEachMistakeWithWhereAndWhatToDo)
{
    WriteFile(dir.File("cert.pem"), "not really a certificate\n");
    const std::string d = dir.Path();
    for (const auto &folder : {std::make_pair("open", 0777), std::make_pair("sticky", 01777),
             std::make_pair("private", 0700)}) {
        ASSERT_EQ(mkdir(dir.File(folder.first).c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.File(folder.first).c_str(), folder.second), 0);
    }
    const CheckCase cases[] = {
        {R"({"channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {}, 0, {}},
        {"{\"channels\": {\n  \"a\": {\"bind_address\": \"tcp://1.2.3.4:1\",}}}", {}, 1,
            {"line 2, column 43: not valid JSON", "; fix the syntax"}},
        {R"({"channels": {"a": {"bind_address": "tcp://127.0.0.1:0", "enabled": false}}})", {}, 0,
            {"channels.a.enabled: warning: unknown key \"enabled\"", "did you mean \"enable\"?"}},
        {R"({"channels": {"a": {"bind_adress": "tcp://127.0.0.1:0"}}})", {}, 1,
            {"did you mean \"bind_address\"?", "channels.a.bind_address: a: required parameter "
                                               "missing: bind_addr"}},
        {R"({"channels": {"a": {"bind_address": "tcp://127.0.0.1:0", "max_conections": 5}}})", {},
            0, {"unknown key \"max_conections\"", "known keys here: bind_address"}},
        {R"({"channels": {"a": {"bind_address": "ws://127.0.0.1:0", "max_conections": 5}}})", {}, 0,
            {"did you mean \"max_connections\"?"}},
        {R"({"channels": {"a": {"bind_address": "tcp://127.0.0.1:0", "enable": "false"}}})", {}, 0,
            {"channels.a.enable: warning: is \"false\", not a boolean", "write true or false"}},
        {R"({"channels": {"a": {"bind_address": "tcp://127.0.0.1:70000"}}})", {}, 1,
            {"port 70000 is over 65535"}},
        // A server's port: the resolver would take 70000 as 4464.
        {R"({"channels": {"a": {"bind_address": "tcp://127.0.0.1:70000", "connect": true}}})", {},
            1,
            {"channels.a.bind_address: port 70000 is over 65535",
                "give the server's port, from 1 to 65535"}},
        {R"({"channels": {"a": {"bind_address": "tcp://127.0.0.1:5140", "connect": true,
            "servers": ["tcp://127.0.0.1:5141", "tcp://127.0.0.1:99999999"]}}})",
            {}, 1, {"channels.a.servers: port 99999999 is over 65535"}},
        {R"({"channels": {"a": {"bind_address": "nats://u:pw-X7@127.0.0.1:99999", "subject": "s",
            "user": "u"}}})",
            {}, 1, {"channels.a.bind_address: port 99999 is over 65535"}},
        {R"({"channels": {"a": {"bind_address": "nats://127.0.0.1", "subject": "s",
            "servers": ["nats://127.0.0.2:4222", "nats://127.0.0.3:65536"]}}})",
            {}, 1, {"channels.a.servers: port 65536 is over 65535"}},
        {R"({"channels": {"a": {"bind_address": "tcp://localhost:syslog", "connect": true,
            "servers": ["tcp://127.0.0.1:00065535"]}}})",
            {}, 0, {"ok: 1 channel, 0 warnings"}},
        {R"({"channels": {"a": {"bind_address": "ws://127.0.0.1:70000"}}})", {}, 0,
            {"warning: the port text \"70000\" gives port 4464"}},
        // Every newcomer takes the whole history into its queue at once.
        {R"({"channels": {"a": {"bind_address": "tcp://127.0.0.1:0", "history": 10,
            "history_bytes": 8192, "client_queue_limit": 4096}}})",
            {}, 0,
            {"channels.a.history_bytes: warning: the history may hold up to 8192 bytes, more "
             "than client_queue_limit (4096)",
                "give history_bytes at most client_queue_limit"}},
        {R"({"channels": {"a": {"bind_address": "ws://127.0.0.1:0", "history": 10,
            "history_bytes": 4096, "client_queue_limit": 4096}}})",
            {}, 0, {"ok: 1 channel, 0 warnings"}},
        {R"({"channels": {"a": {"bind_address": "unix://)" + d + R"(/private/h.sock",
            "history": 10, "client_queue_limit": 0}}})",
            {}, 0, {"ok: 1 channel, 0 warnings"}},
        {R"({"channels": {"a": {"bind_address": "ws://127.0.0.1:http-nonesuch"}}})", {}, 0,
            {"gives port 0, so the system chooses one"}},
        {R"({"channels": {"a": {"bind_address": "ws://localhost:8080"}}})", {}, 1,
            {"\"localhost\" is not a numeric IPv4 address"}},
        {R"({"channels": {"a": {"bind_address": "unix:///nonexistent-dir/a.sock"}}})", {}, 1,
            {"the directory /nonexistent-dir does not exist", "create it"}},
        {R"({"channels": {"a": {"bind_address": "unix://)" + d + R"(/open/a.sock"}}})", {}, 0,
            {"channels.a.bind_address: warning: the directory ",
                "/open is writable by others: any local user could take the path ",
                "/open/a.sock; put the socket in a directory only this service may write"}},
        {R"({"channels": {"a": {"bind_address": "unix://)" + d + R"(/sticky/a.sock"}}})", {}, 0,
            {"channels.a.bind_address: warning: the directory ",
                "/sticky is writable by others: any local user could take the path "}},
        {R"({"channels": {"a": {"bind_address": "unix://)" + d + R"(/private/a.sock"}}})", {}, 0,
            {}},
        {R"({"channels": {"a": {"bind_address": "unix://${NOPE}/a.sock"}}})", {}, 1,
            {"channels.a.bind_address: ${NOPE} is not defined", "-D NOPE=VALUE"}},
        {R"({"channels": {"a": {"bind_address": "unix://${DIR}/a.sock"}}})", {"-D", "DIR=" + d}, 0,
            {}},
        {R"({"channels": {"a": {"bind_address": "tcp://0.0.0.0:7391"},
             "b": {"bind_address": "tcp://127.0.0.1:7391"}}})",
            {}, 1, {"channels.b.bind_address: the same address as channel \"a\""}},
        {R"({"channels": {"a": {"bind_address": "wss://127.0.0.1:0", "tls_cert": ")" + d +
                R"(/cert.pem", "tls_key": ")" + d + R"(/missing.key"}}})",
            {}, 1,
            {"channels.a.tls_key: " /* path */, "missing.key: No such file or directory",
                "channels.a.tls_ca: warning: clients must present a certificate",
                "browsers usually cannot present one",
                "\"tls_ca\": \"NONE\" gives server-only TLS"}},
        {R"({"channels": {"a": {"bind_address": "wss://127.0.0.1:0", "tls_cert": ")" + d +
                R"(/cert.pem", "tls_key": ")" + d + R"(/cert.pem", "tls_ca": "NONE"}}})",
            {}, 0, {}},
        // tls: its address as tcp's, its files as wss's.
        {R"({"channels": {"a": {"bind_address": "tls://localhost:0", "tls_cert": ")" + d +
                R"(/cert.pem", "tls_key": ")" + d + R"(/cert.pem", "tls_ca": "NONE"}}})",
            {}, 0, {}},
        {R"({"channels": {"a": {"bind_address": "tls://127.0.0.1:70000", "tls_cert": ")" + d +
                R"(/cert.pem", "tls_key": ")" + d + R"(/cert.pem", "tls_ca": "NONE"}}})",
            {}, 1, {"port 70000 is over 65535"}},
        {R"({"channels": {"a": {"bind_address": "tls://127.0.0.1:0", "tls_key": ")" + d +
                R"(/cert.pem", "tls_ca": ")" + d + R"(/missing-ca.pem"}}})",
            {}, 1,
            {"channels.a.tls_cert: a tls channel needs one; without it every client's handshake "
             "fails",
                "channels.a.tls_ca: ", "missing-ca.pem: No such file or directory"}},
        {R"({"channels": {"a": {"bind_address": "tls://127.0.0.1:0", "allowed_origins": ["*"],
             "tls_cert": ")" +
                d + R"(/cert.pem", "tls_key": ")" + d + R"(/cert.pem",
             "tls_ca": "NONE"}}})",
            {}, 0, {"\"allowed_origins\" is not read by a tls channel"}},
        // "null" is admitted as listed, with a word on what else it lets in.
        {R"({"channels": {"a": {"bind_address": "ws://127.0.0.1:7391",
             "allowed_origins": ["https://a.example", "null"]}}})",
            {}, 0,
            {"channels.a.allowed_origins: warning: lists \"null\", which admits sandboxed "
             "iframes and local files of any web page the local user visits",
                "the viewer served at http://127.0.0.1:7391/ needs no \"null\""}},
        {R"({"channels": {"a": {"bind_address": "wss://0.0.0.0:7391", "allowed_origins": ["null"],
             "tls_cert": ")" +
                d + R"(/cert.pem", "tls_key": ")" + d + R"(/cert.pem", "tls_ca": "NONE"}}})",
            {}, 0, {"the viewer served at https://127.0.0.1:7391/ needs no \"null\""}},
        {R"({"channels": {"a": {"bind_address": "ws://127.0.0.1:7391",
             "allowed_origins": ["https://a.example", "http://127.0.0.1:8000"]}}})",
            {}, 0, {}},
        {R"({"channels": {"a": {"bind_address": "udp://127.0.0.1:1"}}})", {}, 1,
            {"a: invalid bind_proto value: udp", "write unix:///path/to.sock"}},
        {R"({"channels": {"a": {"bind_address": "tcp://127.0.0.1:0", "tls_cert": "x"}}})", {}, 0,
            {"\"tls_cert\" is not read by a tcp channel"}},
        {R"({"default_port": -1, "channel": {}})", {}, 1,
            {"channel: warning: unknown key \"channel\"", "did you mean \"channels\"?",
                "default_port: warning: is -1, which is ignored", "channels: is missing"}},
        {R"({"reload": "changed", "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {},
            0, {}},
        {R"({"reload": "all", "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {}, 0,
            {}},
        {R"({"reload": "Changed", "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {},
            1,
            {"reload: is \"Changed\", not \"all\" or \"changed\"",
                "write \"changed\" to keep the channels"}},
        {R"({"reload": true, "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {}, 1,
            {"reload: is true, not \"all\" or \"changed\""}},
        {R"({"reloads": "changed", "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {},
            0, {"reloads: warning: unknown key \"reloads\"", "did you mean \"reload\"?"}},
        // busy_poll_us: an integer from 0 to 1000, nothing else.
        {R"({"busy_poll_us": 0, "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {}, 0,
            {}},
        {R"({"busy_poll_us": 150, "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {},
            0, {}},
        {R"({"busy_poll_us": 1000, "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {},
            0, {}},
        {R"({"busy_poll_us": -1, "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {}, 1,
            {"busy_poll_us: is -1, not an integer from 0 to 1000",
                "give the microseconds the loop looks for the next payload"}},
        {R"({"busy_poll_us": 1001, "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {},
            1, {"busy_poll_us: is 1001, not an integer from 0 to 1000"}},
        {R"({"busy_poll_us": "150", "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {},
            1, {"busy_poll_us: is \"150\", not an integer from 0 to 1000"}},
        {R"({"busy_poll_us": 150.5, "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {},
            1, {"busy_poll_us: is 150.5, not an integer from 0 to 1000"}},
        {R"({"busy_poll_us": 1e2, "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {},
            1, {"busy_poll_us: is 100.0, not an integer from 0 to 1000"}},
        {R"({"busy_poll_us": null, "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {},
            1, {"busy_poll_us: is null, not an integer from 0 to 1000"}},
        {R"({"busy_poll": 150, "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {}, 0,
            {"busy_poll: warning: unknown key \"busy_poll\"", "did you mean \"busy_poll_us\"?"}},
        {R"({"channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})", {"-C", "b"}, 1,
            {"-C b: no enabled channel of that name; give one of: a"}},
        {R"({"channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})",
            {"-c", "/nonexistent.json"}, 1,
            {"/nonexistent.json: file: cannot be read: No such file or directory"}},
    };
    for (const CheckCase &c : cases) ExpectCheck(c);
}

// A tls channel that connects out: its client certificate is both files or
// neither, each file readable and loadable as the channel loads it, and a
// collector whose certificate is not verified is said so.
TEST_F(DriverTest, CheckJudgesTheFilesOfATlsChannelThatConnectsOut)
{
    MakeCertificates(dir.Path(), "", {"client"});
    MakeCertificates(dir.Path(), "other-", {"client"});
    WriteFile(dir.File("junk.pem"), "not really a certificate\n");
    const std::string d = dir.Path();
    const std::string out = R"({"channels": {"a": {"bind_address": "tls://127.0.0.1:1", )"
                            R"("connect": true)";
    const std::string client =
        R"("tls_cert": ")" + d + R"(/client.pem", "tls_key": ")" + d + R"(/client.key")";
    struct Case {
        CheckCase check;
        const char *once;  // a where that is named exactly once; null for none
    } cases[] = {
        {{out + "}}}", {}, 0, {}}, nullptr},
        {{out + ", " + client + R"(, "tls_ca": ")" + d + R"(/ca.pem",
             "tls_server_name": "collector.example"}}})",
             {}, 0, {}},
            nullptr},
        {{out + R"(, "tls_cert": ")" + d + R"(/client.pem"}}})", {}, 1,
             {"channels.a.tls_key: \"tls_cert\" is given without it: the client certificate "
              "cannot be presented",
                 "give \"tls_key\" too, or remove \"tls_cert\""}},
            "channels.a.tls_key: "},
        {{out + R"(, "tls_key": ")" + d + R"(/client.key"}}})", {}, 1,
             {"channels.a.tls_cert: \"tls_key\" is given without it",
                 "give \"tls_cert\" too, or remove \"tls_key\""}},
            "channels.a.tls_cert: "},
        {{out + ", " + client + R"(, "tls_ca": "NONE"}}})", {}, 0,
             {"channels.a.tls_ca: warning: the collector's certificate is not verified",
                 "leave tls_ca out"}},
            nullptr},
        {{out + R"(, "tls_verify_peer": false}}})", {}, 0,
             {"channels.a.tls_verify_peer: warning: the collector's certificate is not "
              "verified"}},
            nullptr},
        {{out + R"(, "tls_ca": ")" + d + R"(/missing-ca.pem"}}})", {}, 1,
             {"channels.a.tls_ca: ", "missing-ca.pem: No such file or directory",
                 "give a readable PEM file"}},
            "channels.a.tls_ca: "},
        {{out + R"(, "tls_ca": ")" + d + R"(/junk.pem"}}})", {}, 1,
             {"channels.a.tls_ca: ", "junk.pem: cannot be loaded: ",
                 "give a PEM file of the CA certificates"}},
            "channels.a.tls_ca: "},
        {{out + R"(, "tls_cert": ")" + d + R"(/junk.pem", "tls_key": ")" + d + R"(/client.key"}}})",
             {}, 1, {"channels.a.tls_cert: ", "junk.pem: cannot be loaded: "}},
            "channels.a.tls_cert: "},
        {{out + R"(, "tls_cert": ")" + d + R"(/client.pem", "tls_key": ")" + d +
                 R"(/other-client.key"}}})",
             {}, 1,
             {"channels.a.tls_key: ", "other-client.key: cannot be loaded: key values mismatch",
                 "the private key of the certificate in tls_cert"}},
            "channels.a.tls_key: "},
        {{out + R"(, "tls_cert": ")" + d + R"(/client.pem", "tls_key": ")" + d +
                 R"(/missing.key"}}})",
             {}, 1, {"channels.a.tls_key: ", "missing.key: No such file or directory"}},
            "channels.a.tls_key: "},
        {{out + R"(, "tls_ca": "${NOPE}/ca.pem"}}})", {}, 1,
             {"channels.a.tls_ca: ${NOPE} is not defined"}},
            "channels.a.tls_ca: "},
        // A listening tls channel names no peer: refused as the channel
        // refuses it, under the key.
        {{R"({"channels": {"a": {"bind_address": "tls://127.0.0.1:0", "tls_ca": "NONE",
             "tls_server_name": "collector.example", )" +
                 client + "}}}",
             {}, 1,
             {"channels.a.tls_server_name: a: invalid tls_server_name value: "
              "\"collector.example\"",
                 "with \"connect\": true"}},
            "channels.a.tls_server_name: "},
    };
    for (const Case &c : cases) {
        const std::string output = ExpectCheck(c.check);
        if (c.once != nullptr) {
            EXPECT_EQ(Count(output, c.once), 1u) << output;
        }
        // Only a channel that connects out is told its collector is not verified.
        EXPECT_EQ(Count(output, "collector's certificate is not verified") == 1,
            c.check.config.find("NONE\"}") != std::string::npos ||
                c.check.config.find("false}") != std::string::npos)
            << output;
    }
}

// The ok line counts the channels the file builds (a disabled one is not
// built) and its warnings, in the singular for one; it goes to standard
// output, the problems before it.
TEST_F(DriverTest, CheckEndsWithOneOkLine)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"({"channels": {}})", "ok: 0 channels, 0 warnings"},
        {R"({"channels": {"a": {"bind_address": "tcp://127.0.0.1:0"}}})",
            "ok: 1 channel, 0 warnings"},
        {R"({"channels": {"a": {"bind_address": "tcp://127.0.0.1:0", "enable": 1},
             "b": {"bind_address": "ws://127.0.0.1:0"}}})",
            "ok: 2 channels, 1 warning"},
        {R"({"default_port": true, "channels": {"a": {"bind_address": "tcp://127.0.0.1:0"},
             "b": {"bind_address": "ws://127.0.0.1:0", "enable": false}, "c": 1}})",
            "ok: 1 channel, 2 warnings"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        const std::string config = Config(c.first);
        auto run = Run({"--check", "-c", config});
        EXPECT_EQ(run->Wait(), 0);
        const std::string output = run->Output();
        ASSERT_GE(output.size(), c.second.size() + 1);
        EXPECT_EQ(output.substr(output.size() - c.second.size() - config.size() - 3),
            config + ": " + c.second + "\n")
            << output;
        EXPECT_EQ(Count(output, "\n"), 1 + Count(output, ": warning: ")) << output;
        EXPECT_EQ(run->Error(), "");
    }
}

// A refused bind_address is shown as read, variables expanded, with any
// credential hidden; the plugin's own text is kept before it.
TEST_F(DriverTest, CheckShowsTheBindAddressItRefused)
{
    const std::string secret = "s3cr3t-word";
    const std::pair<std::string, std::string> cases[] = {
        {"tcp//127.0.0.1:1", "channels.a.bind_address: a: invalid parameter: bind_addr (read as "
                             "\"tcp//127.0.0.1:1\"); write unix:///path/to.sock"},
        {"${HOST}:7150", "a: invalid parameter: bind_addr (read as \"10.1.2.3:7150\"); "},
        {"tcp://:${PORT}", "a: no bind_addr value set. (read as \"tcp://:7150\"); "},
        {"${EMPTY}", "a: required parameter missing: bind_addr (read as \"\"); "},
        {"nats://user:${PASSWORD}@:4222",
            "a: no bind_addr value set. (read as \"nats://user:***@:4222\"); "},
        {"nats://${PASSWORD}@", "(read as \"nats://***@\"); "},
        {"nats:user:${PASSWORD}@host", "(read as \"***@host\"); "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        const std::string config = Config(
            R"({"channels": {"a": {"bind_address": ")" + c.first + R"(", "subject": "flows"}}})");
        auto run = Run({"--check", "-c", config, "-D", "HOST=10.1.2.3", "-D", "PORT=7150", "-D",
            "EMPTY=", "-D", "PASSWORD=" + secret});
        EXPECT_EQ(run->Wait(), 1);
        EXPECT_NE(run->Output().find(c.second), std::string::npos) << run->Output();
        EXPECT_EQ(run->Output().find(secret), std::string::npos) << run->Output();
    }
}

TEST_F(DriverTest, CheckStopsAFileThatWouldFailBeforeStart)
{
    auto run = Run({"-c", Config(R"({"channels": {"a": {"bind_address": "ws://localhost:1"}}})")});
    EXPECT_EQ(run->Wait(), 1);
    EXPECT_NE(run->Error().find("not a numeric IPv4 address"), std::string::npos);
    EXPECT_NE(run->Error().find("not started (--no-check starts it all the same)"),
        std::string::npos);
    // The plugin's first line must not be there: this is what shows that the refusal came before
    // the start and not from the plugin itself.
    EXPECT_EQ(run->Error().find("Brellin Socket Sink Plugin"), std::string::npos) << run->Error();
}

TEST_F(DriverTest, SaysWhatListensWithTimestamps)
{
    // Port 0 lets the system choose free ports, so the test cannot collide with other programs.
    // The real numbers are then read from the log.
    const std::string config = Config(R"({"channels": {
        "feed": {"bind_address": "tcp://127.0.0.1:0"},
        "web": {"bind_address": "ws://127.0.0.1:0"}}})");
    auto run = Run({"-c", config});
    ASSERT_TRUE(run->WaitForError("configuration loaded: " + config + ": 2 channels\n"));
    // One copy is taken for all the checks below. They rely on the "listening on" lines being
    // written before "configuration loaded", which was waited for above.
    const std::string log = run->Error();
    const int feed = ReportedPort(log, "feed");
    const int web = ReportedPort(log, "web");
    EXPECT_NE(feed, 0) << log;
    EXPECT_NE(web, 0) << log;
    // Every line starts with an ISO 8601 UTC time with milliseconds.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_search(line,
            std::regex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ")))
            << line;
    }
    // The reported port is the one that serves.
    auto client = StreamClient::Tcp(feed);
    ASSERT_TRUE(client.Connected());
    int polls = 0;
    std::string data;
    // A payload reaches only clients already accepted: repeat until one does.
    ASSERT_TRUE(WaitFor([&] {
        if (polls++ % 10 == 0) run->Write("x\n");
        // The read asks only for what is still lacking of the two bytes: after one byte it asks
        // for one more. The line may have been written several times by then, so only the first
        // copy is compared.
        data += client.Read(2 - data.size(), 100ms);
        return data.size() >= 2;
    }));
    EXPECT_EQ(data.substr(0, 2), "x\n");
    client.Close();
    EXPECT_TRUE(StreamClient::Tcp(web).Connected());

    // A reload is confirmed once more; --no-timestamps leaves lines bare.
    run->Signal(SIGHUP);
    EXPECT_TRUE(WaitFor([&] { return AppearsTwice(run->Error(), "configuration loaded: "); }));
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0);

    auto bare = Run({"-c", config, "--no-timestamps"});
    ASSERT_TRUE(bare->WaitForError("configuration loaded: "));
    // A backward search that starts at position 0 can match only there, so this requires the log
    // to begin with the bare line, with no time before it.
    EXPECT_EQ(bare->Error().rfind("sink-socket: Brellin Socket Sink Plugin v1.0.71\n", 0), 0u)
        << bare->Error();
}

// Names and paths come from the file, which may hold any byte: a line end in
// one must not forge a line of its own, nor an escape sequence reach a
// terminal.
TEST_F(DriverTest, ControlCharactersInNamesAndPathsStayInsideTheirLine)
{
    const std::string config = Config(R"({"channels": {
        "FAKE: 99 channels\nfeed": {"bind_address": "tcp://127.0.0.1:0"},
        "x\ry": {"bind_address": "unix://${DIR}/a\u001b[2Jb.sock"}}})");
    auto run = Run({"-c", config, "-D", "DIR=" + dir.Path(), "-d", "--no-timestamps"});
    ASSERT_TRUE(run->WaitForError("configuration loaded: "));
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0);
    const std::string log = run->Error();
    EXPECT_EQ(log.find_first_of("\r\x1b"), std::string::npos) << log;
    EXPECT_NE(log.find("FAKE: 99 channels\\nfeed: listening on tcp://127.0.0.1:"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("x\\ry: listening on unix://" + dir.Path() + "/a\\x1b[2Jb.sock\n"),
        std::string::npos)
        << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // The check's warnings come first, then the plugin's lines.
        EXPECT_TRUE(line.rfind(config + ": ", 0) == 0 || line.rfind("sink-socket: ", 0) == 0 ||
                    line.rfind("bsk-run: ", 0) == 0 ||
                    line.rfind("FAKE: 99 channels\\nfeed: ", 0) == 0 ||
                    line.rfind("x\\ry: ", 0) == 0 || line.rfind("void ", 0) == 0)
            << line;
    }

    auto check = Run({"--check", "-c", config, "-D", "DIR=" + dir.Path()});
    EXPECT_EQ(check->Wait(), 0);
    const std::string report = check->Output() + check->Error();
    EXPECT_EQ(report.find_first_of("\r\x1b"), std::string::npos) << report;
    EXPECT_NE(report.find(config + ": channels.FAKE: 99 channels\\nfeed: warning: the name holds "
                                   "control characters"),
        std::string::npos)
        << report;
    EXPECT_NE(report.find(config + ": channels.x\\ry: warning: the name holds control characters"),
        std::string::npos)
        << report;
}

// A channel that connects out listens on nothing, and its load says so.
TEST_F(DriverTest, AConnectChannelSaysWhereItConnects)
{
    const std::string config = Config(R"({"channels": {
        "out": {"bind_address": "tcp://127.0.0.1:1", "connect": true}}})");
    auto run = Run({"-c", config, "--no-timestamps"});
    ASSERT_TRUE(run->WaitForError("configuration loaded: ")) << run->Error();
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0);
    EXPECT_NE(run->Error().find("\nout: connecting to tcp://127.0.0.1:1\n"), std::string::npos)
        << run->Error();
    EXPECT_EQ(run->Error().find("out: listening on"), std::string::npos) << run->Error();
}

TEST_F(DriverTest, ALiveUnixSocketIsLeftAlone)
{
    const std::string config = Config(
        R"({"channels": {"feed": {"bind_address": "unix://)" + dir.Path() + "/feed.sock\"}}}");
    auto first = Run({"-c", config, "-d"});
    auto client = StreamClient::WhenListening({dir.File("feed.sock")});
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(first->WaitForError("peer: "));

    // Checked: refused before the plugin starts. Unchecked: the listener
    // itself refuses, a line names the channel and the path, and the plugin
    // runs on with the channel not listening; its stop leaves the file.
    auto checked = Run({"-c", config});
    EXPECT_EQ(checked->Wait(), 1);
    EXPECT_NE(checked->Error().find(
                  "channels.feed.bind_address: a live process serves " + dir.File("feed.sock")),
        std::string::npos)
        << checked->Error();
    auto unchecked = Run({"-c", config, "--no-check"});
    ASSERT_TRUE(unchecked->WaitForError("configuration loaded: " + config + ": 1 channel\n"))
        << unchecked->Error();
    EXPECT_NE(unchecked->Error().find("feed: not listening on unix://" + dir.File("feed.sock")),
        std::string::npos)
        << unchecked->Error();
    EXPECT_NE(unchecked->Error().find("a live process serves this socket; left in place"),
        std::string::npos);
    unchecked->Signal(SIGUSR1);
    EXPECT_TRUE(WaitFor([&] {
        return unchecked->Output().find(", not listening\n") != std::string::npos;
    })) << unchecked->Output();
    unchecked->Signal(SIGTERM);
    EXPECT_EQ(unchecked->Wait(), 0) << unchecked->Error();

    // The first instance still serves its client, and new ones.
    first->Write("still here\n");
    EXPECT_EQ(client.Read(11), "still here\n");
    client.Close();
    EXPECT_TRUE(StreamClient::Unix(dir.File("feed.sock")).Connected());
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(), 0);
}

// An attack: another local user swaps the channel's path between a stale
// socket and a link while the driver reloads again and again. A load that
// cannot listen says so and runs on; the driver never dies of it, nothing
// is removed through the link, and once the swapping stops a reload serves.
TEST_F(DriverTest, PathSwappedDuringReloadsLeavesTheDriverRunning)
{
    TempDir elsewhere;
    const std::string path = dir.File("feed.sock"), target = elsewhere.File("target.sock");
    ASSERT_TRUE(MakeStaleSocket(target));
    const std::string config =
        Config(R"({"channels": {"feed": {"bind_address": "unix://)" + path + "\"}}}");
    auto run = Run({"-c", config, "--no-check"});
    ASSERT_TRUE(run->WaitForError("configuration loaded: ")) << run->Error();

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string stale = dir.File("stale.tmp"), link = dir.File("link.tmp");
        while (! stop) {
            unlink(stale.c_str());
            if (MakeStaleSocket(stale)) rename(stale.c_str(), path.c_str());
            unlink(link.c_str());
            if (symlink(target.c_str(), link.c_str()) == 0) rename(link.c_str(), path.c_str());
        }
    });
    constexpr size_t RELOADS = 40;
    for (size_t i = 2; i <= RELOADS + 1 && run->Running(); i++) {
        run->Signal(SIGHUP);
        EXPECT_TRUE(WaitFor([&] {
            return Count(run->Error(), "configuration loaded: ") >= i || ! run->Running();
        })) << run->Error();
    }
    stop = true;
    swapper.join();
    ASSERT_TRUE(run->Running()) << run->Error();
    EXPECT_EQ(run->Error().find("Exception: "), std::string::npos) << run->Error();
    EXPECT_TRUE(IsSocket(target)) << "the link's target is never removed";
    RecordProperty("not_listening", std::to_string(Count(run->Error(), "not listening on")));

    unlink(path.c_str());
    run->Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] {
        return Count(run->Error(), "configuration loaded: ") >= RELOADS + 2;
    })) << run->Error();
    auto client = StreamClient::WhenListening({path});
    ASSERT_TRUE(client.Connected());
    std::string data;
    EXPECT_TRUE(WaitFor([&] {
        run->Write("x\n");
        data += client.Read(2 - data.size(), 100ms);
        return data.size() >= 2;
    }));
    EXPECT_EQ(data.substr(0, 2), "x\n");
    client.Close();
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0) << run->Error();
}

TEST_F(DriverTest, StatusOnSignalAndMetricsThroughPromtool)
{
    const std::string config = Config(
        R"({"channels": {"feed": {"bind_address": "unix://)" + dir.Path() + "/feed.sock\"}}}");
    auto run = Run({"-c", config, "-d", "--metrics", "127.0.0.1:0"});
    auto client = StreamClient::WhenListening({dir.File("feed.sock")});
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(run->WaitForError("peer: "));
    run->Write("0123456789\n");
    // Reading the line first makes sure that its 11 bytes, ten digits and a newline, have left the
    // driver before the counters are compared with that number.
    EXPECT_EQ(client.Read(11), "0123456789\n");

    ASSERT_TRUE(run->WaitForError("bsk-run: metrics on http://127.0.0.1:"));
    std::smatch match;
    // The match refers to positions inside the searched text and is used again further down, so
    // the log is kept in a variable that lives as long.
    const std::string log = run->Error();
    ASSERT_TRUE(std::regex_search(log, match, std::regex("metrics on http://127.0.0.1:([0-9]+)/")));
    const std::string response = HttpGet(std::stoi(match[1]), "/metrics");
    ASSERT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    // The body starts after the empty line that ends the HTTP headers, and the 4 skips that
    // separator itself.
    const std::string body = response.substr(response.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find("bsk_channel_clients{channel=\"feed\",type=\"unix\"} 1\n"),
        std::string::npos)
        << body;
    EXPECT_NE(body.find("bsk_channel_sent_bytes_total{channel=\"feed\",type=\"unix\"} 11\n"),
        std::string::npos)
        << body;
    EXPECT_NE(body.find("bsk_channel_clients_dropped_total{channel=\"feed\",type=\"unix\","
                        "reason=\"queue_limit\"} 0\n"),
        std::string::npos)
        << body;
    WriteFile(dir.File("metrics.txt"), body);
    // promtool has to be on the PATH: if the shell cannot find it, the status is not 0 and the
    // test fails. Its output goes to a file so that a failure can show what it objected to.
    const std::string promtool = "promtool check metrics < " + dir.File("metrics.txt") + " > " +
                                 dir.File("promtool.txt") + " 2>&1";
    EXPECT_EQ(std::system(promtool.c_str()), 0) << ReadFile(dir.File("promtool.txt"));
    EXPECT_EQ(HttpGet(std::stoi(match[1]), "/other").rfind("HTTP/1.1 404", 0), 0u);

    run->Signal(SIGUSR1);
    // The report goes to standard output, apart from the log. The two checks after this one read
    // it without waiting, so they count on their lines being there once the byte count is.
    EXPECT_TRUE(WaitFor([&] { return run->Output().find("bytes sent: 11;") != std::string::npos; }))
        << run->Output();
    EXPECT_NE(run->Output().find("channel feed (unix) on unix://" + dir.File("feed.sock")),
        std::string::npos);
    EXPECT_NE(run->Output().find("clients: 1 now, 1 accepted, 0 refused"), std::string::npos);
    // The client stays connected until here because both the metrics and the report must count it
    // as present.
    client.Close();
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0);
}
