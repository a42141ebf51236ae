// The socket classes on real descriptors: Unix-domain sockets in fresh
// folders, TCP on loopback port 0.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brellind.h"
#include "bsk-socket.h"
#include "stream-client.h"
#include "test-support.h"

namespace {

using bsktest::BdError;
using bsktest::CountOpenDescriptors;
using bsktest::IsClosed;
using bsktest::IsCloseOnExec;
using bsktest::IsNonBlocking;
using bsktest::LocalPort;
using bsktest::LogCapture;
using bsktest::StreamClient;
using bsktest::TempDir;

// Runs the socket listeners, clients and accepted peers against the kernel and checks the result
// from outside, with lstat, getsockname, getsockopt and counts of open descriptors. The usual path
// is a listener in a temporary folder or on loopback, a client connecting to it, and AcceptOne
// waiting for the connection before it takes the peer. Failure tests turn the thrown exception
// into text with BdError and compare it whole, so wording, spacing and system error text all
// matter. Descriptor counts compare two moments within one test, so whatever stays open across
// both has to be opened before the first count.
const std::string SIG_CREATE = "void bskSocket::Create()";
// These prefixes are matched character for character at the head of exception texts and log lines.
// Changing a return type or a parameter list in the socket classes therefore calls for a look at
// these strings too.
const std::string SIG_ACCEPT = "bskSocket *bskSocketServer::Accept()";
const std::string SIG_LOCAL = "bskSocketLocal::bskSocketLocal(bskSocket *, const std::string &)";
const std::string SIG_WRITE = "ssize_t bskSocket::Write(const uint8_t *, ssize_t)";

// Taken from the platform's own struct because the size differs between systems; on Linux it is
// 108 bytes.
constexpr size_t SUN_PATH_CAPACITY = sizeof(sockaddr_un::sun_path);

// A descriptor the test itself opened.
class Fd {
public:
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd() { Reset(); }
    // The source is left at -1, so its destructor closes nothing and the descriptor keeps exactly
    // one owner.
    Fd(Fd &&other) noexcept : fd(other.fd) { other.fd = -1; }
    // Swapping hands the old descriptor to the source object, whose destructor closes it.
    // Assigning from a temporary thus closes the previous descriptor at the end of that statement.
    Fd &operator=(Fd &&other) noexcept
    {
        std::swap(fd, other.fd);
        return *this;
    }
    int Get() const { return fd; }
    // Setting -1 after the close makes a second call, or the destructor after an explicit call, do
    // nothing. Without it a number already reused by another descriptor could be closed.
    void Reset()
    {
        if (fd != -1) close(fd);
        fd = -1;
    }

private:
    int fd;
};

bool IsSocketFile(const std::string &path)
{
    struct stat info {};
    // lstat looks at the name itself, so a symbolic link to a socket does not count as a socket
    // file.
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool Exists(const std::string &path)
{
    struct stat info {};
    // A dangling link still counts as existing, since lstat does not follow it. Any lstat failure
    // reads as absent, not just ENOENT.
    return lstat(path.c_str(), &info) == 0;
}

bool WaitReadable(int fd)
{
    struct pollfd entry {
        fd, POLLIN, 0
    };
    // poll takes milliseconds, so the deadline's count has to be in that unit. A hang-up or an
    // error on the descriptor also makes poll return 1, so true means that a read or accept will
    // not wait, not that data is there. A timeout (0) and a failed poll (-1) both give false.
    return poll(&entry, 1, static_cast<int>(bsktest::DEFAULT_DEADLINE.count())) == 1;
}

int ListenerPort(const bskSocketServer &listener)
{
    // Listeners here ask for port 0, so the port the kernel chose has to be read back from the
    // bound descriptor.
    return LocalPort(listener.GetSocket()->GetDescriptor());
}

// TCP stream addresses as the socket classes ask for them, with `flags`;
// getaddrinfo's result.
int Resolve(const char *node, const char *service, int flags, struct addrinfo **result)
{
    // The family stays zero, which is AF_UNSPEC, so IPv4 and IPv6 addresses may both come back.
    // When the return value is 0 the caller owns the list and must pass it to freeaddrinfo.
    struct addrinfo hints {};
    hints.ai_flags = flags;
    // Fixing type and protocol yields one entry per address instead of one per socket type. The
    // test that matches log lines against addresses relies on that.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return getaddrinfo(node, service, &hints, result);
}

// Leaves a socket file with no listener behind it, as a crashed run would.
void MakeStaleSocket(const std::string &path) { ASSERT_TRUE(bsktest::MakeStaleSocket(path)); }

std::unique_ptr<bskSocket> AcceptOne(bskSocketServer &listener)
{
    // Accept throws when nothing is pending, because the listeners are non-blocking; waiting first
    // removes the race with the connecting client. After a timeout the EXPECT only records the
    // failure, and Accept is still called.
    EXPECT_TRUE(WaitReadable(listener.GetSocket()->GetDescriptor()));
    // Accept returns an object the caller must delete, so it goes straight into a unique_ptr.
    return std::unique_ptr<bskSocket>(listener.Accept());
}

// A port on which nothing listens for as long as this object lives: bound,
// never listening, on every loopback family the machine has.
class RefusingPort {
public:
    RefusingPort()
    {
        // One IPv6 socket with IPV6_V6ONLY switched off reserves the port for IPv4 as well. The
        // option must be set before bind, and the port field stays zero so the kernel picks a free
        // one.
        Fd v6(socket(AF_INET6, SOCK_STREAM, 0));
        int off = 0;
        struct sockaddr_in6 any6 {};
        any6.sin6_family = AF_INET6;
        any6.sin6_addr = in6addr_any;
        if (v6.Get() != -1 &&
            setsockopt(v6.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == 0 &&
            bind(v6.Get(), reinterpret_cast<sockaddr *>(&any6), sizeof(any6)) == 0) {
            // Moving leaves -1 in v6, so the bound socket outlives the constructor. In the other
            // branch v6 still owns its unusable socket, if there is one, and closes it on return.
            fd = std::move(v6);
        }
        else {
            struct sockaddr_in any4 {};
            any4.sin_family = AF_INET;
            any4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Reached when the machine has no IPv6 or the dual-family bind failed; only IPv4
            // loopback is then reserved.
            fd = Fd(socket(AF_INET, SOCK_STREAM, 0));
            EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr *>(&any4), sizeof(any4)), 0);
        }
        port = LocalPort(fd.Get());
    }
    int port;

private:
    Fd fd;
};

std::string PathOfLength(const TempDir &dir, size_t length)
{
    std::string path = dir.Path() + "/";
    // The length must be at least the folder's length plus one for the slash, or the unsigned
    // subtraction wraps to a huge count. With a 20-byte folder and length 108, the prefix takes 21
    // bytes and 87 letters are appended.
    path.append(length - path.size(), 's');
    return path;
}

// Unix-domain listeners and the file at their path.

TEST(SocketLocal, ListenerRemovesStaleSocketAndItsOwnFile)
{
    TempDir dir;
    std::string path = dir.File("feed.sock");
    MakeStaleSocket(path);
    ASSERT_TRUE(IsSocketFile(path));
    // A refused connection proves the file is stale, so the listener below has something it must
    // clear before bind can succeed.
    ASSERT_FALSE(StreamClient::Unix(path).Connected()) << "the stale file has no listener";

    LogCapture log;
    {
        bskSocketServerLocal listener(path);
        EXPECT_EQ(listener.GetType(), BSK_SOCKET_TYPE_SERVER);
        EXPECT_EQ(listener.GetFamily(), AF_LOCAL);
        EXPECT_EQ(listener.GetNode(), path);
        EXPECT_EQ(listener.GetService(), "");
        EXPECT_EQ(listener.GetAddressSize(), sizeof(sockaddr_un));
        EXPECT_TRUE(IsSocketFile(path));
        // Connecting needs no Accept: the connection completes as soon as it waits in the
        // listener's queue.
        EXPECT_TRUE(StreamClient::Unix(path).Connected()) << "a fresh listener is at the path";
    }
    // The listener's destructor ran at the end of the block, while the log capture was still
    // active, so a complaint made during closing would be seen below.
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(log.AlwaysShown().empty());
}

TEST(SocketLocal, ListenerLeavesAnythingButASocketInPlace)
{
    struct Case {
        const char *what;
        std::function<void(const TempDir &, const std::string &)> make;
    };
    const std::vector<Case> cases = {
        {"regular file",
            [](const TempDir &, const std::string &p) { bsktest::WriteFile(p, "keep"); }},
        {"directory", [](const TempDir &, const std::string &p) { mkdir(p.c_str(), 0700); }},
        {"symbolic link to a socket",
            [](const TempDir &dir, const std::string &p) {
                // The target is a real stale socket, so a check that followed the link would take
                // the path for removable. Only a check of the link itself refuses it.
                MakeStaleSocket(dir.File("target.sock"));
                ASSERT_EQ(symlink(dir.File("target.sock").c_str(), p.c_str()), 0);
            }},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.File("feed.sock");
        c.make(dir, path);
        // Inode and mode are noted before the attempt, so a file that was deleted and replaced
        // shows up as a difference, not just one that vanished.
        struct stat before {};
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        int descriptors = CountOpenDescriptors();

        LogCapture log;
        std::string expected = SIG_LOCAL;
        expected += ": invalid node: ";
        expected += path;
        expected += "\n";
        // The failure is reported twice: the exception names the rejected node, while the log line
        // gives the reason.
        EXPECT_EQ(BdError([&] { bskSocketServerLocal listener(path); }), expected);
        EXPECT_EQ(log.AlwaysShown(),
            std::vector<std::string>{"Error while removing stale socket file: " + path +
                                     ": not a socket; left in place\n"});

        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(CountOpenDescriptors(), descriptors);
    }
}

// A listener's close removes the file it bound and nothing that took its
// path after that file was deleted: another instance's socket, a user's
// file, a link.
TEST(SocketLocal, ListenerRemovesOnlyTheFileItBound)
{
    struct Case {
        const char *what;
        std::function<void(const TempDir &, const std::string &)> take;
    };
    const std::vector<Case> cases = {
        {"regular file", [](const TempDir &, const std::string &p) { bsktest::WriteFile(p, "k"); }},
        {"symbolic link to a stale socket",
            [](const TempDir &dir, const std::string &p) {
                MakeStaleSocket(dir.File("target.sock"));
                ASSERT_EQ(symlink(dir.File("target.sock").c_str(), p.c_str()), 0);
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.File("feed.sock");
        // Declared outside the block because it is compared after the listener has been destroyed.
        struct stat taken {};
        {
            bskSocketServerLocal listener(path);
            // The listener stays open while its file goes, which frees the path for something
            // else. Its destructor then meets a file it did not create.
            ASSERT_EQ(unlink(path.c_str()), 0);
            c.take(dir, path);
            ASSERT_EQ(lstat(path.c_str(), &taken), 0);
        }
        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, taken.st_ino);
        EXPECT_EQ(after.st_mode, taken.st_mode);
    }
}

TEST(SocketLocal, SecondInstanceKeepsItsFileWhenTheFirstStops)
{
    TempDir dir;
    const std::string path = dir.File("feed.sock");
    // Held by pointer so it can be destroyed while the second listener is still alive; scope order
    // would destroy the second one first.
    auto first = std::make_unique<bskSocketServerLocal>(path);
    ASSERT_EQ(unlink(path.c_str()), 0) << "the first one's file is deleted";
    bskSocketServerLocal second(path);
    first.reset();

    ASSERT_TRUE(IsSocketFile(path));
    // This connection is made only after the first listener is gone, so it proves that the file at
    // the path still leads to the second listener.
    bskSocketClientLocal client(path);
    EXPECT_EQ(AcceptOne(second)->GetNode(), path) << "the second one still takes clients";
}

// An attack: another user swaps the path between a stale socket and a link
// to a stale socket elsewhere while listeners are made and closed. Each one
// either listens or throws, and nothing is ever removed through the link.
TEST(SocketLocal, PathSwappedBetweenStaleSocketAndLinkNeverFollowsTheLink)
{
    TempDir dir, elsewhere;
    const std::string path = dir.File("feed.sock");
    const std::string target = elsewhere.File("target.sock");
    MakeStaleSocket(target);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const std::string stale = dir.File("stale.tmp"), link = dir.File("link.tmp");
        while (! stop) {
            // The temporary name is cleared first because bind and symlink both fail on an
            // existing name, which a failed rename in an earlier round may have left. Building
            // under a temporary name and renaming replaces the path in one step, so no half-made
            // file appears there.
            unlink(stale.c_str());
            // A failed step merely skips that half of the round; the next round tries again.
            if (bsktest::MakeStaleSocket(stale)) rename(stale.c_str(), path.c_str());
            unlink(link.c_str());
            if (symlink(target.c_str(), link.c_str()) == 0) rename(link.c_str(), path.c_str());
            swaps++;
        }
    });

