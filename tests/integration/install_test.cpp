// `cmake --install` into a temporary prefix, then the installed bsk-run run
// from there: it finds libbrellind, the plugin and its default configuration
// relative to itself, with neither the build tree nor LD_LIBRARY_PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "process.h"
#include "stream-client.h"
#include "test-support.h"

using namespace bsktest;

namespace {

// Follows symbolic links, so a link whose target is gone counts as absent, as does a path that
// stat fails on for another reason.
bool Exists(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// The installed tree is shared by the tests of the suite, so a test that changes it must leave it
// usable for the others; `dir` is new for each test.
class InstallTest : public ::testing::Test {
protected:
    // One install for the whole suite, moved once to a second name so that
    // every test runs a relocated tree.
    static void SetUpTestSuite()
    {
        root = new TempDir;
        std::string staged = root->File("staged");
        Process install({BSK_CMAKE, "--install", BSK_BINARY_DIR, "--prefix", staged}, *root);
        install_status = install.Wait(60s);
        install_error = install.Output() + install.Error();
        prefix = root->File("moved");
        // Both names lie under the same root, so a rename is enough. It runs only after a
        // successful install; otherwise SetUp fails each test with the install's output.
        if (install_status == 0) std::rename(staged.c_str(), prefix.c_str());
        // Changes the test process's own environment and is not restored, so it must come before
        // the first Run().
        unsetenv("LD_LIBRARY_PATH");
    }

    static void TearDownTestSuite()
    {
        delete root;
        root = nullptr;
    }

    void SetUp() override { ASSERT_EQ(install_status, 0) << install_error; }

    // Does not wait for the program to end: the caller checks Wait(), or signals it first when it
    // keeps running.
    std::unique_ptr<Process> Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), prefix + "/bin/bsk-run");
        return std::make_unique<Process>(args, dir);
    }

    static TempDir *root;
    static int install_status;
    static std::string install_error;
    static std::string prefix;
    TempDir dir;
};

TempDir *InstallTest::root = nullptr;
// Stays nonzero until an install has succeeded, so SetUp cannot pass by default.
int InstallTest::install_status = -1;
std::string InstallTest::install_error;
std::string InstallTest::prefix;

// Begins and ends with a slash, to be put between `prefix` and a bare file name.
const std::string EXAMPLES = "/" BSK_INSTALL_DATADIR "/brellin-sink-socket/examples/";

TEST_F(InstallTest, PutsEveryFileInItsPlace)
{
    for (const std::string &file : std::vector<std::string>{
             std::string("/") + BSK_INSTALL_BINDIR + "/bsk-run",
             std::string("/") + BSK_INSTALL_PRIVATE_LIB_DIR + "/libbrellind.so.4",
             std::string("/") + BSK_INSTALL_PLUGIN_DIR + "/libbrellin-sink-socket.so.0",
             std::string("/") + BSK_INSTALL_MANDIR + "/man1/bsk-run.1.gz",
             std::string("/") + BSK_INSTALL_MANDIR + "/man5/brellin-sink-socket.json.5.gz",
             std::string("/") + BSK_INSTALL_CONFIG_DIR + "/sink-socket.json",
             EXAMPLES + "sink-socket.json",
             EXAMPLES + "service.json",
             EXAMPLES + "bsk-run.service",
         })
        EXPECT_TRUE(Exists(prefix + file)) << file;
    // The stand-in stays out of the library folder, which the loader searches
    // for /usr/local: it would shadow the real daemon's library.
    EXPECT_FALSE(Exists(prefix + "/" BSK_INSTALL_LIBDIR "/libbrellind.so.4"));
    // Were the two folders the same, the checks above would contradict each other. The std::string
    // makes this compare text, not the addresses of two literals.
    EXPECT_NE(std::string(BSK_INSTALL_PRIVATE_LIB_DIR), BSK_INSTALL_LIBDIR);
    // No development links: nothing links against these.
    EXPECT_FALSE(Exists(prefix + "/" BSK_INSTALL_PRIVATE_LIB_DIR "/libbrellind.so"));
    EXPECT_FALSE(Exists(prefix + "/" BSK_INSTALL_PLUGIN_DIR "/libbrellin-sink-socket.so"));
}

