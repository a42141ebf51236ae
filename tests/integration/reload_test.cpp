// Loading the configuration file: the top level, the rebuild of the channel
// map and the three ways a reload can fail. First through Reload called
// directly on a plugin object, then through the built plugin and its thread.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bsk-config-parser.h"
#include "bsk-plugin.h"
#include "stream-client.h"
#include "test-support.h"

namespace {

using namespace bsktest;
using Lines = std::vector<std::string>;

// Connects for real, so a socket file left behind without a listener counts as not listening.
bool Listening(const std::string &path) { return StreamClient::Unix(path).Connected(); }

// The parser's own message for `text`, as the debug line must carry it.
std::string ParserMessage(const std::string &text)
{
    // Taken from the library at run time, so that the tests do not repeat its wording. A text that
    // does parse comes back as "parsed: ...", which no expected log line matches, so a badly
    // chosen sample fails its test.
    try {
        return "parsed: " + nlohmann::json::parse(text).dump();
    }
    catch (const std::exception &e) {
        return e.what();
    }
}

// Reserves the full length first: the longest use, 100000 times the six characters of an opened
// object, makes 600000 bytes.
std::string Repeat(const std::string &part, size_t count)
{
    std::string text;
    text.reserve(part.size() * count);
    for (size_t i = 0; i < count; i++) text += part;
    return text;
}

// Files that once crashed the plugin's thread: the channel value was copied
// recursively, one stack frame per level. Each is refused while parsing.
struct DeepFile {
    // Goes into SCOPED_TRACE in place of the text, which is far too long to print.
    const char *what;
    std::string text;
};
// Objects, arrays, and a file that is nothing but arrays: the limit has to hold for both kinds of
// nesting and outside a channel value too. The second and third never hold a scalar, so depth
// alone is what gets them refused.
const DeepFile DEEP_FILES[] = {
    {"100000 nested objects in a channel value", R"({"channels": {"feed": )" +
                                                     Repeat(R"({"a": )", 100000) + "1" +
                                                     Repeat("}", 100000) + "}}"},
    {"100000 nested arrays in a channel value",
        R"({"channels": {"feed": )" + Repeat("[", 100000) + Repeat("]", 100000) + "}}"},
    {"100000 nested arrays as the whole file", Repeat("[", 100000) + Repeat("]", 100000)},
};
// The debug line's text for all of DEEP_FILES. Depth 64 itself is still accepted, as the end of
// DeepOrHugeFileIsAParseErrorAndKeepsChannels shows.
const std::string TOO_DEEP = "nesting deeper than 64 arrays or objects";

// A plugin object whose reload the test drives on its own thread.
class ReloadablePlugin : public bskPlugin {
public:
    // The tests expect "cfg" in front of the plugin's own log lines, while lines about a channel
    // start with the channel's name.
    explicit ReloadablePlugin(const std::string &config_path)
        : bskPlugin("cfg", {{"plugin_type", "1"}, {"config_path", config_path}})
    {}
    using bskPlugin::channels;
    using bskPlugin::Reload;

    // Names come in the order of the map, which is byte order, so expected lists have to be
    // written that way: "B" before "a".
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto &entry : channels) names.push_back(entry.first);
        return names;
    }
};

// Reload is called on the test's own thread, so its exceptions reach the test and the log is
// complete when Load returns or throws.
class ReloadTest : public ::testing::Test {
protected:
    // A unix channel object listening at `<dir>/<file>`.
    std::string Unix(const std::string &file) const
    {
        // The file name is put in as it is, without JSON escaping, so it must not contain quotes
        // or backslashes.
        return R"({"bind_address": "unix://)" + dir.File(file) + R"("})";
    }

    // Writes the configuration and reloads, with the log cleared first.
    void Load(const std::string &text)
    {
        WriteFile(path, text);
        // Lets tests compare the whole log with the lines of this one reload. It has to happen
        // before Reload, since that may leave by an exception.
        log.Clear();
        plugin.Reload();
    }

    // After a failed reload: the channel "feed" is still there, with the same
    // listener, still serving `socket`.
    static void ExpectFeedKept(const ReloadablePlugin &kept, const bskSocketServer *listener,
        const std::string &socket)
    {
        EXPECT_EQ(kept.Names(), Lines({"feed"}));
        // The same address means the listener was not reopened; the connection below adds that it
        // still answers.
        EXPECT_EQ(kept.channels.at("feed").SocketServer(), listener);
        EXPECT_TRUE(Listening(socket));
    }

