// Unix-domain listeners that give their socket file a mode and a group: the
// file has exactly those whatever the umask, is never more open than asked
// at any instant, lets in the users they say, and is handled as any other
// listener's file (stale ones replaced, anything else left, only its own
// removed at close).
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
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
using bsktest::TempDir;

// Sets the process's umask while it lives.
class Umask {
public:
    explicit Umask(mode_t mask) : previous(umask(mask)) {}
    ~Umask() { umask(previous); }
    Umask(const Umask &) = delete;
    Umask &operator=(const Umask &) = delete;

private:
    mode_t previous;
};

// The names in a folder, "." and ".." aside.
std::vector<std::string> Entries(const std::string &path)
{
    std::vector<std::string> names;
    DIR *folder = opendir(path.c_str());
    if (folder == nullptr) return names;
    while (const struct dirent *entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(folder);
    return names;
}

struct stat Lstat(const std::string &path)
{
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path << ": " << strerror(errno);
    return info;
}

mode_t Bits(const struct stat &info) { return info.st_mode & 07777; }

bskSocketFileAccess Access(std::optional<mode_t> mode, std::optional<gid_t> group = std::nullopt)
{
    return bskSocketFileAccess{mode, group};
}

// A group other than the process's own that it may give a file: one of its
// supplementary groups, or, as root, nogroup.
gid_t OtherGroup()
{
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)) + 1);
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    for (gid_t group : groups)
        if (group != getegid()) return group;
    return bsktest::NogroupGid();
}

const std::vector<mode_t> MODES = {0600, 0660, 0666, 0640, 0604, 0700, 0};

TEST(SocketAccess, TheModeIsExactlyAsAskedWhateverTheUmask)
{
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
        const Umask umask_set(mask);
        for (mode_t mode : MODES) {
            SCOPED_TRACE("umask " + std::to_string(mask) + ", mode " + std::to_string(mode));
            TempDir dir;
            const std::string path = dir.File("feed.sock");
            {
                bskSocketServerLocal listener(path, Access(mode));
                const struct stat info = Lstat(path);
                EXPECT_TRUE(S_ISSOCK(info.st_mode));
                EXPECT_EQ(Bits(info), mode);
                EXPECT_EQ(info.st_gid, getegid());
                EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"feed.sock"})
                    << "the private folder is gone";
                // Root passes any mode; what others meet is tested below.
                bskSocketClientLocal client(path);
                EXPECT_TRUE(bsktest::WaitFor([&] {
                    std::unique_ptr<bskSocket> peer(listener.TryAccept());
                    return peer != nullptr && peer->GetNode() == path;
                }));
            }
            EXPECT_TRUE(Entries(dir.Path()).empty()) << "the close removes the file";
        }
    }
}

TEST(SocketAccess, WithoutAModeTheUmaskDecidesAsBefore)
{
    for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{022}}) {
        const Umask umask_set(mask);
        TempDir dir;
        const std::string path = dir.File("feed.sock");
        bskSocketServerLocal plain(path);
        EXPECT_EQ(Bits(Lstat(path)), 0777 & ~mask);
        const std::string grouped = dir.File("grouped.sock");
        bskSocketServerLocal listener(grouped, Access(std::nullopt, OtherGroup()));
        EXPECT_EQ(Bits(Lstat(grouped)), 0777 & ~mask) << "a group alone keeps the umask's bits";
        EXPECT_EQ(Lstat(grouped).st_gid, OtherGroup());
    }
}

TEST(SocketAccess, TheGroupIsGivenWithTheMode)
{
    const Umask umask_set(0);
    TempDir dir;
    const std::string path = dir.File("feed.sock");
    bskSocketServerLocal listener(path, Access(0660, OtherGroup()));
    const struct stat info = Lstat(path);
    EXPECT_EQ(info.st_gid, OtherGroup());
    EXPECT_NE(info.st_gid, getegid());
    EXPECT_EQ(Bits(info), 0660u);
}

