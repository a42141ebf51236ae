// Who may read a unix channel: the built plugin serving channels whose
// socket files have a mode and a group, met by a client of another user;
// and bsk-run --check judging the two keys.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "process.h"
#include "stream-client.h"
#include "test-support.h"

namespace {

using namespace bsktest;

// Starts the sink plugin with three unix channels, reads the mode and group of each socket file
// with lstat, then connects as another user to see who is turned away and who receives a payload.
// The fixture clears the umask and opens the temporary directory before each test, so that only
// the channel's own keys can narrow access. The second test hands the same two keys to bsk-run
// --check, first with bad values and then with good ones, and judges its exit status and messages.
const char *const ACCEPTED = "bskSocket *bskSocketServer::Accept(): peer:";

class UnixAccessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The umask that once let every user read the stream.
        previous_umask = umask(0);
        // Another user needs search permission on the directory to reach a socket in it. Without
        // it EACCES would come from the directory and prove nothing about the socket's mode.
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    }
    void TearDown() override { umask(previous_umask); }

    std::string Channel(const std::string &name, const std::string &extra) const
    {
        // `extra` is pasted in as raw JSON and brings its own leading comma, so a test can also
        // write a value of the wrong type, such as a bare 660.
        return "\"" + name + "\": {\"bind_address\": \"unix://" + dir.File(name + ".sock") + "\"" +
               extra + "}";
    }

    TempDir dir;
    LogCapture log;
    PluginLibrary library;
    // The umask belongs to the whole process, so it has to be put back for the tests that follow.
    mode_t previous_umask = 0;
};

TEST_F(UnixAccessTest, OnlyTheGroupReadsAChannelOfMode0660)
{
    WriteFile(dir.File("sink.json"),
        "{\"channels\": {" +
            Channel("readers", R"(, "socket_mode": "0660", "socket_group": "nogroup")") + ", " +
            Channel("owner", R"(, "socket_mode": "0600")") + ", " + Channel("open", "") + "}}");
    RunningPlugin plugin = library.Start("sink", dir.File("sink.json"));
    ASSERT_NE(plugin, nullptr);
    // A listener with a mode was bound under a private name, which is what
    // getsockname tells; its line says where it serves.
    for (const std::string name : {"readers", "owner", "open"}) {
        ASSERT_TRUE(log.WaitForLine(name + ": listening on unix://" + dir.File(name + ".sock")));
    }

    struct stat info {};
    ASSERT_EQ(lstat(dir.File("readers.sock").c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(info.st_gid, NogroupGid());
    ASSERT_EQ(lstat(dir.File("owner.sock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(dir.File("open.sock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0777u) << "without the keys the umask decides";

    // Connecting to a unix socket takes write permission on its file, which 0600 gives to the
    // owner alone.
    EXPECT_EQ(ConnectAsNobody(dir.File("owner.sock")).error, EACCES);

    // A member of the group reads the stream.
    const std::string payload = "{\"flow\": 1, \"src\": \"10.0.0.1\"}\n";
    // Counted before the client starts, so that only a later accept can end the wait below.
    const size_t accepted = log.Count(ACCEPTED);
    ForeignClient reader;
    // The client waits for bytes that this thread queues further down, so it needs a thread of its
    // own; `reader` may be read only after the join.
    std::thread child([&] { reader = ConnectAsNobody(dir.File("readers.sock"), payload.size()); });
    EXPECT_TRUE(WaitFor([&] { return log.Count(ACCEPTED) > accepted; }));
    Queue(plugin.get(), payload, {"readers"});
    child.join();
    EXPECT_EQ(reader.error, 0);
    EXPECT_EQ(reader.received, payload);

    // Destroying the plugin must also remove its socket files, so each lstat has to fail.
    plugin.reset();
    for (const char *name : {"readers", "owner", "open"})
        EXPECT_NE(lstat(dir.File(std::string(name) + ".sock").c_str(), &info), 0) << name;
}

TEST_F(UnixAccessTest, TheCheckReportsABadModeAndAnUnknownGroupUnderTheirKeys)
{
    const std::string config = dir.File("sink.json");
    // One bad key in each of two channels: a single run must report both, not stop at the first.
    WriteFile(config, "{\"channels\": {" + Channel("a", R"(, "socket_mode": 660)") + ", " +
                          Channel("b", R"(, "socket_group": "no-such-group-here")") + "}}");
    Process check({BSK_RUN_PATH, "--check", "-c", config}, dir);
    EXPECT_EQ(check.Wait(), 1);
    const std::string output = check.Output() + check.Error();
    EXPECT_NE(output.find(config + ": channels.a.socket_mode: a: invalid socket_mode value: 660; "
                                   "give the socket file's permission bits as octal text"),
        std::string::npos)
        << output;
    EXPECT_NE(output.find(config + ": channels.b.socket_group: b: invalid socket_group value: "
                                   "\"no-such-group-here\"; give the name of a group"),
        std::string::npos)
        << output;

    WriteFile(config, "{\"channels\": {" +
                          Channel("a", R"(, "socket_mode": "0640", "socket_group": "nogroup")") +
                          "}}");
    Process good({BSK_RUN_PATH, "--check", "-c", config}, dir);
    EXPECT_EQ(good.Wait(), 0) << good.Output() << good.Error();
}

}  // namespace