    // Members are built in this order and destroyed in reverse: the path needs the directory, and
    // the plugin goes first, while its log and socket directory still exist.
    TempDir dir;
    const std::string path = dir.File("sink.json");
    LogCapture log;
    ReloadablePlugin plugin{path};
};

TEST_F(ReloadTest, UnopenableFileReportsTheRealCauseAndKeepsChannels)
{
    // Each case makes the configuration path unreadable in its own way; as
    // root, file modes do not stop reading, so the path itself is broken.
    const struct {
        const char *what;
        // Given the configuration file's path, after a first load from it has succeeded.
        std::function<void(const std::string &)> break_path;
        // The errno whose text the error line must end with, so a general "cannot open" would not
        // pass.
        int error;
    } cases[] = {
        {"missing", [](const std::string &p) { unlink(p.c_str()); }, ENOENT},
        {"a directory",
            [](const std::string &p) {
                // The file has to go first, as mkdir fails on an existing name. On Linux a
                // directory can be opened for reading and only the read fails with EISDIR, so this
                // case covers an error that comes after the open.
                unlink(p.c_str());
                mkdir(p.c_str(), 0700);
            },
            EISDIR},
        {"a symbolic link to itself",
            [](const std::string &p) {
                // The link's target is its own path, so resolving it never ends and the kernel
                // gives up with ELOOP.
                unlink(p.c_str());
                symlink(p.c_str(), p.c_str());
            },
            ELOOP},
        {"under a regular file",
            [](const std::string &p) {
                // Turns the directory "conf" into a regular file. rmdir takes only an empty
                // directory, so the configuration file is removed before it.
                const std::string parent = p.substr(0, p.rfind('/'));
                unlink(p.c_str());
                rmdir(parent.c_str());
                WriteFile(parent, "{}");
            },
            ENOTDIR},
    };

    for (const auto &test : cases) {
        SCOPED_TRACE(test.what);
        // A folder for each case, because the breakage is not undone. The socket lies beside
        // "conf", not in it, and so stays reachable when "conf" is replaced.
        TempDir folder;
        const std::string config = folder.File("conf/sink.json");
        ASSERT_EQ(mkdir(folder.File("conf").c_str(), 0700), 0);
        WriteFile(config, R"({"channels": {"feed": {"bind_address": "unix://)" +
                              folder.File("feed.sock") + R"("}}})");
        ReloadablePlugin own(config);
        // A good load first: without a channel in place there would be nothing to keep.
        own.Reload();
        ASSERT_EQ(own.Names(), Lines({"feed"}));
        const bskSocketServer *listener = own.channels.at("feed").SocketServer();
        ASSERT_NE(listener, nullptr);

        test.break_path(config);
        log.Clear();
        own.Reload();

        const std::string error =
            "cfg: Error loading configuration: " + config + ": " + strerror(test.error) + "\n";
        // Both lines appear in the full log, but only the error is shown always; the "Loading
        // configuration" line is for debugging.
        EXPECT_EQ(log.Lines(), Lines({"cfg: Loading configuration: " + config + "\n", error}));
        EXPECT_EQ(log.AlwaysShown(), Lines({error}));
        ExpectFeedKept(own, listener, folder.File("feed.sock"));
    }
}

// The error line shown to everyone says just "JSON parse error"; the parser's own words, which can
// quote the file, follow as a debug line.
TEST_F(ReloadTest, ParseErrorIsReportedAndKeepsChannels)
{
    Load(R"({"channels": {"feed": )" + Unix("feed.sock") + "}}");
    ASSERT_EQ(plugin.Names(), Lines({"feed"}));
    const bskSocketServer *listener = plugin.channels.at("feed").SocketServer();

    // The empty text stands for an empty file, which opens and reads without an error and fails
    // only in the parser.
    const std::string bad_texts[] = {
        "",
        "{",
        R"({"channels": {},})",
        R"({"channels": {} /* comments are not JSON */})",
        "// a comment first\n{\"channels\": {}}",
        "{'channels': {}}",
        "nul",
    };
    // The good file is loaded once, before the loop, so the same listener has to survive all these
    // failures in a row.
    for (const std::string &text : bad_texts) {
        SCOPED_TRACE(text);
        Load(text);
        const std::string error =
            "cfg: Error loading configuration: " + path + ": JSON parse error\n";
        EXPECT_EQ(log.Lines(), Lines({"cfg: Loading configuration: " + path + "\n", error,
                                   "cfg: " + path + ": " + ParserMessage(text) + "\n"}));
        EXPECT_EQ(log.AlwaysShown(), Lines({error}));
        ExpectFeedKept(plugin, listener, dir.File("feed.sock"));
    }
}

