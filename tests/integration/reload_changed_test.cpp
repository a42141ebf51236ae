// A reload with "reload": "changed": what stays exactly as it is (listener,
// clients, their queues, a NATS channel's outage queue, the counters), what
// is built anew, and what counts as unchanged. First through Reload called
// directly on a plugin object, then through the built plugin and its thread
// with real clients streaming across the reload.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bsk-plugin.h"
#include "nats-support.h"
#include "stream-client.h"
#include "test-support.h"

namespace {

using namespace bsktest;
using Lines = std::vector<std::string>;

// Tests by connecting: a socket file whose listener is gone refuses the connection, so a leftover
// file does not count as listening.
bool Listening(const std::string &path) { return StreamClient::Unix(path).Connected(); }

// Looks at the directory entry itself: lstat does not follow a link, and nothing connects. Any
// failure of lstat reads as "not there".
bool Exists(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// `length` bytes of the never-periodic test stream from `position` on.
std::string Stream(size_t position, size_t length)
{
    // StreamByte goes by the absolute position, so pieces cut at adjoining positions join to the
    // same bytes as one call over the whole range. The streaming test relies on this when it
    // compares many payloads with Stream(0, total).
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++) bytes[i] = static_cast<char>(StreamByte(position + i));
    return bytes;
}

// Makes the channel map and Reload public, so that a test runs a reload on its own thread and can
// look at the map as soon as the call returns.
class ReloadablePlugin : public bskPlugin {
public:
    // The name "cfg" is the prefix of the plugin's own log lines in the expectations below.
    explicit ReloadablePlugin(const std::string &config_path)
        : bskPlugin("cfg", {{"plugin_type", "1"}, {"config_path", config_path}})
    {}
    using bskPlugin::channels;
    using bskPlugin::Reload;

    // What identifies the channel's open transport: its socket listener, or
    // for a WebSocket channel its server; null when it holds none.
    const void *Transport(const std::string &name) const
    {
        // An unknown name and a channel without a transport both give null. A test that cares
        // about the difference checks the map first.
        auto it = channels.find(name);
        if (it == channels.end()) return nullptr;
        if (it->second.SocketServer() != nullptr) return it->second.SocketServer();
        return it->second.WebSocketServer();
    }

    // Marks the channel object, so that Marked tells whether a reload kept
    // it (a freed listener's address may be reused by its successor, so an
    // address that differs proves nothing).
    void Mark(const std::string &name) { channels.at(name).counters.refused.Add(MARK); }
    // A rebuilt channel starts its counters at zero, so only the marked object can hold the value.
    // The test is for equality: a second Mark on the same object would make 848484 and read as
    // unmarked. False also when the channel is gone.
    bool Marked(const std::string &name) const
    {
        auto it = channels.find(name);
        return it != channels.end() && it->second.counters.refused.Get() == MARK;
    }

    // Large enough that no handful of refused clients in a test could reach it by counting.
    static constexpr uint64_t MARK = 424242;
};

// Reload runs synchronously here and no plugin thread is started, so the log and the channel map
// are settled whenever Load returns.
class ReloadChangedTest : public ::testing::Test {
protected:
    // The variables live in a process-wide singleton; values left behind would be expanded in the
    // next test's configuration.
    void TearDown() override { bdGlobalConfig::GetInstance().variables.clear(); }

    // `extra` is raw JSON put before the closing brace, so it must bring its own leading comma: `,
    // "enable": false` gives an object with the two members bind_address and enable.
    std::string Unix(const std::string &file, const std::string &extra = "") const
    {
        return R"({"bind_address": "unix://)" + dir.File(file) + "\"" + extra + "}";
    }

    // Writes a file of `mode` with the channels `members` and reloads.
    void Load(const std::string &members, const std::string &mode = "changed")
    {
        WriteFile(path, R"({"reload": ")" + mode + R"(", "channels": {)" + members + "}}");
        // Cleared after the first load too, so that exact comparisons of the log see the lines of
        // the latest reload alone.
        log.Clear();
        plugin.Reload();
    }

    // The line that ends a load, for zero or several channels: for one the plugin writes "1
    // channel", so those tests spell the line out. `counts` is empty when the mode is "all".
    std::string Loaded(size_t channels, const std::string &counts) const
    {
        return "cfg: configuration loaded: " + path + ": " + std::to_string(channels) +
               " channels" + counts + "\n";
    }