    const int descriptors = CountOpenDescriptors();
    LogCapture log;
    int listened = 0, refused = 0;
    // The loop goes on while either count is below 300. If the swapper has finished only 120
    // rounds after 300 attempts, more listeners are made until it catches up, so a slow thread
    // cannot empty the test of meaning.
    for (int i = 0; i < 300 || swaps < 300; i++) {
        try {
            bskSocketServerLocal listener(path);
            listened++;
        }
        catch (const bdException &) {
            // Being refused is as valid as listening here, since the outcome depends on what was
            // at the path at that instant.
            refused++;
        }
    }
    // The flag must be set before the join, because the swapper's loop ends on nothing else.
    stop = true;
    swapper.join();
    EXPECT_TRUE(IsSocketFile(target)) << "the link's target is never removed";
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
    // rfind with position 0 is a prefix test. The system's reason after the prefix varies with
    // timing, so it is left open.
    for (const std::string &line : log.AlwaysShown())
        EXPECT_EQ(line.rfind("Error while removing stale socket file: " + path + ": ", 0), 0u)
            << line;
    // Both numbers are recorded, not asserted, because the split depends on thread scheduling.
    RecordProperty("listened", listened);
    RecordProperty("refused", refused);

    // Once the swapping stops, the path serves again.
    unlink(path.c_str());
    bskSocketServerLocal listener(path);
    EXPECT_TRUE(StreamClient::Unix(path).Connected());
}