TEST_F(ReloadTest, DeepOrHugeFileIsAParseErrorAndKeepsChannels)
{
    Load(R"({"channels": {"feed": )" + Unix("feed.sock") + "}}");
    ASSERT_EQ(plugin.Names(), Lines({"feed"}));
    const bskSocketServer *listener = plugin.channels.at("feed").SocketServer();

    const std::string error = "cfg: Error loading configuration: " + path + ": JSON parse error\n";
    for (const auto &file : DEEP_FILES) {
        SCOPED_TRACE(file.what);
        // The refusal comes from the parse step, so the log shows the same error line as for bad
        // syntax, with the depth as the detail.
        Load(file.text);
        EXPECT_EQ(log.Lines(), Lines({"cfg: Loading configuration: " + path + "\n", error,
                                   "cfg: " + path + ": " + TOO_DEEP + "\n"}));
        ExpectFeedKept(plugin, listener, dir.File("feed.sock"));
    }

    // Past the size bound the file is not read to its end, let alone parsed.
    WriteFile(path, "");
    // truncate makes a sparse file of 2^40 bytes, one tebibyte, that takes up almost no disk
    // space. Reading it whole would exhaust memory; the bound of 67108864 bytes, 64 MiB, stops it
    // long before.
    ASSERT_EQ(truncate(path.c_str(), 1L << 40), 0);
    log.Clear();
    plugin.Reload();
    EXPECT_EQ(log.Lines(), Lines({"cfg: Loading configuration: " + path + "\n", error,
                               "cfg: " + path + ": larger than 67108864 bytes\n"}));
    ExpectFeedKept(plugin, listener, dir.File("feed.sock"));

    // As deep as allowed: the channel is built, the extra key ignored.
    Load(R"({"channels": {"feed": {"bind_address": "unix://)" + dir.File("deep.sock") +
         R"(", "deep": )" + Repeat("[", 61) + Repeat("]", 61) + "}}}");
    // The 61 arrays lie inside three objects, the file, "channels" and "feed", which makes 64
    // levels, the deepest still allowed. One more pair of brackets would be refused.
    for (const auto &line : log.AlwaysShown())
        EXPECT_EQ(line.find("Error"), std::string::npos) << line;
    EXPECT_TRUE(Listening(dir.File("deep.sock")));
}

TEST_F(ReloadTest, TerminateStopsTheRebuildBetweenChannels)
{
    Load(R"({"channels": {"feed": )" + Unix("feed.sock") + "}}");
    ASSERT_TRUE(Listening(dir.File("feed.sock")));

    // Asked before the reload begins and with no plugin thread running, so the request is already
    // there when Reload comes to the first channel.
    plugin.Terminate();
    Load(R"({"channels": {"a": )" + Unix("a.sock") + R"(, "b": )" + Unix("b.sock") + "}}");
    // The old set is closed as on every reload; no new channel is built.
    EXPECT_TRUE(plugin.channels.empty());
    for (const char *file : {"feed.sock", "a.sock", "b.sock"})
        EXPECT_FALSE(Listening(dir.File(file))) << file;
    // The "stopped to terminate" line takes the place of the usual "configuration loaded" line.
    EXPECT_EQ(log.Lines(),
        Lines({"cfg: Loading configuration: " + path + "\n",
            "cfg: Loading configuration: " + path + ": stopped to terminate\n"}));
}

TEST_F(ReloadTest, TextAfterTheFirstValueIsNotExamined)
{
    // Parsing ends with the brace that closes the first value, so the open brace in the trailing
    // text does no harm. Text before the value is an error, as the parse error test shows.
    Load(R"({"channels": {"feed": )" + Unix("feed.sock") + "}} trailing { text");
    EXPECT_EQ(plugin.Names(), Lines({"feed"}));
    EXPECT_EQ(log.AlwaysShown(), Lines({"feed: listening on unix://" + dir.File("feed.sock") + "\n",
                                     "cfg: configuration loaded: " + path + ": 1 channel\n"}));
}

