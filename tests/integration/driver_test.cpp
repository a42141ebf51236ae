// bsk-run, the driver: options, signals, exit statuses, and payloads from its
// input reaching a real client.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.h"
#include "test-support.h"

using namespace bsktest;

namespace {

class DriverTest : public ::testing::Test {
protected:
    std::unique_ptr<Process> Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), BSK_RUN_PATH);
        return std::make_unique<Process>(args, dir);
    }

    std::string Config(const std::string &text)
    {
        std::string path = dir.File("config." + std::to_string(configs++) + ".json");
        WriteFile(path, text);
        return path;
    }

    // A configuration with one unix channel "feed" under the test's folder.
    // The plugin does not examine what follows the first JSON value, and
    // neither may the driver when it gathers the channel names.
    std::string SocketConfig()
    {
        return Config(R"({"channels": {"feed": {"bind_address": "unix://${DIR}/feed.sock"}}})"
                      "\nnotes after the configuration\n");
    }

    TempDir dir;
    int configs = 0;
};

// Connects to a unix socket once something listens there; -1 when nothing
// did before the deadline.
int ConnectWhenListening(const std::string &path)
{
    int fd = -1;
    WaitFor([&] { return (fd = ConnectUnix(path)) >= 0; });
    return fd;
}

bool AppearsTwice(const std::string &text, const std::string &part)
{
    size_t first = text.find(part);
    return first != std::string::npos && text.find(part, first + 1) != std::string::npos;
}

// Reads until `size` bytes came or the deadline passed.
std::string ReadBytes(int fd, size_t size)
{
    struct timeval timeout = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string data;
    char chunk[4096];
    while (data.size() < size) {
        ssize_t n = read(fd, chunk, std::min(sizeof(chunk), size - data.size()));
        if (n <= 0) break;
        data.append(chunk, static_cast<size_t>(n));
    }
    return data;
}

}  // namespace

TEST_F(DriverTest, VersionPrintsHostThenPlugin)
{
    auto run = Run({"-V"});
    EXPECT_EQ(run->Wait(), 0);
    EXPECT_EQ(run->Output(), bd_get_version_and_features(false) + "\n1.0.71\n");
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
        {{"-T", "x"}, 2, "invalid plugin type: x"},
        {{"-T", "256"}, 2, "invalid plugin type: 256"},
        {{"-D", "NOVALUE"}, 2, "-D takes NAME=VALUE"},
        {{"--demo=0"}, 2, "invalid demo rate: 0"},
        {{"extra"}, 2, "unexpected argument: extra"},
        {{"-p", "/nonexistent/plugin.so"}, 1, "/nonexistent/plugin.so"},
        {{"-T", "3"}, 1, "Invalid plugin type: sink-socket [3]"},
        {{"-T", "0", "-t", "mine"}, 1, "Invalid plugin type: mine [0]"},
        {{"-i", "/nonexistent/input"}, 1, "/nonexistent/input: No such file or directory"},
    };
    for (const auto &c : cases) {
        auto run = Run(c.args);
        EXPECT_EQ(run->Wait(), c.status) << c.args[0];
        EXPECT_NE(run->Error().find(c.error), std::string::npos) << run->Error();
    }
    auto help = Run({"-h"});
    EXPECT_EQ(help->Wait(), 0);
    EXPECT_NE(help->Output().find("--demo[=RATE]"), std::string::npos);
}

TEST_F(DriverTest, EndOfInputKeepsServingUntilTerminateOrInterrupt)
{
    for (int signal_number : {SIGTERM, SIGINT}) {
        auto run = Run({"-c", Config(R"({"channels": {}})"), "-d"});
        ASSERT_TRUE(run->WaitForError("sink-socket: Brellin Socket Sink Plugin v1.0.71\n"));
        run->CloseInput();
        // Still alive after its input ended: a reload event is still served.
        // An event that lands during the first load is absorbed by it, so
        // repeat the event until a second load shows.
        int polls = 0;
        ASSERT_TRUE(WaitFor([&] {
            if (polls++ % 100 == 0) run->Signal(SIGHUP);
            return AppearsTwice(run->Error(), "Loading configuration");
        }));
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
    EXPECT_EQ(run->Wait(), 1);
    EXPECT_NE(run->Error().find("broken: Exception: "), std::string::npos) << run->Error();
}

TEST_F(DriverTest, InputLinesReachClientsUnchanged)
{
    auto run = Run({"-c", SocketConfig(), "-D", "DIR=" + dir.Path(), "-d"});
    int client = ConnectWhenListening(dir.File("feed.sock"));
    ASSERT_GE(client, 0);
    ASSERT_TRUE(run->WaitForError("peer: "));

    const std::string lines = std::string("first\n\0nul\xff\xfe\n\r\n", 13) + "last without end";
    run->Write(lines);
    run->CloseInput();
    EXPECT_EQ(ReadBytes(client, lines.size()), lines);
    close(client);
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0);
}

TEST_F(DriverTest, ChannelOptionSelectsChannels)
{
    std::string config = Config(R"({"channels": {
        "one": {"bind_address": "unix://${DIR}/one.sock"},
        "two": {"bind_address": "unix://${DIR}/two.sock"}}})");
    auto run = Run({"-c", config, "-D", "DIR=" + dir.Path(), "-C", "two", "-d"});
    int one = ConnectWhenListening(dir.File("one.sock"));
    int two = ConnectWhenListening(dir.File("two.sock"));
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    ASSERT_TRUE(WaitFor([&] { return AppearsTwice(run->Error(), "peer: "); }));
    run->Write("for two\n");
    EXPECT_EQ(ReadBytes(two, 8), "for two\n");

    // Nothing reached "one": a byte sent now would be its first.
    struct timeval short_wait = {0, 200 * 1000};
    setsockopt(one, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof(short_wait));
    char byte;
    EXPECT_EQ(recv(one, &byte, 1, 0), -1);
    close(one);
    close(two);
}

TEST_F(DriverTest, DemoPublishesFlowRecords)
{
    auto run = Run({"-c", SocketConfig(), "-D", "DIR=" + dir.Path(), "--demo=200", "-d"});
    int client = ConnectWhenListening(dir.File("feed.sock"));
    ASSERT_GE(client, 0);
    std::string data = ReadBytes(client, 4096);
    size_t end = data.find('\n');
    ASSERT_NE(end, std::string::npos);
    // Records start wherever the client joined; the second line is whole.
    size_t next = data.find('\n', end + 1);
    ASSERT_NE(next, std::string::npos);
    auto record = nlohmann::json::parse(data.substr(end + 1, next - end - 1));
    EXPECT_EQ(record["type"], "flow");
    EXPECT_TRUE(record["flow"].contains("detected_protocol"));
    close(client);
    run->Signal(SIGINT);
    EXPECT_EQ(run->Wait(), 0);
}