// Comparing inode and mode would miss a file truncated in place, so the content is compared here.
TEST(SocketLocal, RegularFileKeepsItsContent)
{
    TempDir dir;
    std::string path = dir.File("notes.txt");
    bsktest::WriteFile(path, "a user's file");
    EXPECT_THROW(bskSocketServerLocal listener(path), bdException);
    EXPECT_EQ(bsktest::ReadFile(path), "a user's file");
}

TEST(SocketLocal, UnreachablePathIsReportedWithTheSystemError)
{
    TempDir dir;
    // A regular file stands where a folder is needed, so looking up the path fails with ENOTDIR,
    // not with a plain missing file.
    bsktest::WriteFile(dir.File("file"), "");
    std::string path = dir.File("file/feed.sock");

    LogCapture log;
    EXPECT_EQ(BdError([&] { bskSocketServerLocal listener(path); }),
        SIG_LOCAL + ": invalid node: " + path + "\n");
    EXPECT_EQ(log.AlwaysShown(),
        std::vector<std::string>{
            "Error while removing stale socket file: " + path + ": " + strerror(ENOTDIR) + "\n"});
}

TEST(SocketLocal, PathMustFitTheAddress)
{
    TempDir dir;
    int descriptors = CountOpenDescriptors();

    // Exactly the field's size: no terminating zero, and still the right file.
    std::string longest = PathOfLength(dir, SUN_PATH_CAPACITY);
    {
        bskSocketServerLocal listener(longest);
        EXPECT_TRUE(IsSocketFile(longest));
        // The client has to build the same unterminated address. If either side dropped the last
        // byte, the two would not meet at this path.
        bskSocketClientLocal client(longest);
        std::unique_ptr<bskSocket> peer = AcceptOne(listener);
        EXPECT_EQ(peer->GetNode(), longest);
    }
    EXPECT_FALSE(Exists(longest));

    // One byte over the limit and far over it. On Linux the first case is 109 bytes, and its
    // message ends in "109 bytes, at most 108 fit".
    for (size_t length : {SUN_PATH_CAPACITY + 1, size_t(300)}) {
        SCOPED_TRACE(length);
        std::string path = PathOfLength(dir, length);
        std::string expected = SIG_LOCAL;
        for (const std::string &part : std::initializer_list<std::string>{": path too long: ", path,
                 ": ", std::to_string(length), " bytes, at most ",
                 std::to_string(SUN_PATH_CAPACITY), " fit"})
            expected += part;
        EXPECT_EQ(BdError([&] { bskSocketServerLocal listener(path); }), expected);
        // Listener and client give the same text, both under the signature of the bskSocketLocal
        // constructor.
        EXPECT_EQ(BdError([&] { bskSocketClientLocal client(path); }), expected);
        EXPECT_FALSE(Exists(path.substr(0, SUN_PATH_CAPACITY))) << "nothing bound at a cut path";
    }

    EXPECT_EQ(BdError([] { bskSocketServerLocal listener(""); }), SIG_LOCAL + ": empty path");
    // The zero byte is appended as its own string because a literal with it inside would be cut
    // there. Treated as a C string, the whole path would name the file "a", which is why that name
    // must not exist afterwards.
    std::string zero = dir.File("a") + std::string(1, '\0') + "b";
    EXPECT_EQ(BdError([&] { bskSocketServerLocal listener(zero); }),
        SIG_LOCAL + ": path contains a zero byte: " + dir.File("a"));
    EXPECT_FALSE(Exists(dir.File("a")));
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

TEST(SocketLocal, BindFailureLeavesNothingOpen)
{
    TempDir dir;
    int descriptors = CountOpenDescriptors();
    // A missing folder passes the stale-file step without complaint and fails only at bind, unlike
    // the ENOTDIR case, which is refused earlier. By then a descriptor exists, so the count shows
    // whether the failing constructor closed it.
    EXPECT_EQ(BdError([&] { bskSocketServerLocal listener(dir.File("missing/feed.sock")); }),
        SIG_CREATE + ": bind: " + strerror(ENOENT));
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

TEST(SocketLocal, ClientConnectsAndNeverRemovesTheFile)
{
    TempDir dir;
    std::string path = dir.File("feed.sock");
    bskSocketServerLocal listener(path);

    // Started after the listener is made, so the expected list holds only what the client logs.
    LogCapture log;
    {
        bskSocketClientLocal client(path);
        EXPECT_EQ(client.GetType(), BSK_SOCKET_TYPE_CLIENT);
        EXPECT_EQ(client.GetNode(), path);
        EXPECT_EQ(log.AlwaysShown(), std::vector<std::string>{SIG_CREATE + ": connected\n"});
        std::unique_ptr<bskSocket> peer = AcceptOne(listener);
    }
    EXPECT_TRUE(IsSocketFile(path));
}

// Covers two different system errors: no file at the path gives ENOENT, while a socket file
// without a listener gives ECONNREFUSED.
TEST(SocketLocal, ClientFailsWithoutAListener)
{
    TempDir dir;
    int descriptors = CountOpenDescriptors();
    EXPECT_EQ(BdError([&] { bskSocketClientLocal client(dir.File("none.sock")); }),
        SIG_CREATE + ": connect: " + strerror(ENOENT));

    std::string stale = dir.File("stale.sock");
    MakeStaleSocket(stale);
    EXPECT_EQ(BdError([&] { bskSocketClientLocal client(stale); }),
        SIG_CREATE + ": connect: " + strerror(ECONNREFUSED));
    EXPECT_TRUE(IsSocketFile(stale)) << "a client never removes the file";
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

// TCP listeners and clients.

TEST(SocketRemote, ListenerWithEmptyNodeBindsTheWildcardOfTheFirstFamily)
{
    struct addrinfo *result = nullptr;
    // Which family comes first depends on the machine, so the expectation comes from the resolver.
    // A null node with AI_PASSIVE asks for the wildcard address.
    ASSERT_EQ(Resolve(nullptr, "0", AI_V4MAPPED | AI_PASSIVE, &result), 0);
    int first_family = result->ai_family;
    freeaddrinfo(result);

    bskSocketServerRemote listener("", "0");
    int sd = listener.GetDescriptor();
    EXPECT_EQ(listener.GetFamily(), first_family);
    EXPECT_EQ(listener.GetType(), BSK_SOCKET_TYPE_SERVER);

    struct sockaddr_storage bound {};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(getsockname(sd, reinterpret_cast<sockaddr *>(&bound), &length), 0);
    // getsockname sets the length to the real size of the bound address, which differs between the
    // two families.
    EXPECT_EQ(length, listener.GetAddressSize());
    std::string loopback;
    if (bound.ss_family == AF_INET) {
        EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&bound)->sin_addr.s_addr, htonl(INADDR_ANY));
        // The client uses the loopback address of the listener's own family. An IPv4 client on an
        // IPv6 wildcard listener would show up as a mapped address and not match the node expected
        // below.
        loopback = "127.0.0.1";
    }
    else {
        ASSERT_EQ(bound.ss_family, AF_INET6);
        EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_addr));
        loopback = "::1";
    }

    int value = 0;
    socklen_t size = sizeof(value);
    ASSERT_EQ(getsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &value, &size), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(getsockopt(sd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size), 0);
    EXPECT_EQ(value, 1);

    auto client = StreamClient::Tcp(ListenerPort(listener), loopback);
    ASSERT_TRUE(client.Connected());
    std::unique_ptr<bskSocket> peer = AcceptOne(listener);
    EXPECT_EQ(peer->GetNode(), loopback);
    // The peer's service is the client's own source port, not the port it connected to.
    EXPECT_EQ(peer->GetService(), std::to_string(client.LocalPort()));
}