TEST_F(ReloadTest, DefaultPortByJsonType)
{
    // A unix channel keeps the default port text, so it shows what the top
    // level yields without binding any port.
    const struct {
        // Put directly in front of "channels", so it brings its own trailing comma; empty means
        // that the key is absent.
        const char *member;
        // Strings are taken over as they are, even "http" or an empty one. Whole numbers that are
        // not negative keep their low 32 bits: 4294967295 stays, 4294967297 = 2^32 + 1 becomes
        // "1". Anything else, 8080.0 included, gives the 1750 used without the key, and so does a
        // key in another letter case.
        const char *port;
    } cases[] = {
        {"", "1750"},
        {R"("default_port": 8080,)", "8080"},
        {R"("default_port": 0,)", "0"},
        {R"("default_port": 4294967295,)", "4294967295"},
        {R"("default_port": 4294967297,)", "1"},
        {R"("default_port": "9000",)", "9000"},
        {R"("default_port": "http",)", "http"},
        {R"("default_port": "",)", ""},
        {R"("default_port": -1,)", "1750"},
        {R"("default_port": 1.5,)", "1750"},
        {R"("default_port": 8080.0,)", "1750"},
        {R"("default_port": true,)", "1750"},
        {R"("default_port": null,)", "1750"},
        {R"("default_port": [8080],)", "1750"},
        {R"("default_port": {"port": 8080},)", "1750"},
        {R"("Default_Port": 8080,)", "1750"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.member);
        Load(
            std::string("{") + test.member + R"("channels": {"feed": )" + Unix("feed.sock") + "}}");
        ASSERT_EQ(plugin.Names(), Lines({"feed"}));
        EXPECT_EQ(plugin.channels.at("feed").bind_port, test.port);
    }
}

// Just the JSON value false under the exact key "enable" turns a channel off. The text "false", 0,
// null and the key "Enable" leave it on, and the disabled "broken" must not disturb the load with
// its numeric address.
TEST_F(ReloadTest, OnlyBooleanFalseDisablesAChannel)
{
    Load(R"({"channels": {
        "off": {"enable": false, "bind_address": "unix://)" +
         dir.File("off.sock") + R"("},
        "text": {"enable": "false", "bind_address": "unix://)" +
         dir.File("text.sock") + R"("},
        "zero": {"enable": 0, "bind_address": "unix://)" +
         dir.File("zero.sock") + R"("},
        "null": {"enable": null, "bind_address": "unix://)" +
         dir.File("null.sock") + R"("},
        "on": {"enable": true, "bind_address": "unix://)" +
         dir.File("on.sock") + R"("},
        "case": {"Enable": false, "bind_address": "unix://)" +
         dir.File("case.sock") + R"("},
        "broken": {"enable": false, "bind_address": 5}
    }})");
    // In map order, not in the order of the file.
    EXPECT_EQ(plugin.Names(), Lines({"case", "null", "on", "text", "zero"}));
    EXPECT_FALSE(Listening(dir.File("off.sock")));
    for (const char *name : {"case", "null", "on", "text", "zero"})
        EXPECT_TRUE(Listening(dir.File(std::string(name) + ".sock"))) << name;
}

// An array, boolean, null, number or string in place of a channel object is passed over, and the
// channel between them is built as usual.
TEST_F(ReloadTest, MembersThatAreNotObjectsAreSkippedSilently)
{
    Load(R"({"channels": {
        "array": ["unix:///x"], "bool": true, "null": null, "number": 5,
        "ok": )" +
         Unix("ok.sock") + R"(,
        "string": "unix:///x"
    }, "other": "ignored"})");
    EXPECT_EQ(plugin.Names(), Lines({"ok"}));
    EXPECT_TRUE(Listening(dir.File("ok.sock")));
    // The exact list shows the silence: no line mentions the skipped members, and the summary
    // counts 1 channel, not 6.
    EXPECT_EQ(log.AlwaysShown(), Lines({"ok: listening on unix://" + dir.File("ok.sock") + "\n",
                                     "cfg: configuration loaded: " + path + ": 1 channel\n"}));
}

// An empty object is a valid configuration with no channels, unlike a missing "channels", which
// throws.
TEST_F(ReloadTest, EmptyChannelsObjectRemovesEveryChannel)
{
    Load(R"({"channels": {"feed": )" + Unix("feed.sock") + "}}");
    ASSERT_TRUE(Listening(dir.File("feed.sock")));
    Load(R"({"channels": {}})");
    EXPECT_TRUE(plugin.channels.empty());
    EXPECT_FALSE(Listening(dir.File("feed.sock")));
    // Closing "feed" leaves no line of its own; the summary with 0 channels is the only trace.
    EXPECT_EQ(log.Lines(), Lines({"cfg: Loading configuration: " + path + "\n",
                               "cfg: configuration loaded: " + path + ": 0 channels\n"}));
}