// An attack on the moment of creation: a watcher looks at the path as fast
// as it can while listeners are made and closed. Without a mode it sees
// the umask's 0777 (which proves it looks in time); with one, never
// anything but the file as asked.
TEST(SocketAccess, TheFileIsNeverMoreOpenThanAskedWhileItIsMade)
{
    const Umask umask_set(0);
    TempDir dir;
    const std::string path = dir.File("feed.sock");
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::atomic<int> wrong{0};
    std::atomic<mode_t> wrong_mode{0};
    std::atomic<mode_t> expected{0777};
    std::atomic<gid_t> expected_group{getegid()};
    auto watch = [&] {
        while (! stop) {
            struct stat info {};
            if (lstat(path.c_str(), &info) != 0) continue;
            if (Bits(info) != expected || info.st_gid != expected_group) {
                wrong++;
                wrong_mode = Bits(info);
            }
            seen++;
        }
    };
    auto make_and_close = [&](const bskSocketFileAccess &access) {
        std::thread watcher(watch);
        for (int i = 0; i < 100; i++) {
            bskSocketServerLocal listener(path, access);
            const int before = seen;
            EXPECT_TRUE(bsktest::WaitFor([&] { return seen > before; }));
        }
        stop = true;
        watcher.join();
        stop = false;
    };
    make_and_close(Access(std::nullopt));
    EXPECT_EQ(wrong, 0) << "seen with mode " << std::oct << wrong_mode;

    expected = 0600;
    expected_group = OtherGroup();
    make_and_close(Access(0600, OtherGroup()));
    EXPECT_EQ(wrong, 0) << "seen with mode " << std::oct << wrong_mode;
    EXPECT_TRUE(Entries(dir.Path()).empty());
}

// Connecting takes write permission on the file: another user gets in
// through the bits of the class it falls in (owner, group, others), and no
// other.
TEST(SocketAccess, AnotherUserIsAdmittedOnlyAsTheModeAndGroupSay)
{
    struct Case {
        mode_t mode;
        std::optional<gid_t> group;
        bool admitted;
    };
    const gid_t nogroup = bsktest::NogroupGid();
    const std::vector<Case> cases = {
        {0600, std::nullopt, false},
        {0666, std::nullopt, true},
        {0660, nogroup, true},
        {0660, gid_t{0}, false},
        // Group bits, not the others' bits, apply to a member of the group.
        {0606, nogroup, false},
        {0640, nogroup, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", group " +
                     (c.group ? std::to_string(*c.group) : std::string("none")));
        TempDir dir;
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        const std::string path = dir.File("feed.sock");
        bskSocketServerLocal listener(path, Access(c.mode, c.group));
        const bsktest::ForeignClient client = bsktest::ConnectAsNobody(path);
        EXPECT_EQ(client.error, c.admitted ? 0 : EACCES) << strerror(client.error);
    }
}

// The system refuses a group that the process is not in: as nobody, a
// listener that asks for root's group fails with the system's word and
// leaves neither the file nor its private folder behind.
TEST(SocketAccess, AGroupTheProcessMayNotGiveIsRefusedAndLeavesNothing)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    const std::string path = dir.File("feed.sock");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(bsktest::NogroupGid()) != 0 ||
            setuid(bsktest::NobodyUid()) != 0)
            _exit(10);
        int status = 0;
        try {
            bskSocketServerLocal listener(path, Access(0660, gid_t{0}));
            status = 11;
        }
        catch (const bdException &e) {
            if (std::string(e.what()) != "void bskSocket::Create(): chown: Operation not permitted")
                status = 12;
        }
        if (! Entries(dir.Path()).empty()) status = 13;
        _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: not nobody, 11: no error, 12: wrong text, "
                                         "13: something left";
    EXPECT_TRUE(Entries(dir.Path()).empty());
}