TEST(SocketRemote, ListenerOnANumericAddress)
{
    bskSocketServerRemote listener("127.0.0.1", "0");
    EXPECT_EQ(listener.GetFamily(), AF_INET);
    EXPECT_EQ(listener.GetAddressSize(), sizeof(sockaddr_in));
    EXPECT_EQ(listener.GetNode(), "127.0.0.1");
    // The service stays as it was asked for; the port the kernel assigned is found only through
    // the descriptor.
    EXPECT_EQ(listener.GetService(), "0");
    ASSERT_NE(listener.GetAddress(), nullptr);
    EXPECT_EQ(listener.GetAddress()->sa_family, AF_INET);
    EXPECT_GT(ListenerPort(listener), 0);
}

TEST(SocketRemote, ListenerFailsOnAPortInUse)
{
    bskSocketServerRemote first("127.0.0.1", "0");
    std::string port = std::to_string(ListenerPort(first));
    // Counted with the first listener open, so a difference can only come from the failed second
    // one.
    int descriptors = CountOpenDescriptors();
    EXPECT_EQ(BdError([&] { bskSocketServerRemote second("127.0.0.1", port); }),
        SIG_CREATE + ": bind: " + strerror(EADDRINUSE));
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

TEST(SocketRemote, ResolverErrorUsesItsOwnText)
{
    struct addrinfo *result = nullptr;
    // The same lookup supplies the expected error code, which varies between systems. The node is
    // numeric, so only the unknown service can fail.
    int rc = Resolve("127.0.0.1", "no-such-service-bsk", AI_V4MAPPED, &result);
    ASSERT_NE(rc, 0);

    EXPECT_EQ(BdError([] { bskSocketServerRemote listener("127.0.0.1", "no-such-service-bsk"); }),
        SIG_CREATE + ": getaddrinfo: " + gai_strerror(rc));
}

TEST(SocketRemote, ClientWhoseEveryAddressRefusesFails)
{
    RefusingPort refusing;
    std::string port = std::to_string(refusing.port);

    // The numeric node gives a single IPv4 address, while "localhost" may give one address or
    // several, in either family.
    for (const char *node : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(node);
        struct addrinfo *result = nullptr;
        ASSERT_EQ(Resolve(node, port.c_str(), AI_V4MAPPED, &result), 0);
        size_t v4 = 0, total = 0;
        for (struct addrinfo *a = result; a != nullptr; a = a->ai_next, total++)
            if (a->ai_family == AF_INET) v4++;
        freeaddrinfo(result);

        int descriptors = CountOpenDescriptors();
        LogCapture log;
        // Refusals are only logged, one address after another; when the list runs out, the
        // exception carries this text and no connect error.
        EXPECT_EQ(BdError([&] { bskSocketClientRemote client(node, port); }),
            SIG_CREATE + ": getaddrinfo: no addresses found");

        // One line per address: a failed connect, or a family the machine
        // cannot make a socket for.
        std::vector<std::string> lines = log.AlwaysShown();
        EXPECT_EQ(lines.size(), total);
        EXPECT_EQ(log.Count(SIG_CREATE + ": connect v4: "), v4);
        EXPECT_EQ(log.Count(SIG_CREATE + ": connect v6: ") + log.Count(SIG_CREATE + ": socket: "),
            total - v4);
        EXPECT_FALSE(log.Contains("connected"));
        EXPECT_EQ(CountOpenDescriptors(), descriptors);
    }
}

// Accepting.

TEST(SocketAccept, NothingPendingIsTheWouldBlockError)
{
    TempDir dir;
    bskSocketServerLocal local(dir.File("feed.sock"));
    bskSocketServerRemote remote("127.0.0.1", "0");
    for (bskSocketServer *listener :
        {static_cast<bskSocketServer *>(&local), static_cast<bskSocketServer *>(&remote)}) {
        // Accept throws before delete has anything to act on; the delete only prevents a leak if a
        // peer is returned after all.
        EXPECT_EQ(BdError([&] { delete listener->Accept(); }),
            SIG_ACCEPT + ": accept: " + strerror(EAGAIN));
    }
}

TEST(SocketAccept, UnixPeerCarriesTheListenerPath)
{
    TempDir dir;
    std::string path = dir.File("feed.sock");
    bskSocketServerLocal listener(path);
    auto client = StreamClient::Unix(path);
    ASSERT_TRUE(client.Connected());

    // Capture starts once the client is connected, so the exact comparison below sees only what
    // Accept writes.
    LogCapture log;
    std::unique_ptr<bskSocket> peer = AcceptOne(listener);
    EXPECT_EQ(peer->GetNode(), path);
    EXPECT_EQ(peer->GetService(), "");
    EXPECT_EQ(peer->GetType(), BSK_SOCKET_TYPE_CLIENT);
    EXPECT_EQ(peer->GetFamily(), AF_LOCAL);
    // An accepted peer keeps its node and service as text but holds no address structure, so
    // callers must expect null here.
    EXPECT_EQ(peer->GetAddress(), nullptr);
    EXPECT_EQ(peer->GetAddressSize(), 0u);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{SIG_ACCEPT + ": peer: " + path + "\n"});
    EXPECT_TRUE(log.AlwaysShown().empty()) << "the peer line is a debug line";
}