// The file parses here, so the reload is past the point where it could keep the old channels: they
// are closed before the type of "channels" is examined. The exception then leaves Reload.
TEST_F(ReloadTest, ChannelsThatAreNotAnObjectThrowAfterClosingTheOldSet)
{
    // Error 302 comes from using "channels" as an object. A missing key and a file that is just
    // null both end here, with "null" as the type found.
    const std::string not_object = "[json.exception.type_error.302] type must be object, but is ";
    // Error 305 comes one step earlier, when the whole file is an array, string, number or boolean
    // and cannot be asked for a member.
    const std::string no_member =
        "[json.exception.type_error.305] cannot use operator[] with a string argument with ";
    const struct {
        const char *text;
        std::string error;
    } cases[] = {
        {R"({})", not_object + "null"},
        {R"({"default_port": 1})", not_object + "null"},
        {R"({"Channels": {}})", not_object + "null"},
        {R"(null)", not_object + "null"},
        {R"({"channels": null})", not_object + "null"},
        {R"({"channels": []})", not_object + "array"},
        {R"({"channels": "feed"})", not_object + "string"},
        {R"({"channels": 1})", not_object + "number"},
        {R"({"channels": false})", not_object + "boolean"},
        {R"([])", no_member + "array"},
        {R"("channels")", no_member + "string"},
        {R"(7)", no_member + "number"},
        {R"(true)", no_member + "boolean"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.text);
        // Loaded again in every round, because the round before left the plugin without channels.
        Load(R"({"channels": {"feed": )" + Unix("feed.sock") + "}}");
        ASSERT_TRUE(Listening(dir.File("feed.sock")));

        try {
            Load(test.text);
            // Reached only when Load returned normally. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "no exception";
        }
        catch (const nlohmann::json::type_error &e) {
            EXPECT_EQ(std::string(e.what()), test.error);
        }
        EXPECT_TRUE(plugin.channels.empty());
        EXPECT_FALSE(Listening(dir.File("feed.sock")));
        // Reload logs nothing about the failure itself; the caller has to report it, as the
        // plugin's thread does in ErrorThatLeavesReloadEndsThePluginThread.
        EXPECT_EQ(log.Lines(), Lines({"cfg: Loading configuration: " + path + "\n"}));
    }
}

TEST_F(ReloadTest, ChannelsAreBuiltAndStartedInByteOrder)
{
    // "B" sorts before "a" and "b" by bytes. A rejected channel stops the
    // build: what came before it in byte order is in place, nothing after
    // it. An unopenable listener is logged and left not listening, and the
    // channels after it start all the same.
    const std::string b_sock = Unix("b-upper.sock"), a_sock = Unix("a.sock");
    const std::string lower_b = Unix("b-lower.sock");
    const std::string unopenable = R"({"bind_address": "unix://)" + dir.File("no/dir.sock") + "\"}";
    const std::string rejected = R"({"bind_address": "udp://h:1"})";

    // The file lists b, a, B; the map yields B, a, b, as the byte values 0x42, 0x61 and 0x62
    // demand.
    Load(R"({"channels": {"b": )" + lower_b + R"(, "a": )" + a_sock + R"(, "B": )" + b_sock + "}}");
    EXPECT_EQ(plugin.Names(), Lines({"B", "a", "b"}));
    for (const char *file : {"b-upper.sock", "a.sock", "b-lower.sock"})
        EXPECT_TRUE(Listening(dir.File(file))) << file;

    WriteFile(path,
        R"({"channels": {"b": )" + rejected + R"(, "a": )" + a_sock + R"(, "B": )" + b_sock + "}}");
    // Reload is called without Load, so that BdError can catch the exception and return its text.
    EXPECT_EQ(BdError([&] { plugin.Reload(); }), "b: invalid bind_proto value: udp");
    EXPECT_EQ(plugin.Names(), Lines({"B", "a"}));
    // Building and starting are separate passes: the rejected "b" ended the first, so "B" and "a"
    // exist but none was opened.
    for (const auto &entry : plugin.channels) EXPECT_EQ(entry.second.SocketServer(), nullptr);

    WriteFile(path, R"({"channels": {"b": )" + rejected + R"(, "a": )" + rejected + R"(, "B": )" +
                        rejected + "}}");
    // With every channel rejected, the error names the one that comes first in byte order, and the
    // map stays empty.
    EXPECT_EQ(BdError([&] { plugin.Reload(); }), "B: invalid bind_proto value: udp");
    EXPECT_TRUE(plugin.channels.empty());

    WriteFile(path, R"({"channels": {"b": )" + lower_b + R"(, "a": )" + unopenable + R"(, "B": )" +
                        b_sock + "}}");
    log.Clear();
    // In contrast to a rejected value, a listener that cannot be opened is no reason to throw: "a"
    // stays in the map, closed, and "b" is still started after it.
    EXPECT_NO_THROW(plugin.Reload());
    EXPECT_EQ(plugin.Names(), Lines({"B", "a", "b"}));
    EXPECT_NE(plugin.channels.at("B").SocketServer(), nullptr);
    EXPECT_EQ(plugin.channels.at("a").SocketServer(), nullptr);
    EXPECT_EQ(plugin.channels.at("a").GetWaitDescriptor(), -1) << "a holds nothing";
    EXPECT_NE(plugin.channels.at("b").SocketServer(), nullptr);
    EXPECT_TRUE(Listening(dir.File("b-upper.sock")));
    EXPECT_TRUE(Listening(dir.File("b-lower.sock")));
    // One line for each channel in starting order, then the summary, which counts the closed "a"
    // among its 3 channels.
    EXPECT_EQ(log.AlwaysShown(),
        Lines({"B: listening on unix://" + dir.File("b-upper.sock") + "\n",
            "a: not listening on unix://" + dir.File("no/dir.sock") +
                ": void bskSocket::Create(): bind: " + strerror(ENOENT) + "\n",
            "b: listening on unix://" + dir.File("b-lower.sock") + "\n",
            "cfg: configuration loaded: " + path + ": 3 channels\n"}));
}