    // The order matters: `path` is made from `dir`, and `plugin` from `path`. Destruction runs
    // backwards, so the plugin closes its sockets while the log and the directory still exist.
    TempDir dir;
    const std::string path = dir.File("sink.json");
    LogCapture log;
    ReloadablePlugin plugin{path};
};

// The second load is the one judged. Of the old a, b, c and d, two are kept, c is rebuilt and d
// removed; e is added, which leaves 2 + 1 + 1 = 4 channels.
TEST_F(ReloadChangedTest, KeepsTheSameRebuildsTheChangedClosesTheRemovedOpensTheAdded)
{
    Load(R"("a": )" + Unix("a.sock") + R"(, "b": )" + Unix("b.sock") + R"(, "c": )" +
         Unix("c.sock") + R"(, "d": )" + Unix("d.sock"));
    // Used for comparison only. For a kept channel the old object still lives, so an equal address
    // is what must be found.
    const void *a = plugin.Transport("a"), *b = plugin.Transport("b");
    ASSERT_NE(a, nullptr);
    for (const char *name : {"a", "b", "c"}) plugin.Mark(name);

    // "a" gains a key no channel reads; "c" keeps its address but not its
    // limit; "d" goes, "e" comes.
    Load(R"("a": )" + Unix("a.sock", R"(, "comment": "x")") + R"(, "b": )" + Unix("b.sock") +
         R"(, "c": )" + Unix("c.sock", R"(, "client_queue_limit": 1000)") + R"(, "e": )" +
         Unix("e.sock"));
    // The address shows that the listener was not replaced, the marks below that the channel
    // object was not either.
    EXPECT_EQ(plugin.Transport("a"), a);
    EXPECT_EQ(plugin.Transport("b"), b);
    EXPECT_TRUE(plugin.Marked("a") && plugin.Marked("b"));
    // "c" listens at the same address as before, so only the missing mark and the new limit show
    // that it is another object.
    EXPECT_FALSE(plugin.Marked("c"));
    EXPECT_EQ(plugin.channels.at("c").client_queue_limit, 1000u);
    EXPECT_EQ(plugin.channels.count("d"), 0u);
    EXPECT_FALSE(Exists(dir.File("d.sock"))) << "a removed channel's socket file is gone";
    for (const char *file : {"a.sock", "b.sock", "c.sock", "e.sock"})
        EXPECT_TRUE(Listening(dir.File(file))) << file;
    // The exact list also proves a silence: kept channels write no "listening on" line, and the
    // summary comes after the last channel has started.
    EXPECT_EQ(log.AlwaysShown(), Lines({"c: listening on unix://" + dir.File("c.sock") + "\n",
                                     "e: listening on unix://" + dir.File("e.sock") + "\n",
                                     Loaded(4, " (2 kept, 1 rebuilt, 1 added, 1 removed)")}));
    // This line is absent from the exact AlwaysShown list above, so it is a debug line; Contains
    // searches those as well.
    EXPECT_TRUE(log.Contains("a: unchanged, kept\n"));
}

// Each case loads one channel "x" twice and states whether the same object must survive. What is
// compared is the expanded value of the keys the channel's kind reads, the default port where the
// address has none, and the state of the certificate files.
TEST_F(ReloadChangedTest, WhatCountsAsUnchanged)
{
    // The text is no real certificate, yet the cases below require an open transport with it, so
    // opening the server does not hang on its content.
    WriteFile(dir.File("cert.pem"), "first\n");
    // One file serves as key and certificate, so renewing it changes both. Port 0 lets the kernel
    // pick a free port in every case.
    const std::string wss_cert = R"({"bind_address": "wss://127.0.0.1:0", "tls_ca": "NONE",
        "tls_key": ")" + dir.File("cert.pem") +
                                 R"(", "tls_cert": ")" + dir.File("cert.pem") + "\"}";
    // Values are compared as text: default_port 0 and "0" are the same, 0 and "00" are not, though
    // both mean port zero. max_connections counts for a ws channel and not for a tcp one, which
    // does not read it.
    const struct Case {
        const char *what;
        std::string before, after;  // the top level's members but "reload"
        // The host variables in force at the first and at the second load. They can differ while
        // the file's text stays the same, and the other way round.
        std::map<std::string, std::string> variables_before, variables_after;
        // Run between the two loads, for a change outside the configuration file; null when there
        // is none.
        std::function<void()> between;
        bool kept;
    } cases[] = {
        {"the same object", R"("channels": {"x": )" + Unix("x.sock") + "}",
            R"("channels": {"x": )" + Unix("x.sock") + "}", {}, {}, nullptr, true},
        {"another text that expands alike",
            R"("channels": {"x": {"bind_address": "unix://${DIR}/x.sock"}})",
            R"("channels": {"x": )" + Unix("x.sock") + "}", {{"DIR", dir.Path()}}, {}, nullptr,
            true},
        {"the same text, a variable's value changed",
            R"("channels": {"x": {"bind_address": "unix://${DIR}/${NAME}.sock"}})",
            R"("channels": {"x": {"bind_address": "unix://${DIR}/${NAME}.sock"}})",
            {{"DIR", dir.Path()}, {"NAME", "x"}}, {{"DIR", dir.Path()}, {"NAME", "y"}}, nullptr,
            false},
        {"a key the kind does not read",
            R"("channels": {"x": {"bind_address": "tcp://127.0.0.1:0"}})",
            R"("channels": {"x": {"bind_address": "tcp://127.0.0.1:0", "max_connections": 3}})", {},
            {}, nullptr, true},
        {"a key the kind reads", R"("channels": {"x": {"bind_address": "ws://127.0.0.1:0"}})",
            R"("channels": {"x": {"bind_address": "ws://127.0.0.1:0", "max_connections": 3}})", {},
            {}, nullptr, false},
        // A token revoked through its variable takes the channel's clients
        // with it: they must present a token of the new list.
        {"a token's variable changed",
            R"("channels": {"x": {"bind_address": "ws://127.0.0.1:0", "auth_tokens": ["${T}"]}})",
            R"("channels": {"x": {"bind_address": "ws://127.0.0.1:0", "auth_tokens": ["${T}"]}})",
            {{"T", "old-token"}}, {{"T", "new-token"}}, nullptr, false},
        {"a token written out as its variable said",
            R"("channels": {"x": {"bind_address": "ws://127.0.0.1:0", "auth_tokens": ["${T}"]}})",
            R"("channels": {"x": {"bind_address": "ws://127.0.0.1:0", "auth_tokens": ["tk"]}})",
            {{"T", "tk"}}, {}, nullptr, true},
        {"io_threads",
            R"("channels": {"x": {"bind_address": "ws://127.0.0.1:0", "io_threads": 1}})",
            R"("channels": {"x": {"bind_address": "ws://127.0.0.1:0", "io_threads": 2}})", {}, {},
            nullptr, false},
        {"default_port, for an address without a port",
            R"("default_port": 0, "channels": {"x": {"bind_address": "tcp://127.0.0.1"}})",
            R"("default_port": "00", "channels": {"x": {"bind_address": "tcp://127.0.0.1"}})", {},
            {}, nullptr, false},
        {"default_port of the same text",
            R"("default_port": 0, "channels": {"x": {"bind_address": "tcp://127.0.0.1"}})",
            R"("default_port": "0", "channels": {"x": {"bind_address": "tcp://127.0.0.1"}})", {},
            {}, nullptr, true},
        {"default_port, for an address with its port",
            R"("default_port": 0, "channels": {"x": {"bind_address": "tcp://127.0.0.1:0"}})",
            R"("default_port": 9, "channels": {"x": {"bind_address": "tcp://127.0.0.1:0"}})", {},
            {}, nullptr, true},
        {"default_port, for a unix channel",
            R"("default_port": 1, "channels": {"x": )" + Unix("x.sock") + "}",
            R"("default_port": 2, "channels": {"x": )" + Unix("x.sock") + "}", {}, {}, nullptr,
            true},
        {"a certificate file left alone", R"("channels": {"x": )" + wss_cert + "}",
            R"("channels": {"x": )" + wss_cert + "}", {}, {}, nullptr, true},
        // Another size, so that a coarse file clock cannot hide the change.
        {"a certificate file renewed", R"("channels": {"x": )" + wss_cert + "}",
            R"("channels": {"x": )" + wss_cert + "}", {}, {},
            [&] { WriteFile(dir.File("cert.pem"), "the renewed one\n"); }, false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        // A fresh plugin for each case: the first load finds no old channel, and the destructor
        // frees x.sock before the next case binds it.
        ReloadablePlugin own(path);
        bdGlobalConfig::GetInstance().variables = test.variables_before;
        WriteFile(path, R"({"reload": "changed", )" + test.before + "}");
        own.Reload();
        const void *before = own.Transport("x");
        // Without an open transport the case would prove nothing, since a channel that does not
        // listen is rebuilt whatever its text.
        ASSERT_NE(before, nullptr);
        own.Mark("x");

        // Most cases leave this empty, and calling an empty std::function throws.
        if (test.between) test.between();
        // Must precede the reload, which expands the channel's strings while it loads.
        bdGlobalConfig::GetInstance().variables = test.variables_after;
        WriteFile(path, R"({"reload": "changed", )" + test.after + "}");
        log.Clear();
        own.Reload();
        EXPECT_EQ(own.Marked("x"), test.kept);
        // The address is compared on the kept side alone; for a rebuilt channel the mark above
        // decides.
        if (test.kept) {
            EXPECT_EQ(own.Transport("x"), before);
        }
        // The summary must agree with the mark. With a single channel before and after, exactly
        // one of kept and rebuilt is 1 and the rest are 0.
        EXPECT_TRUE(log.Contains(test.kept ? "(1 kept, 0 rebuilt, 0 added, 0 removed)\n"
                                           : "(0 kept, 1 rebuilt, 0 added, 0 removed)\n"));
    }
}

// Unchanged text is not enough to be kept: a channel whose listener failed to open gets a new
// attempt at the next reload. Otherwise it would stay closed until somebody edited its entry.
TEST_F(ReloadChangedTest, AChannelThatDidNotListenIsBuiltAnew)
{
    const std::string members = R"("x": )" + Unix("later/x.sock");
    Load(members);
    // Checked before the transport, because Transport gives null for a missing channel too. The
    // failed channel stays in the map.
    ASSERT_EQ(plugin.channels.count("x"), 1u);
    ASSERT_EQ(plugin.Transport("x"), nullptr);

    // The missing directory made the bind fail. Creating it is the only difference between the two
    // loads.
    ASSERT_EQ(mkdir(dir.File("later").c_str(), 0700), 0);
    Load(members);
    EXPECT_NE(plugin.Transport("x"), nullptr);
    EXPECT_TRUE(Listening(dir.File("later/x.sock")));
    EXPECT_EQ(log.AlwaysShown(), Lines({"x: listening on unix://" + dir.File("later/x.sock") + "\n",
                                     "cfg: configuration loaded: " + path +
                                         ": 1 channel (0 kept, 1 rebuilt, 0 added, 0 removed)\n"}));
}

// A disabled channel is treated as absent: turning "enable" off counts as removed and closes the
// socket, turning it on again counts as added, not as rebuilt.
TEST_F(ReloadChangedTest, DisablingRemovesAndEnablingAddsAgain)
{
    Load(R"("x": )" + Unix("x.sock") + R"(, "y": )" + Unix("y.sock"));
    Load(R"("x": )" + Unix("x.sock") + R"(, "y": )" + Unix("y.sock", R"(, "enable": false)"));
    EXPECT_FALSE(Exists(dir.File("y.sock")));
    EXPECT_TRUE(log.Contains(": 1 channel (1 kept, 0 rebuilt, 0 added, 1 removed)\n"));
    Load(R"("x": )" + Unix("x.sock") + R"(, "y": )" + Unix("y.sock"));
    EXPECT_TRUE(Listening(dir.File("y.sock")));
    EXPECT_TRUE(log.Contains(Loaded(2, " (1 kept, 0 rebuilt, 1 added, 0 removed)")));
}

// With "all", or a value that is not known, identical text does not save a channel, and the
// closing line carries no counts.
TEST_F(ReloadChangedTest, AllAndABadValueBuildEveryChannelAnewAsBefore)
{
    const std::string members = R"("x": )" + Unix("x.sock") + R"(, "y": )" + Unix("y.sock");
    // Each mode loads twice: the first load provides the objects to mark, the second must replace
    // them.
    for (const std::string mode : {"all", "sometimes"}) {
        SCOPED_TRACE(mode);
        Load(members, mode);
        plugin.Mark("x");
        plugin.Mark("y");
        Load(members, mode);
        EXPECT_FALSE(plugin.Marked("x"));
        EXPECT_FALSE(plugin.Marked("y"));
        Lines expected = {"x: listening on unix://" + dir.File("x.sock") + "\n",
            "y: listening on unix://" + dir.File("y.sock") + "\n", Loaded(2, "")};
        if (mode != "all") {
            // The complaint about the value comes before any channel is started, and it is shown
            // always, not as a debug line.
            expected.insert(expected.begin(), "cfg: " + path +
                                                  ": invalid reload value: \"sometimes\": every "
                                                  "channel is built anew\n");
        }
        EXPECT_EQ(log.AlwaysShown(), expected);
    }
    // Without the key the reload is "all" too, and its line as it always was.
    WriteFile(path, R"({"channels": {)" + members + "}}");
    log.Clear();
    plugin.Reload();
    EXPECT_TRUE(log.Contains(Loaded(2, "")));
}

// The built plugin on its own thread, with clients streaming across reloads.
class PluginReloadChangedTest : public ::testing::Test {
protected:
    // Stops the plugin while the whole fixture still stands, also when an ASSERT has left the test
    // early.
    void TearDown() override { plugin.reset(); }

    // The file with channels "a" (unix), "b" (tcp, port 0) and "c" (unix),
    // `c_extra` added to "c".
    void WriteThree(const std::string &c_extra)
    {
        // "a" and "b" have the same text in every call, so a reload after a new `c_extra` concerns
        // "c" alone. Port 0 is compared as written, not as the port it was bound to.
        WriteFile(path, R"({"reload": "changed", "channels": {
            "a": {"bind_address": "unix://)" +
                            dir.File("a.sock") + R"("},
            "b": {"bind_address": "tcp://127.0.0.1:0"},
            "c": {"bind_address": "unix://)" +
                            dir.File("c.sock") + "\"" + c_extra + "}}}");
    }

    // Builds a new object at each call, so a loop that polls it sees the current numbers.
    nlohmann::json Status()
    {
        nlohmann::json status;
        plugin->GetStatus(status);
        return status;
    }

    // Waits until the channel counts `clients` clients.
    bool ClientsOf(const std::string &channel, size_t clients)
    {
        // A client's connect succeeds once the kernel has queued it, before the plugin accepts it,
        // and payloads sent in between pass it by. While the channel is missing, operator[] yields
        // null, which equals no number, so the wait simply goes on.
        return WaitFor([&] { return Status()["channels"][channel]["clients"] == clients; });
    }

    // Reloads and waits for the line that ends it.
    bool Reload(const std::string &counts)
    {
        // The event is served on the plugin's thread, hence the wait. `counts` tells the line from
        // that of the first load, where all three channels were added.
        plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
        return log.WaitForLine("sink: configuration loaded: " + path + ": 3 channels" + counts);
    }

    TempDir dir;
    const std::string path = dir.File("sink.json");
    LogCapture log;
    PluginLibrary library;
    RunningPlugin plugin;  // after the library and the log: stopped before they go
};

TEST_F(PluginReloadChangedTest, KeptChannelsStreamOnWhileTheChangedOneIsRebuilt)
{
    WriteThree("");
    plugin = library.Start("sink", path);
    ASSERT_NE(plugin, nullptr);
    auto a = StreamClient::WhenListening({dir.File("a.sock")});
    auto c = StreamClient::WhenListening({dir.File("c.sock")});
    ASSERT_TRUE(ClientsOf("a", 1));
    const std::string bound = Status()["channels"]["b"]["bound_address"];
    const int port = std::stoi(bound.substr(bound.rfind(':') + 1));
    auto b = StreamClient::Tcp(port);
    ASSERT_TRUE(b.Connected());
    ASSERT_TRUE(ClientsOf("b", 1));
    ASSERT_TRUE(ClientsOf("c", 1));

    // Payloads of uneven lengths, half before the reload, half after it,
    // read all the while.
    constexpr size_t PAYLOADS = 400;
    // starts[i] is the offset of payload i, with one entry more for the end. Lengths run from 1000
    // to 4000: payload 0 has 1000 bytes and payload 1 has 1000 + 7919 % 3001 = 2917, so the
    // offsets begin 0, 1000, 3917.
    std::vector<size_t> starts = {0};
    for (size_t i = 0; i < PAYLOADS; i++)
        starts.push_back(starts.back() + 1000 + (i * 7919) % 3001);
    const size_t total = starts.back();
    std::vector<std::string> kept_received;
    // The result is written by the thread and may be read only after the join. Both kept clients
    // are read together, so neither falls behind while the other is served.
    std::thread kept_reader([&] { kept_received = ReadEach({&a, &b}, total); });
    std::string changed_received;
    // This client reads until its connection ends, because the rebuild of "c" closes it at a point
    // in the stream that is not fixed.
    std::thread changed_reader([&] { changed_received = c.ReadUntilClose(); });
    // Each payload names all three channels and covers the bytes from starts[i] up to starts[i +
    // 1].
    auto queue = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; i++)
            Queue(plugin.get(), Stream(starts[i], starts[i + 1] - starts[i]), {"a", "b", "c"});
    };
    queue(0, PAYLOADS / 2);
    WriteThree(R"(, "client_queue_limit": 33554432)");
    // Stored and asserted only after both joins: an ASSERT here would leave the function with
    // running std::thread objects, whose destructors terminate the process.
    const bool reloaded = Reload(" (2 kept, 1 rebuilt, 0 added, 0 removed)\n");
    queue(PAYLOADS / 2, PAYLOADS);
    kept_reader.join();
    changed_reader.join();
    ASSERT_TRUE(reloaded);

    ASSERT_EQ(kept_received.size(), 2u);
    const std::string expected = Stream(0, total);
    // Compared through EXPECT_TRUE with the size as message, so that a failure does not print
    // about a megabyte of stream.
    EXPECT_TRUE(kept_received[0] == expected) << "a: " << kept_received[0].size() << " bytes";
    EXPECT_TRUE(kept_received[1] == expected) << "b: " << kept_received[1].size() << " bytes";
    // Nothing may follow the expected bytes, so no payload was delivered twice across the reload.
    EXPECT_TRUE(a.Quiet() && b.Quiet());
    // Compares only as many bytes as arrived. Any length passes, even none, as long as the bytes
    // are the start of the stream without a gap.
    EXPECT_EQ(expected.compare(0, changed_received.size(), changed_received), 0)
        << "the changed channel's client saw a prefix, then its end";

    // The changed channel serves again at its address; the kept ones'
    // counters went on from before the reload.
    auto again = StreamClient::WhenListening({dir.File("c.sock")});
    ASSERT_TRUE(ClientsOf("c", 1));
    // "b" is left out on purpose: its counter must end at 400 while that of "a" goes to 401.
    Queue(plugin.get(), "after\n", {"a", "c"});
    EXPECT_EQ(again.ReadLine(), "after");
    EXPECT_EQ(a.ReadLine(), "after");
    const nlohmann::json status = Status()["channels"];
    EXPECT_EQ(status["a"]["payloads"], PAYLOADS + 1);
    EXPECT_EQ(status["a"]["clients_accepted"], 1u);
    EXPECT_EQ(status["b"]["payloads"], PAYLOADS);
    // A listener opened anew on port 0 would be given a port by the kernel again; the same address
    // shows that the old one stayed open.
    EXPECT_EQ(status["b"]["bound_address"], bound);
    EXPECT_EQ(status["c"]["clients_accepted"], 1u) << "the rebuilt channel counts from zero";
}

// Payloads that share one set of names, as a producer's stream does, reach
// the channels of the file in force: a rebuilt channel is a new one, and a
// removed one gets nothing, though the names stay the same.
TEST_F(PluginReloadChangedTest, PayloadsOfOneSetOfNamesFollowTheChannelsAcrossReloads)
{
    WriteThree("");
    plugin = library.Start("sink", path);
    ASSERT_NE(plugin, nullptr);
    auto a = StreamClient::WhenListening({dir.File("a.sock")});
    auto c = StreamClient::WhenListening({dir.File("c.sock")});
    ASSERT_TRUE(ClientsOf("a", 1));
    ASSERT_TRUE(ClientsOf("c", 1));
    bdPluginSinkPayloadPool pool;
    // One object serves all three payloads, so anything remembered for this set of names would
    // have to follow the reloads. "gone" names no channel in any of the files.
    const bdPayloadChannelNames names{"a", "c", "gone"};
    auto queue = [&](const std::string &bytes) {
        std::vector<std::shared_ptr<bdPluginSinkPayload>> batch{
            pool.Make(bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()), names)};
        plugin->QueuePayloads(batch);
    };
    queue("one\n");
    EXPECT_EQ(a.ReadLine(), "one");
    EXPECT_EQ(c.ReadLine(), "one");