TEST(SocketAccept, TcpPeerCarriesItsNumericAddressAndPort)
{
    bskSocketServerRemote listener("127.0.0.1", "0");
    auto client = StreamClient::Tcp(ListenerPort(listener));
    ASSERT_TRUE(client.Connected());
    // The client's local port is chosen by the kernel and is what the listener should see as the
    // peer's service.
    std::string port = std::to_string(client.LocalPort());

    LogCapture log;
    std::unique_ptr<bskSocket> peer = AcceptOne(listener);
    EXPECT_EQ(peer->GetNode(), "127.0.0.1");
    EXPECT_EQ(peer->GetService(), port);
    EXPECT_EQ(peer->GetType(), BSK_SOCKET_TYPE_CLIENT);
    EXPECT_EQ(peer->GetFamily(), AF_INET);
    EXPECT_EQ(peer->GetAddress(), nullptr);
    EXPECT_EQ(log.Lines(),
        std::vector<std::string>{SIG_ACCEPT + ": peer: 127.0.0.1:" + port + "\n"});
    EXPECT_TRUE(log.AlwaysShown().empty());
}

TEST(SocketAccept, EveryDescriptorIsNonBlockingAndCloseOnExec)
{
    TempDir dir;
    std::string path = dir.File("feed.sock");
    bskSocketServerLocal local(path);
    bskSocketServerRemote remote("127.0.0.1", "0");
    bskSocketClientLocal client(path);
    auto tcp_client = StreamClient::Tcp(ListenerPort(remote));
    std::unique_ptr<bskSocket> local_peer = AcceptOne(local);
    std::unique_ptr<bskSocket> remote_peer = AcceptOne(remote);

    // Accepted sockets are checked apart from their listeners because on Linux accept does not
    // pass on the listener's non-blocking flag, and close-on-exec is not inherited either.
    const std::vector<std::pair<const char *, const bskSocket *>> sockets = {
        {"unix listener", &local}, {"tcp listener", &remote}, {"unix client", &client},
        {"accepted unix", local_peer.get()}, {"accepted tcp", remote_peer.get()}};
    for (const auto &entry : sockets) {
        SCOPED_TRACE(entry.first);
        EXPECT_TRUE(IsNonBlocking(entry.second->GetDescriptor()));
        EXPECT_TRUE(IsCloseOnExec(entry.second->GetDescriptor()));
    }
}