TEST_F(InstallTest, OperatorsConfigurationSurvivesAReinstall)
{
    const std::string config = prefix + "/" BSK_INSTALL_CONFIG_DIR "/sink-socket.json";
    // A trailing newline makes the file differ from the one shipped yet leaves it valid JSON,
    // which matters because another test checks this same file as the default.
    const std::string edited = ReadFile(config) + "\n";
    WriteFile(config, edited);
    Process again({BSK_CMAKE, "--install", BSK_BINARY_DIR, "--prefix", prefix}, dir);
    ASSERT_EQ(again.Wait(60s), 0) << again.Error();
    EXPECT_EQ(ReadFile(config), edited);
}

TEST_F(InstallTest, VersionFindsTheInstalledLibraries)
{
    auto run = Run({"-V"});
    ASSERT_EQ(run->Wait(), 0) << run->Error();
    EXPECT_NE(run->Output().find("host: "), std::string::npos) << run->Output();
    EXPECT_NE(run->Output().find("\nplugin: 1."), std::string::npos) << run->Output();

    // The dynamic loader's own account: libbrellind comes from the prefix's
    // private folder.
    setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
    // With the variable set, the loader lists the libraries and exits before main, so no arguments
    // are needed. It is unset at once, or later children would list theirs instead of running.
    auto trace = Run({});
    unsetenv("LD_TRACE_LOADED_OBJECTS");
    ASSERT_EQ(trace->Wait(), 0) << trace->Error();
    // The loader prints the path unnormalised: with folders `bin` and `lib/x`, the text sought is
    // `<prefix>/bin/../lib/x/`.
    const std::string folder =
        prefix + "/" BSK_INSTALL_BINDIR "/../" BSK_INSTALL_PRIVATE_LIB_DIR "/";
    EXPECT_NE(trace->Output().find("libbrellind.so.4 => " + folder), std::string::npos)
        << trace->Output();
}

TEST_F(InstallTest, ChecksTheInstalledConfigurations)
{
    auto example = Run({"--check", "-c", prefix + EXAMPLES + "sink-socket.json"});
    EXPECT_EQ(example->Wait(), 0) << example->Output() << example->Error();

    // Without -c: the installed default, named in the help.
    auto help = Run({"-h"});
    ASSERT_EQ(help->Wait(), 0);
    EXPECT_NE(help->Output().find(prefix + "/" BSK_INSTALL_BINDIR "/../" BSK_INSTALL_CONFIG_DIR
                                           "/sink-socket.json"),
        std::string::npos)
        << help->Output();
    auto fallback = Run({"--check"});
    EXPECT_EQ(fallback->Wait(), 0) << fallback->Output() << fallback->Error();

    const std::string broken = dir.File("broken.json");
    // The key lacks a "d". The correct spelling sought below does not occur in this file, so
    // merely echoing the wrong key would not pass.
    WriteFile(broken, R"({"channels": {"a": {"bind_adress": "tcp://127.0.0.1:0"}}})");
    auto check = Run({"--check", "-c", broken});
    EXPECT_EQ(check->Wait(), 1);
    EXPECT_NE(check->Output().find("bind_address"), std::string::npos) << check->Output();
}

TEST_F(InstallTest, ServesAClientFromTheInstalledTree)
{
    const std::string config = dir.File("unix.json");
    WriteFile(config,
        R"({"channels": {"feed": {"bind_address": "unix://)" + dir.File("feed.sock") + R"("}}})");
    auto run = Run({"-c", config, "-d"});
    auto client = StreamClient::WhenListening({dir.File("feed.sock")});
    ASSERT_TRUE(client.Connected()) << run->Error();
    // A connect can succeed while the connection still waits to be accepted, so the payload is
    // held back until the log shows the peer.
    ASSERT_TRUE(run->WaitForError("peer: ")) << run->Error();

    run->Write("one payload\n");
    // Twelve bytes are the eleven of the text and its newline.
    EXPECT_EQ(client.Read(12), "one payload\n");
    client.Close();
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0) << run->Error();
}

}  // namespace