    WriteThree(R"(, "client_queue_limit": 33554432)");
    ASSERT_TRUE(Reload(" (2 kept, 1 rebuilt, 0 added, 0 removed)\n"));
    // The rebuild ended the connection of `c`, so a new client is needed, and it must be counted
    // before the next payload is queued.
    auto again = StreamClient::WhenListening({dir.File("c.sock")});
    ASSERT_TRUE(ClientsOf("c", 1));
    queue("two\n");
    EXPECT_EQ(a.ReadLine(), "two");
    EXPECT_EQ(again.ReadLine(), "two");

    // "c" removed: only "a" is served, and nothing touches what "c" was.
    WriteFile(path, R"({"reload": "changed", "channels": {
        "a": {"bind_address": "unix://)" +
                        dir.File("a.sock") + R"("},
        "b": {"bind_address": "tcp://127.0.0.1:0"}}})");
    // Dispatched directly, since the Reload helper waits for a line that says 3 channels.
    plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
    ASSERT_TRUE(log.WaitForLine("sink: configuration loaded: " + path +
                                ": 2 channels (2 kept, 0 rebuilt, 0 added, 1 removed)\n"));
    queue("three\n");
    EXPECT_EQ(a.ReadLine(), "three");
    const nlohmann::json status = Status()["channels"];
    // One, two and three: the counter of "a" ran on through both reloads.
    EXPECT_EQ(status["a"]["payloads"], 3u);
    EXPECT_FALSE(status.contains("c"));
}