// Reading and writing.

class SocketTransfer : public ::testing::Test {
protected:
    // Gives each test a connected pair: the test writes and reads through client, and peer is the
    // accepted bskSocket under test.
    void SetUp() override
    {
        listener = std::make_unique<bskSocketServerLocal>(dir.File("feed.sock"));
        client = StreamClient::Unix(dir.File("feed.sock"));
        ASSERT_TRUE(client.Connected());
        peer = AcceptOne(*listener);
        // A blocking peer would hang the writing tests instead of failing them.
        ASSERT_TRUE(IsNonBlocking(peer->GetDescriptor()));
    }

    // Declared first so that it is destroyed last, after the listener has removed its socket file
    // from the folder.
    TempDir dir;
    std::unique_ptr<bskSocketServerLocal> listener;
    StreamClient client;
    std::unique_ptr<bskSocket> peer;
};

TEST_F(SocketTransfer, ReadReturnsWhatIsPendingAndZeroWhenNothingIs)
{
    uint8_t data[100] = {};
    // Zero means nothing is pending right now. A closed connection is reported by an exception
    // instead, so callers can tell the two apart.
    EXPECT_EQ(peer->Read(data, sizeof(data)), 0);

    std::string sent(40, 'x');
    ASSERT_TRUE(client.Send(sent));
    ASSERT_TRUE(WaitReadable(peer->GetDescriptor()));
    // The buffer has room for 100 bytes but only 40 are pending; Read returns those without
    // waiting to fill it.
    EXPECT_EQ(peer->Read(data, sizeof(data)), 40);
    EXPECT_EQ(std::string(data, data + 40), sent);
    EXPECT_EQ(peer->GetBytesIn(), 40u);
}

