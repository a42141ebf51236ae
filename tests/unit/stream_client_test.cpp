// The tests' own stream client and socket finder, against plain listeners:
// a fault here would show as a flaky test elsewhere, not as a failure.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "stream-client.h"
#include "test-support.h"

namespace {

using namespace bsktest;

// A listening socket made with the system calls alone, closed with the object.
class PlainListener {
public:
    // Listens at the socket file `path`, or on 127.0.0.1 with a system-chosen
    // port when `path` is empty.
    explicit PlainListener(const std::string &path)
    {
        struct sockaddr_storage address {};
        socklen_t length;
        if (path.empty()) {
            auto *in = reinterpret_cast<struct sockaddr_in *>(&address);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(*in);
        }
        else {
            auto *un = reinterpret_cast<struct sockaddr_un *>(&address);
            un->sun_family = AF_UNIX;
            std::strncpy(un->sun_path, path.c_str(), sizeof(un->sun_path) - 1);
            length = sizeof(*un);
        }
        fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&address), length), 0);
        EXPECT_EQ(listen(fd, 8), 0);
    }
    ~PlainListener()
    {
        close(fd);
        if (accepted >= 0) close(accepted);
    }
    PlainListener(const PlainListener &) = delete;
    PlainListener &operator=(const PlainListener &) = delete;

    // The server's side of the connection waiting to be accepted.
    int Accept() { return accepted = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
    void Write(const std::string &bytes)
    {
        ASSERT_EQ(write(accepted, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    int fd;
    int accepted = -1;
};

TEST(StreamClient, ReadsKeepWhatCameBeyondThemAndWhatCameBeforeADeadline)
{
    TempDir dir;
    PlainListener server(dir.File("s.sock"));
    StreamClient client = StreamClient::Unix(dir.File("s.sock"));
    ASSERT_TRUE(client.Connected()) << client.Error();
    ASSERT_GE(server.Accept(), 0);

    // A pattern split across two writes, the first of which ends at a deadline.
    server.Write("one\npro");
    EXPECT_EQ(client.ReadLine(), "one");
    std::string into = "kept:";
    EXPECT_FALSE(client.ReadUntil("probe\n", into, 50ms));
    EXPECT_EQ(into, "kept:");
    server.Write("be\ntail");
    EXPECT_TRUE(client.ReadUntil("probe\n", into));
    EXPECT_EQ(into, "kept:probe\n");
    EXPECT_FALSE(client.Quiet());
    EXPECT_EQ(client.Read(2), "ta");

    server.Write("more");
    close(server.accepted);
    server.accepted = -1;
    EXPECT_EQ(client.ReadUntilClose(), "ilmore");
    EXPECT_EQ(client.Read(10), "");
    EXPECT_TRUE(client.WaitForClose());
}

TEST(StreamClient, ReadEachServesEveryClientUntilItsLengthOrItsEnd)
{
    PlainListener server("");
    const int port = LocalPort(server.fd);
    StreamClient whole = StreamClient::Tcp(port);
    ASSERT_GE(server.Accept(), 0);
    const int whole_server = server.accepted;
    StreamClient cut = StreamClient::Tcp(port);
    ASSERT_GE(server.Accept(), 0);

    ASSERT_EQ(write(whole_server, "0123456789", 10), 10);
    ASSERT_EQ(write(server.accepted, "01", 2), 2);
    close(server.accepted);
    close(whole_server);
    server.accepted = -1;
    auto received = ReadEach({&whole, &cut}, 8);
    EXPECT_EQ(received, (std::vector<std::string>{"01234567", "01"}));
    EXPECT_EQ(whole.Read(8), "89");
}

TEST(StreamClient, RefusedConnectionSaysWhy)
{
    TempDir dir;
    StreamClient client = StreamClient::Unix(dir.File("none.sock"));
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.Error(), std::string("connect: ") + strerror(ENOENT));
    EXPECT_EQ(client.Fd(), -1);
    EXPECT_FALSE(StreamClient::Tcp(1, "not-an-address").Connected());
}

TEST(OpenSockets, FindListenersByPathOrAddressAndPeersByEndpoint)
{
    TempDir dir;
    PlainListener local(dir.File("s.sock"));
    PlainListener remote("");
    const int port = LocalPort(remote.fd);

    EXPECT_EQ(FindListener(dir.File("s.sock")).fd, local.fd);
    EXPECT_EQ(FindListener("127.0.0.1").fd, remote.fd);
    EXPECT_EQ(ListeningPort("127.0.0.1"), port);
    EXPECT_EQ(WaitForListener("127.0.0.1"), (Endpoint{"127.0.0.1", port}));
    EXPECT_EQ(FindListener(dir.File("other.sock")).fd, -1);
    EXPECT_EQ(WaitForListener("127.0.0.9", 10ms), Endpoint());

    StreamClient client = StreamClient::Tcp(port);
    ASSERT_GE(remote.Accept(), 0);
    int peers = 0;
    for (const OpenSocket &socket : OpenSockets()) {
        if (socket.peer != LocalEndpoint(client.Fd())) continue;
        EXPECT_EQ(socket.fd, remote.accepted);
        EXPECT_FALSE(socket.listening);
        peers++;
    }
    EXPECT_EQ(peers, 1);
}

}  // namespace