// The resolver keeps only the low 16 bits of a port number: a listener asked
// for a port over 65535 is not opened at the port it wraps to.
TEST_F(ReloadTest, ATcpPortOverTheRangeIsNotWrappedToAnother)
{
    // Cut to 16 bits, 70000 would become 70000 - 65536 = 4464, a port nobody asked for.
    Load(R"({"channels": {"big": {"bind_address": "tcp://127.0.0.1:70000"}}})");
    // The channel is not rejected: it remains in the map without a listener, and the summary
    // counts it.
    ASSERT_EQ(plugin.Names(), Lines({"big"}));
    EXPECT_EQ(plugin.channels.at("big").SocketServer(), nullptr);
    EXPECT_EQ(log.AlwaysShown(),
        Lines({"big: not listening on tcp://127.0.0.1:70000: void bskSocket::Create(): port 70000 "
               "is over 65535\n",
            "cfg: configuration loaded: " + path + ": 1 channel\n"}));
}

TEST_F(ReloadTest, ChannelStringsAreExpandedWithTheHostVariables)
{
    bdGlobalConfig::GetInstance().variables = {{"RUN", dir.Path()}};
    Load(R"({"channels": {"feed": {"bind_address": "unix://${RUN}/feed.sock"}}})");
    // Cleared right after the load, before any ASSERT can leave the test, since the variables are
    // shared by the whole process and this fixture does not reset them.
    bdGlobalConfig::GetInstance().variables.clear();
    ASSERT_EQ(plugin.Names(), Lines({"feed"}));
    EXPECT_EQ(plugin.channels.at("feed").bind_addr, dir.File("feed.sock"));
    EXPECT_TRUE(Listening(dir.File("feed.sock")));
}

// The built plugin on its own thread, reloading on the host's event.
class PluginReloadTest : public ::testing::Test {
protected:
    void Start()
    {
        // Returns while the plugin's thread may still be loading, so a test waits for a log line
        // or a listener before it goes on.
        plugin = library.Start("sink-e2e", path);
        ASSERT_NE(plugin, nullptr);
    }

    std::string FeedConfig() const
    {
        return R"({"channels": {"feed": {"bind_address": "unix://)" + socket_path + R"("}}})";
    }

    // Queues the line `text` for "feed" until `client` can read: a client
    // whose connection is still waiting to be accepted misses payloads. Then
    // reads lines until `text`, skipping copies left from earlier calls.
    bool Deliver(StreamClient &client, const std::string &text)
    {
        // Every round queues another copy and waits up to 100 ms for the client to have something
        // to read, so several copies may be on their way in the end.
        if (! WaitFor([&] {
                Queue(plugin.get(), text + "\n", {"feed"});
                return client.Readable(100ms);
            }))
            return false;
        // An empty line ends the search, so `text` must not be empty. It should also differ from
        // call to call: a copy left over from an earlier call with the same text would pass for
        // the new one.
        for (std::string line = client.ReadLine(); ! line.empty(); line = client.ReadLine())
            if (line == text) return true;
        return false;
    }

    // The first line shown always at every start, under the name that Start and the tests give the
    // plugin.
    const std::string STARTUP = "sink-e2e: Brellin Socket Sink Plugin v1.0.71\n";
    TempDir dir;
    const std::string path = dir.File("sink.json");
    const std::string socket_path = dir.File("feed.sock");
    LogCapture log;
    PluginLibrary library;
    RunningPlugin plugin;  // after the library and the log: stopped before they go
};

// A failed first load does not end the plugin: it runs on without channels, and a later event can
// supply them.
TEST_F(PluginReloadTest, MissingFileAtStartThenReloadEventBuildsChannels)
{
    Start();
    const std::string error =
        "sink-e2e: Error loading configuration: " + path + ": No such file or directory\n";
    ASSERT_TRUE(log.WaitForLine(error));
    EXPECT_EQ(log.AlwaysShown(), Lines({STARTUP, error}));
    EXPECT_FALSE(Listening(socket_path));

    // The error is logged inside the reload; an event that came before the
    // reload's end would be taken as already served.
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));
    WriteFile(path, FeedConfig());
    plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
    auto client = StreamClient::WhenListening({socket_path});
    ASSERT_TRUE(client.Connected());
    EXPECT_TRUE(Deliver(client, "hello"));
    // Once at the start and once for the event, so a single event led to a single reload.
    EXPECT_EQ(log.Count("sink-e2e: Loading configuration: " + path + "\n"), 2u);
    EXPECT_EQ(log.AlwaysShown(),
        Lines({STARTUP, error, "feed: listening on unix://" + socket_path + "\n",
            "sink-e2e: configuration loaded: " + path + ": 1 channel\n"}));
    EXPECT_FALSE(plugin->HasEnded());
}