TEST_F(SocketTransfer, ReadOfAPeerThatSentAndClosedIsAHangup)
{
    std::string sent;
    for (int i = 0; i < 40; i++) sent += static_cast<char>('A' + i % 26);
    ASSERT_TRUE(client.Send(sent));
    // Closing before the read puts the data and the end of the stream in the queue together, so a
    // single Read meets both.
    client.Close();
    ASSERT_TRUE(WaitReadable(peer->GetDescriptor()));

    uint8_t data[100] = {};
    try {
        // Read throws even though it has already delivered 40 bytes. A caller that catches the
        // hang-up must still use the buffer, and since no count is returned, the growth of
        // GetBytesIn tells how much arrived.
        peer->Read(data, sizeof(data));
        FAIL() << "no hang-up";
    }
    catch (const bskSocketHangupException &e) {
        EXPECT_STREQ(e.what(), "read");
    }
    EXPECT_EQ(std::string(data, data + 40), sent);
    EXPECT_EQ(peer->GetBytesIn(), 40u);
}

TEST_F(SocketTransfer, ZeroLengthTransferIsAHangup)
{
    uint8_t data[1] = {};
    // A length of zero is treated as a hang-up in both directions, so callers must not pass an
    // empty buffer as a harmless no-op.
    EXPECT_THROW(peer->Read(data, 0), bskSocketHangupException);
    EXPECT_THROW(peer->Write(data, 0), bskSocketHangupException);
}

TEST_F(SocketTransfer, WriteIntoAFullSocketReturnsShort)
{
    // 8 MiB is meant to exceed what the socket buffers hold while nobody reads; the upper bound
    // asserted on taken confirms it.
    std::vector<uint8_t> data(8 << 20);
    // i * 31 alone repeats every 256 bytes, so a lost block of that size would go unnoticed.
    // Adding i / 253 shifts the pattern: byte 0 is 0, while byte 256 is 7936 + 1, which is 1 after
    // the cast.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 31 + i / 253);
    ssize_t taken = peer->Write(data.data(), static_cast<ssize_t>(data.size()));
    ASSERT_GT(taken, 0);
    ASSERT_LT(taken, static_cast<ssize_t>(data.size()));
    // A full socket gives 0 and no exception, so a caller keeps the rest and tries again later.
    EXPECT_EQ(peer->Write(data.data() + taken, 1), 0) << "full: nothing more is taken";
    EXPECT_EQ(peer->GetBytesOut(), static_cast<uint64_t>(taken));

    const std::string received = client.Read(static_cast<size_t>(taken));
    ASSERT_EQ(received.size(), static_cast<size_t>(taken));
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole payload.
    EXPECT_TRUE(received == std::string(data.begin(), data.begin() + taken));
}