// The plugin reaches the server through a forwarder that can be cut, while the subscriber is
// connected directly and sits through the outage. "other" exists only to give the reload something
// to rebuild.
TEST_F(PluginReloadChangedTest, ANatsOutageAcrossAReloadLosesNothing)
{
    NatsServer server(dir);
    ASSERT_TRUE(server.WaitReady());
    NatsSubscriber subscriber(server.Url(), "flows.sensor1");
    TcpForwarder forwarder(server.Port());
    auto write = [&](const std::string &other_extra) {
        WriteFile(path, R"({"reload": "changed", "channels": {
            "bus": {"bind_address": ")" +
                            forwarder.Url() + R"(", "subject": "flows.sensor1"},
            "other": {"bind_address": "unix://)" +
                            dir.File("other.sock") + "\"" + other_extra + "}}}");
    };
    write("");
    plugin = library.Start("sink", path);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(log.WaitForLine("bus: nats: connected to " + forwarder.Url()));

    std::vector<std::string> sent;
    auto queue = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; i++) {
            // Lengths grow from 500 to 559 bytes over the 60 messages. `sent` keeps content and
            // order for the comparison at the end.
            sent.push_back(Pattern(i, 500 + i % 97));
            Queue(plugin.get(), sent.back(), {"bus"});
        }
    };
    queue(0, 10);
    // The first ten must have arrived before the cut: core NATS does not acknowledge a publish, so
    // one in flight could be lost for reasons that have nothing to do with the reload.
    ASSERT_TRUE(subscriber.WaitForCount(10));
    forwarder.Cut();
    // From this line on the plugin knows of the outage, and the next payloads are held in the
    // channel's queue, not written to a dead connection.
    ASSERT_TRUE(log.WaitForLine("bus: nats: disconnected from " + forwarder.Url() + "\n"));
    queue(10, 40);
    // Lets the plugin's thread take in the 30 payloads, so that the reload meets a filled outage
    // queue.
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));

    write(R"(, "client_queue_limit": 1000)");
    plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
    ASSERT_TRUE(log.WaitForLine("sink: configuration loaded: " + path +
                                ": 2 channels (1 kept, 1 rebuilt, 0 added, 0 removed)\n"));
    // Twenty more after the reload, still during the outage; they have to line up behind the
    // thirty already waiting.
    queue(40, 60);
    forwarder.Restore();
    ASSERT_TRUE(log.WaitForLine("bus: nats: reconnected to " + forwarder.Url() + "\n"));
    ASSERT_TRUE(subscriber.WaitForCount(sent.size()));
    // All 60 messages, each once and in the order of sending.
    EXPECT_TRUE(subscriber.Messages() == sent);
    // Coming back is logged as "reconnected to", which this text does not match, so a second hit
    // would mean a newly built channel.
    EXPECT_EQ(log.Count("bus: nats: connected to"), 1u) << "the connection was kept";
    EXPECT_EQ(log.Count("dropped"), 0u);
    EXPECT_EQ(Status()["channels"]["bus"]["payloads"], sent.size());
}

}  // namespace