// The client connects before the broken file is loaded and is used again afterwards, so its
// connection, not just the listener, must outlive the failure.
TEST_F(PluginReloadTest, SyntaxErrorOnReloadLeavesChannelsAndClientsServing)
{
    WriteFile(path, FeedConfig());
    Start();
    auto client = StreamClient::WhenListening({socket_path});
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(Deliver(client, "before"));

    WriteFile(path, R"({"channels": {"feed": )");
    plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
    const std::string error =
        "sink-e2e: Error loading configuration: " + path + ": JSON parse error\n";
    // Waits for the failure itself; the listener was there all along and could not show when the
    // reload took place.
    ASSERT_TRUE(log.WaitForLine(error));
    // The parser's own words follow the error line as a debug line.
    EXPECT_TRUE(log.WaitForLine(
        "sink-e2e: " + path + ": " + ParserMessage(R"({"channels": {"feed": )") + "\n"));
    EXPECT_EQ(log.AlwaysShown(),
        Lines({STARTUP, "feed: listening on unix://" + socket_path + "\n",
            "sink-e2e: configuration loaded: " + path + ": 1 channel\n", error}));

    EXPECT_TRUE(Deliver(client, "after"));
    EXPECT_FALSE(plugin->HasEnded());
}

TEST_F(PluginReloadTest, DeepFileAtStartIsRefusedAndTheThreadServesOn)
{
    for (const auto &file : DEEP_FILES) {
        SCOPED_TRACE(file.what);
        WriteFile(path, file.text);
        // Before Start, so that the exact list below begins with this round's startup line.
        log.Clear();
        Start();
        const std::string error =
            "sink-e2e: Error loading configuration: " + path + ": JSON parse error\n";
        ASSERT_TRUE(log.WaitForLine(error));
        EXPECT_TRUE(log.WaitForLine("sink-e2e: " + path + ": " + TOO_DEEP + "\n"));

        // The error line comes from inside the load; the event must wait until that load is over,
        // or it would be taken as served by it.
        ASSERT_TRUE(CompleteOneTurn(plugin.get()));
        WriteFile(path, FeedConfig());
        plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
        auto client = StreamClient::WhenListening({socket_path});
        ASSERT_TRUE(client.Connected());
        EXPECT_TRUE(Deliver(client, "served"));
        EXPECT_EQ(log.AlwaysShown(),
            Lines({STARTUP, error, "feed: listening on unix://" + socket_path + "\n",
                "sink-e2e: configuration loaded: " + path + ": 1 channel\n"}));
        EXPECT_FALSE(plugin->HasEnded());
        // Ends this round's plugin before the next one clears the log and starts another at the
        // same socket path.
        plugin.reset();
    }
}