// As for every listener: a stale socket is replaced; anything else is left
// as it is and refused, and nothing of the attempt stays.
TEST(SocketAccess, AStaleSocketIsReplacedAndAnythingElseLeftInPlace)
{
    const int descriptors = CountOpenDescriptors();
    {
        TempDir dir;
        const std::string path = dir.File("feed.sock");
        ASSERT_TRUE(bsktest::MakeStaleSocket(path));
        const ino_t stale = Lstat(path).st_ino;
        bskSocketServerLocal listener(path, Access(0600));
        EXPECT_NE(Lstat(path).st_ino, stale);
        EXPECT_EQ(Bits(Lstat(path)), 0600u);
    }
    struct Case {
        const char *what;
        void (*make)(const TempDir &, const std::string &);
        const char *error;
    };
    const Case cases[] = {
        {"regular file", [](const TempDir &, const std::string &p) { bsktest::WriteFile(p, "k"); },
            "bskSocketLocal::bskSocketLocal(bskSocket *, const std::string &): invalid node: "},
        {"symbolic link",
            [](const TempDir &dir, const std::string &p) {
                ASSERT_TRUE(bsktest::MakeStaleSocket(dir.File("t.sock")));
                ASSERT_EQ(symlink(dir.File("t.sock").c_str(), p.c_str()), 0);
            },
            "bskSocketLocal::bskSocketLocal(bskSocket *, const std::string &): invalid node: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.File("feed.sock");
        c.make(dir, path);
        const std::vector<std::string> before = Entries(dir.Path());
        const struct stat held = Lstat(path);
        EXPECT_EQ(
            BdError([&] { bskSocketServerLocal listener(path, Access(0600)); }).rfind(c.error, 0),
            0u);
        EXPECT_EQ(Entries(dir.Path()), before);
        EXPECT_EQ(Lstat(path).st_ino, held.st_ino);
    }
    {
        SCOPED_TRACE("a live listener");
        TempDir dir;
        const std::string path = dir.File("feed.sock");
        bskSocketServerLocal live(path, Access(0600));
        const ino_t held = Lstat(path).st_ino;
        EXPECT_EQ(BdError([&] { bskSocketServerLocal second(path, Access(0666)); })
                      .rfind("bskSocketLocal::bskSocketLocal(bskSocket *, const std::string &): "
                             "invalid node: ",
                          0),
            0u);
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"feed.sock"});
        EXPECT_EQ(Lstat(path).st_ino, held);
        EXPECT_EQ(Bits(Lstat(path)), 0600u);
    }
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

// The file recorded is the one renamed into place: the close removes it,
// and nothing that took the path after it was deleted.
TEST(SocketAccess, TheCloseRemovesOnlyTheFileItBound)
{
    TempDir dir;
    const std::string path = dir.File("feed.sock");
    {
        bskSocketServerLocal listener(path, Access(0660));
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_TRUE(bsktest::MakeStaleSocket(path));
    }
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"feed.sock"});
    ASSERT_EQ(unlink(path.c_str()), 0);

    auto first = std::make_unique<bskSocketServerLocal>(path, Access(0660));
    ASSERT_EQ(unlink(path.c_str()), 0);
    bskSocketServerLocal second(path, Access(0600));
    first.reset();
    EXPECT_EQ(Bits(Lstat(path)), 0600u) << "the second one's file stays";
    EXPECT_TRUE(bsktest::StreamClient::Unix(path).Connected());
}

// The private name is bound through the folder's descriptor, so that a
// path that fills the address whole still gets its mode.
TEST(SocketAccess, APathThatFillsTheAddressStillTakesAMode)
{
    TempDir dir;
    std::string path = dir.Path() + "/";
    path.append(sizeof(sockaddr_un::sun_path) - path.size(), 's');
    bskSocketServerLocal listener(path, Access(0640));
    EXPECT_EQ(Bits(Lstat(path)), 0640u);
    EXPECT_TRUE(bsktest::StreamClient::Unix(path).Connected());
}

// A path without a folder is made in the current folder, its private
// folder beside it.
TEST(SocketAccess, ARelativePathIsMadeInTheCurrentFolder)
{
    TempDir dir;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    {
        const Umask umask_set(0);
        bskSocketServerLocal listener("feed.sock", Access(0640));
        EXPECT_EQ(Bits(Lstat(dir.File("feed.sock"))), 0640u);
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"feed.sock"});
    }
    EXPECT_TRUE(Entries(dir.Path()).empty());
    ASSERT_EQ(chdir(previous), 0);
}

}  // namespace