TEST_F(SocketTransfer, SetBlockingModeTogglesNonBlocking)
{
    peer->SetBlockingMode(true);
    EXPECT_FALSE(IsNonBlocking(peer->GetDescriptor()));
    peer->SetBlockingMode(false);
    EXPECT_TRUE(IsNonBlocking(peer->GetDescriptor()));
    // Switching the blocking mode must leave the close-on-exec flag alone.
    EXPECT_TRUE(IsCloseOnExec(peer->GetDescriptor()));
}

// SIGPIPE stays at its default here: were Write to raise it, the test
// process itself would die.
TEST(SocketWrite, ToAClosedPeerIsAnErrorNotASignal)
{
    bsktest::DefaultSigpipe sigpipe;
    // If SIGPIPE were ignored, the test would pass without proving that Write suppresses the
    // signal.
    ASSERT_TRUE(sigpipe.Installed());

    TempDir dir;
    bskSocketServerLocal local(dir.File("feed.sock"));
    bskSocketServerRemote remote("127.0.0.1", "0");
    struct Case {
        const char *what;
        bskSocketServer *listener;
        // A function instead of a ready client, so each connection is made only when its case
        // runs.
        std::function<StreamClient()> connect;
    };
    const std::vector<Case> cases = {
        {"unix", &local, [&] { return StreamClient::Unix(dir.File("feed.sock")); }},
        {"tcp", &remote, [&] { return StreamClient::Tcp(ListenerPort(remote)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StreamClient client = c.connect();
        ASSERT_TRUE(client.Connected());
        std::unique_ptr<bskSocket> peer = AcceptOne(*c.listener);
        client.Close();

        // TCP may take the first bytes before the peer's reset arrives.
        std::string error;
        const uint8_t byte = 'x';
        // Each byte that is still accepted returns false and leads to another try; the wait ends
        // at the first exception.
        EXPECT_TRUE(bsktest::WaitFor([&] {
            try {
                peer->Write(&byte, 1);
                return false;
            }
            catch (const bdException &e) {
                // Copied out because the exception object is gone once the handler ends.
                error = e.what();
                return true;
            }
        }));
        // Either error is valid, depending on how the system reports the closed connection.
        EXPECT_TRUE(error == SIG_WRITE + ": write: " + strerror(EPIPE) ||
                    error == SIG_WRITE + ": write: " + strerror(ECONNRESET))
            << error;
    }
}

// Ownership.

TEST(SocketLifetime, DeletingThroughABasePointerClosesEachDescriptor)
{
    TempDir dir;
    std::string path = dir.File("feed.sock");
    int descriptors = CountOpenDescriptors();

    // Held as base pointers on purpose: the deletes below reach the derived cleanup, such as
    // removing the socket file, only through virtual destructors.
    bskSocketServer *local = new bskSocketServerLocal(path);
    bskSocketServer *remote = new bskSocketServerRemote("127.0.0.1", "0");
    bskSocket *client = new bskSocketClientLocal(path);
    auto tcp_client = StreamClient::Tcp(ListenerPort(*remote));
    // No wait is needed here because a Unix-domain connect returns only once the connection is
    // queued. The TCP side waits, as its handshake may reach the listener a moment later.
    bskSocket *local_peer = local->Accept();
    ASSERT_TRUE(WaitReadable(remote->GetSocket()->GetDescriptor()));
    bskSocket *remote_peer = remote->Accept();
    // Closed before counting, so the five descriptors left are two listeners, one client and two
    // accepted peers.
    tcp_client.Close();

    // The numbers are saved now because the objects cannot be asked after they are deleted.
    std::vector<int> opened = {local->GetSocket()->GetDescriptor(),
        remote->GetSocket()->GetDescriptor(), client->GetDescriptor(), local_peer->GetDescriptor(),
        remote_peer->GetDescriptor()};
    EXPECT_EQ(CountOpenDescriptors(), descriptors + 5);

    delete local_peer;
    delete remote_peer;
    delete client;
    EXPECT_TRUE(IsSocketFile(path)) << "only the listener removes its file";
    delete local;
    delete remote;

    EXPECT_FALSE(Exists(path));
    // Nothing may open a descriptor between the deletes and this loop, since the kernel hands out
    // the lowest free number and a reused one would look as if it had never been closed.
    for (int fd : opened) EXPECT_TRUE(IsClosed(fd)) << fd;
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

}  // namespace