TEST_F(PluginReloadTest, DeepFileOnReloadLeavesChannelsAndClientsServing)
{
    WriteFile(path, FeedConfig());
    Start();
    auto client = StreamClient::WhenListening({socket_path});
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(Deliver(client, "before"));

    for (const auto &file : DEEP_FILES) {
        SCOPED_TRACE(file.what);
        WriteFile(path, file.text);
        // The error line is the same for each file, so an old one left in the log would end the
        // wait too early.
        log.Clear();
        plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
        ASSERT_TRUE(log.WaitForLine(
            "sink-e2e: Error loading configuration: " + path + ": JSON parse error\n"));
        EXPECT_TRUE(log.WaitForLine("sink-e2e: " + path + ": " + TOO_DEEP + "\n"));
        // The text differs for each file, so leftover copies from the round before cannot be
        // mistaken for it.
        EXPECT_TRUE(Deliver(client, std::string("after ") + file.what));
    }
    EXPECT_FALSE(plugin->HasEnded());
}

TEST_F(PluginReloadTest, TerminateDuringAHugeLoadIsHonouredBetweenChannels)
{
    // 20000 channels: building and opening them all would hold the stop back
    // for seconds. Terminate is asked from the plugin's own thread the
    // moment the load begins, so the test does not race the load.
    constexpr int COUNT = 20000;
    // Written out by hand as one long JSON text, with a comma before each channel but the first.
    std::string text = R"({"channels": {)";
    for (int i = 0; i < COUNT; i++) {
        if (i > 0) text += ",";
        text += "\"c" + std::to_string(i) + R"(": {"bind_address": "unix://)" +
                dir.File("c" + std::to_string(i) + ".sock") + R"("})";
    }
    WriteFile(path, text + "}}");

    // Created without being started: the log handler below needs the pointer before the thread
    // writes its first line.
    bdPluginSink *created =
        library.Create("sink-e2e", {{"plugin_type", "1"}, {"config_path", path}});
    ASSERT_NE(created, nullptr);
    // From here on `plugin` owns the object, so it is stopped and destroyed even if an ASSERT
    // leaves the test; `created` is just a shorthand.
    plugin.reset(created);
    const std::string loading = "sink-e2e: Loading configuration: " + path + "\n";
    std::mutex lock;
    Lines lines;
    // Runs on the thread that logs, hence the mutex around `lines`. It refers to locals of this
    // test, so it has to be removed before they go.
    bd_set_log_handler([&](bool, const std::string &line) {
        // Called before the lock is taken: if Terminate logged a line, the handler would be
        // entered again, and a std::mutex must not be locked twice by one thread.
        if (line == loading) created->Terminate();
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(line);
    });
    // Starts the plugin's thread, now that the handler is in place.
    created->Create();
    ASSERT_TRUE(WaitFor([&] { return created->HasEnded(); }));
    // Destroyed while the handler is still set, so that the "destroyed" line is recorded, and
    // before `lines` is read without the lock.
    plugin.reset();
    bd_set_log_handler(nullptr);

    // The exact list proves that none of the 20000 channels got as far as a "listening on" line.
    EXPECT_EQ(lines, Lines({STARTUP, loading,
                         "sink-e2e: Loading configuration: " + path + ": stopped to terminate\n",
                         "sink-e2e: destroyed\n"}));
    // "c0" is the first name in byte order, so it would have been opened before all others.
    EXPECT_FALSE(Listening(dir.File("c0.sock")));
}

// Errors that Reload does not handle itself reach the thread's main routine, which logs them once
// and ends. A file that cannot be read or parsed, in contrast, leaves the thread running.
TEST_F(PluginReloadTest, ErrorThatLeavesReloadEndsThePluginThread)
{
    const struct {
        const char *text;
        const char *exception;
    } cases[] = {
        {R"({"default_port": 1750})",
            "[json.exception.type_error.302] type must be object, but is null"},
        {R"({"channels": ["feed"]})",
            "[json.exception.type_error.302] type must be object, but is array"},
        {R"({"channels": {"feed": {"bind_address": "UDP://0.0.0.0:7150"}}})",
            "feed: invalid bind_proto value: udp"},
        {R"({"channels": {"feed": {"bind_address": "unix://sink.sock"}}})",
            "feed: no bind_addr value set."},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.text);
        WriteFile(path, test.text);
        log.Clear();
        Start();
        ASSERT_TRUE(WaitFor([&] { return plugin->HasEnded(); }));
        // HasEnded is true after a requested stop as well; HasFailed tells that an error was the
        // cause.
        EXPECT_TRUE(plugin->HasFailed());
        EXPECT_EQ(log.AlwaysShown(),
            Lines({STARTUP, std::string("sink-e2e: Exception: ") + test.exception + "\n"}));
        // Destroys the ended plugin, so that the next round starts with a new one and a log of its
        // own.
        plugin.reset();
    }
}

}  // namespace
