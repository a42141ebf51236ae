// No password or token reaches what an operator reads: the driver's and the
// plugin's log lines (debug ones too), the status on SIGUSR1 and from
// GetStatus, the metrics, and the check's lines, at start, on a reload and
// on a reload that is refused. Real nats-servers demand the credentials, and
// real WebSocket clients present a ws channel's tokens, right and wrong, so
// every path that carries one is really taken.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nats-support.h"
#include "process.h"
#include "stream-client.h"
#include "test-support.h"
#include "websocket-client.h"

using namespace bsktest;

namespace {

// Each secret is distinct, so that a failure names the path that leaked.
const std::string RELAY_PASSWORD = "relay-pw-Q7x1v";
const std::string RELAY_TOKEN = "relay-token-Z3k9w";
const std::string CHANNEL_PASSWORD = "channel-pw-M2v8q";
const std::string URL_PASSWORD = "url-pw-C4t6z";
const std::string CHANNEL_TOKEN = "channel-token-R5d4p";
const std::string WRONG_PASSWORD = "wrong-pw-B8n3k";
const std::string BAD_SERVER_PASSWORD = "bad-server-pw-F1g7";
// A ws channel's tokens: one from a host variable, one written in the file,
// one that a client guesses wrong, and one in a value the check refuses.
const std::string WS_VARIABLE_TOKEN = "ws-var-token-K8s2j";
const std::string WS_WRITTEN_TOKEN = "ws-written-token-P6h1c";
const std::string WS_WRONG_TOKEN = "ws-wrong-token-V9m5x";
const std::string WS_REFUSED_TOKEN = "ws-refused-token-L3q7r";
const std::string COLLECTOR_PASSWORD = "collector-pw-T5w2e";
const std::vector<std::string> SECRETS = {RELAY_PASSWORD, RELAY_TOKEN, CHANNEL_PASSWORD,
    URL_PASSWORD, CHANNEL_TOKEN, WRONG_PASSWORD, BAD_SERVER_PASSWORD, WS_VARIABLE_TOKEN,
    WS_WRITTEN_TOKEN, WS_WRONG_TOKEN, WS_REFUSED_TOKEN, COLLECTOR_PASSWORD};

// Fails for every secret that `text` holds, with the line it is on.
void ExpectNoSecret(const std::string &what, const std::string &text)
{
    for (const std::string &secret : SECRETS) {
        const size_t at = text.find(secret);
        if (at == std::string::npos) continue;
        const size_t start = text.rfind('\n', at);
        const size_t end = text.find('\n', at);
        ADD_FAILURE() << what << " shows " << secret << ": "
                      << text.substr(start == std::string::npos ? 0 : start + 1,
                             end == std::string::npos ? end : end - start - 1);
    }
}

size_t Occurrences(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// What bsk-run said, with the check's lines among it.
std::string Said(const Process &run) { return run.Output() + run.Error(); }

class SecretsTest : public ::testing::Test {
protected:
    SecretsTest()
        : users(dir, UsersServer()), tokens(dir, TokenServer()),
          u("127.0.0.1:" + std::to_string(users.Port())),
          t("127.0.0.1:" + std::to_string(tokens.Port()))
    {}

    static NatsServer::Options UsersServer()
    {
        NatsServer::Options options;
        options.name = "users";
        options.config = "authorization { users: [\n"
                         "  {user: relay, password: \"" +
                         RELAY_PASSWORD + "\"}\n  {user: channel, password: \"" + CHANNEL_PASSWORD +
                         "\"}\n  {user: urluser, password: \"" + URL_PASSWORD + "\"}\n] }";
        return options;
    }

    static NatsServer::Options TokenServer()
    {
        NatsServer::Options options;
        options.name = "tokens";
        options.config = "authorization { token: \"" + RELAY_TOKEN + CHANNEL_TOKEN + "\" }";
        return options;
    }

    // The one token the token server takes: both token secrets in one.
    static std::string Token() { return RELAY_TOKEN + CHANNEL_TOKEN; }

    // Every way a nats channel carries a credential, one wrong password, and
    // a unix channel for the relays to serve.
    std::string Channels(const std::string &extra = "") const
    {
        return R"({"channels": {
            "local": {"bind_address": "unix://)" +
               dir.File("local.sock") + R"("},
            "keys": {"bind_address": "nats://)" +
               u + R"(", "subject": "out.keys", "user": "channel", "password": ")" +
               CHANNEL_PASSWORD + R"("},
            "wrong": {"bind_address": "nats://)" +
               u + R"(", "subject": "out.wrong", "user": "channel", "password": ")" +
               WRONG_PASSWORD + R"("},
            "urlpw": {"bind_address": "nats://urluser:)" +
               URL_PASSWORD + "@" + u + R"(", "subject": "out.urlpw"},
            "tokenkey": {"bind_address": "nats://)" +
               t + R"(", "subject": "out.tokenkey", "token": ")" + Token() + R"("},
            "urltoken": {"bind_address": "nats://)" +
               Token() + "@" + t + R"(", "subject": "out.urltoken"})" + extra + "}}";
    }

    TempDir dir;
    NatsServer users;
    NatsServer tokens;
    const std::string u;  // host:port of the server of users and passwords
    const std::string t;  // host:port of the server of the token
};

// The lines of a channel that serves with its credentials, as the plugin
// logs them: each names its server, its secret hidden.
const char *const CONNECTED_LINES[][2] = {
    {"keys", "keys: nats: connected to nats://%U\n"},
    {"urlpw", "urlpw: nats: connected to nats://urluser:***@%U\n"},
    {"tokenkey", "tokenkey: nats: connected to nats://%T\n"},
    {"urltoken", "urltoken: nats: connected to nats://***@%T\n"},
};

// What each load says of those channels.
const char *const PUBLISHING_LINES[] = {
    "keys: publishing to nats://%U\n",
    "urlpw: publishing to nats://urluser:***@%U\n",
    "tokenkey: publishing to nats://%T\n",
    "urltoken: publishing to nats://***@%T\n",
};

std::string Fill(std::string text, const std::string &u, const std::string &t)
{
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at)) {
        const std::string &by = text[at + 1] == 'U' ? u : t;
        text.replace(at, 2, by);
        at += by.size();
    }
    return text;
}

// The port that follows `prefix` in `log`; 0 when there is none.
int PortAfter(const std::string &log, const std::string &prefix)
{
    const size_t at = log.find(prefix);
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + prefix.size());
}

// The port of the "metrics on http://127.0.0.1:PORT/" line of `log`.
int MetricsPort(const std::string &log) { return PortAfter(log, "metrics on http://127.0.0.1:"); }

TEST_F(SecretsTest, RelayWithAPasswordShowsNoSecretInLogsStatusMetricsOrChecks)
{
    ASSERT_TRUE(users.WaitReady());
    ASSERT_TRUE(tokens.WaitReady());
    const std::string config = dir.File("relay.json");
    WriteFile(config, Channels());
    Process run({BSK_RUN_PATH, "-c", config, "-d", "-C", "local", "--metrics", "127.0.0.1:0", "-i",
                    "nats://relay:" + RELAY_PASSWORD + "@" + u + "/flows.>"},
        dir);
    ASSERT_TRUE(run.WaitForError("bsk-run: nats: connected to nats://relay:***@" + u + "\n"))
        << run.Error();
    for (const auto &line : CONNECTED_LINES)
        ASSERT_TRUE(run.WaitForError(Fill(line[1], u, t))) << run.Error();
    ASSERT_TRUE(run.WaitForError("wrong: nats: cannot connect to nats://" + u + ": "));
    EXPECT_NE(run.Error().find(
                  "urltoken: creating nats publisher: nats://***@" + t + " subject out.urltoken\n"),
        std::string::npos)
        << run.Error();

    run.Signal(SIGUSR1);
    ASSERT_TRUE(WaitFor([&] {
        return run.Output().find("channel urltoken (nats)") != std::string::npos;
    })) << run.Output();
    const int port = MetricsPort(run.Error());
    ASSERT_NE(port, 0) << run.Error();
    const std::string metrics = HttpGet(port, "/metrics");
    EXPECT_NE(metrics.find("channel=\"urltoken\""), std::string::npos) << metrics;

    // A reload's check passes and the channels connect anew; a reload whose
    // check fails on a server URL with a password names it hidden.
    run.Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] {
        return Occurrences(run.Error(), Fill(CONNECTED_LINES[3][1], u, t)) == 2;
    })) << run.Error();
    WriteFile(config, Channels(R"(, "broken": {"bind_address": "nats://)" + u +
                               R"(", "subject": "s", "servers": ["nats://relay:)" +
                               BAD_SERVER_PASSWORD + R"(@"]})"));
    run.Signal(SIGHUP);
    ASSERT_TRUE(run.WaitForError("not reloaded; the running channels stay as they are"));
    EXPECT_NE(run.Error().find("broken: invalid servers value: nats://relay:***@"),
        std::string::npos)
        << run.Error();

    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    ExpectNoSecret("bsk-run", Said(run));
    ExpectNoSecret("the metrics", metrics);
}

TEST_F(SecretsTest, RelayWithATokenAndTheCheckShowNoSecret)
{
    ASSERT_TRUE(users.WaitReady());
    ASSERT_TRUE(tokens.WaitReady());
    const std::string config = dir.File("relay.json");
    WriteFile(config, Channels());
    Process run({BSK_RUN_PATH, "-c", config, "-d", "-C", "local", "-i",
                    "nats://" + Token() + "@" + t + "/flows.>"},
        dir);
    ASSERT_TRUE(run.WaitForError("bsk-run: nats: connected to nats://***@" + t + "\n"))
        << run.Error();
    ASSERT_TRUE(run.WaitForError(Fill(CONNECTED_LINES[3][1], u, t)));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    ExpectNoSecret("bsk-run with a token", Said(run));

    // The check of a good file and of one whose secrets are in the wrong
    // places: a server URL without a host, a token that is no string.
    Process good({BSK_RUN_PATH, "--check", "-c", config}, dir);
    EXPECT_EQ(good.Wait(), 0) << Said(good);
    ExpectNoSecret("--check", Said(good));
    const std::string bad = dir.File("bad.json");
    WriteFile(bad, Channels(R"(, "broken": {"bind_address": "nats://)" + u +
                            R"(", "subject": "s", "servers": ["nats://)" + BAD_SERVER_PASSWORD +
                            R"(@"]}, "badtoken": {"bind_address": "nats://)" + t +
                            R"(", "subject": "s", "token": [")" + CHANNEL_TOKEN + R"("]})"));
    Process failing({BSK_RUN_PATH, "--check", "-c", bad}, dir);
    EXPECT_EQ(failing.Wait(), 1) << Said(failing);
    EXPECT_NE(failing.Output().find("broken: invalid servers value: nats://***@"),
        std::string::npos)
        << failing.Output();
    EXPECT_NE(failing.Output().find("badtoken: invalid token value: (hidden)"), std::string::npos)
        << failing.Output();
    ExpectNoSecret("--check of a broken file", Said(failing));

    // A NATS input that is a usage error is shown hidden too.
    Process usage({BSK_RUN_PATH, "-i", "nats://relay:" + RELAY_PASSWORD + "@" + u + "/a..b"}, dir);
    EXPECT_EQ(usage.Wait(), 2);
    EXPECT_NE(usage.Error().find("invalid NATS input: nats://relay:***@" + u + "/a..b"),
        std::string::npos)
        << usage.Error();
    ExpectNoSecret("a usage error", Said(usage));
}

TEST_F(SecretsTest, PluginStatusAndDebugLinesShowNoSecret)
{
    ASSERT_TRUE(users.WaitReady());
    ASSERT_TRUE(tokens.WaitReady());
    LogCapture log;
    bd_set_debug(true);
    PluginLibrary library;
    const std::string config = dir.File("plugin.json");
    WriteFile(config, Channels());
    {
        RunningPlugin plugin = library.Start("sink", config);
        ASSERT_TRUE(plugin);
        for (const auto &line : CONNECTED_LINES) ASSERT_TRUE(log.WaitForLine(Fill(line[1], u, t)));
        // The load names each channel's first server, its secret hidden too.
        for (const auto &line : PUBLISHING_LINES) EXPECT_TRUE(log.Contains(Fill(line, u, t)));
        ASSERT_TRUE(log.WaitForLine("wrong: nats: cannot connect to nats://" + u + ": "));
        nlohmann::json status;
        plugin->GetStatus(status);
        EXPECT_TRUE(status["channels"].contains("urltoken")) << status.dump();
        ExpectNoSecret("GetStatus", status.dump());
    }
    bd_set_debug(false);
    std::string lines;
    for (const auto &line : log.Lines()) lines += line + "\n";
    ExpectNoSecret("the plugin's log", lines);
}

// A ws channel's tokens, right and wrong, by header and by query, reach
// neither bsk-run's lines (debug ones too), nor its status, its metrics or
// its check; the refusals are counted as "auth".
TEST(WebSocketTokenSecrets, NoTokenShowsInLogsStatusMetricsOrChecks)
{
    TempDir dir;
    const std::string config = dir.File("guarded.json");
    WriteFile(config, R"({"channels": {"guarded": {"bind_address": "ws://127.0.0.1:0",
        "auth_tokens": ["${GUARD_TOKEN}", ")" +
                          WS_WRITTEN_TOKEN + R"("]}}})");
    const std::string variable = "GUARD_TOKEN=" + WS_VARIABLE_TOKEN;
    Process run({BSK_RUN_PATH, "-c", config, "-D", variable, "-d", "--metrics", "127.0.0.1:0"},
        dir);
    ASSERT_TRUE(run.WaitForError("guarded: listening on ws://127.0.0.1:")) << run.Error();
    ASSERT_TRUE(run.WaitForError("bsk-run: metrics on http://127.0.0.1:")) << run.Error();
    const std::string url =
        "ws://127.0.0.1:" + std::to_string(PortAfter(run.Error(), "listening on ws://127.0.0.1:")) +
        "/";

    PythonWebSocketClient by_header(url,
        {{"headers", {{"Authorization", "Bearer " + WS_VARIABLE_TOKEN}}}});
    ExpectOpen(by_header);
    PythonWebSocketClient by_query(url + "?token=" + WS_WRITTEN_TOKEN);
    ExpectOpen(by_query);
    for (const std::string &target : {"?token=" + WS_WRONG_TOKEN, std::string()}) {
        PythonWebSocketClient refused(url + target);
        const nlohmann::json event = refused.Next();
        EXPECT_EQ(event["status"], 401) << event.dump();
    }
    ASSERT_TRUE(run.WaitForError(": wrong token\n")) << run.Error();
    ASSERT_TRUE(run.WaitForError(": no token\n")) << run.Error();
    run.Write("after the refusals\n");
    ExpectMessage(by_header, "after the refusals\n");
    ExpectMessage(by_query, "after the refusals\n");

    run.Signal(SIGUSR1);
    ASSERT_TRUE(WaitFor([&] {
        return run.Output().find("2 accepted, 2 refused (2 auth ") != std::string::npos;
    })) << run.Output();
    const std::string metrics = HttpGet(MetricsPort(run.Error()), "/metrics");
    EXPECT_NE(metrics.find("bsk_channel_clients_refused_total{channel=\"guarded\",type=\"ws\","
                           "reason=\"auth\"} 2\n"),
        std::string::npos)
        << metrics;
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    ExpectNoSecret("bsk-run with a guarded ws channel", Said(run));
    ExpectNoSecret("the metrics of a guarded ws channel", metrics);

    Process good({BSK_RUN_PATH, "--check", "-c", config, "-D", variable}, dir);
    EXPECT_EQ(good.Wait(), 0) << Said(good);
    ExpectNoSecret("--check of a guarded ws channel", Said(good));
    const std::string bad = dir.File("bad.json");
    WriteFile(bad, R"({"channels": {"guarded": {"bind_address": "ws://127.0.0.1:0",
        "auth_tokens": [")" +
                       WS_REFUSED_TOKEN + R"(", 5]}}})");
    Process failing({BSK_RUN_PATH, "--check", "-c", bad}, dir);
    EXPECT_EQ(failing.Wait(), 1) << Said(failing);
    EXPECT_NE(failing.Output().find("guarded: invalid auth_tokens value: (hidden)"),
        std::string::npos)
        << failing.Output();
    ExpectNoSecret("--check of a refused auth_tokens", Said(failing));
}

// A collector's address refused for its scheme or its missing host is shown
// with the password of its user information hidden, by the check and by the
// plugin that would load it.
TEST(ConnectChannelSecrets, ARefusedServerShowsNoPassword)
{
    TempDir dir;
    const std::string user_info = "collector:" + COLLECTOR_PASSWORD + "@";
    const struct {
        const char *servers;  // the JSON value of "servers", USER@ for user_info
        const char *shown;
    } cases[] = {
        {R"(["udp://USER@logs:5140"])", "invalid servers value: \"udp://collector:***@logs:5140\""},
        {R"(["tcp://USER@"])", "invalid servers value: \"tcp://collector:***@\""},
        {R"("tcp://USER@logs:5140")", "invalid servers value: \"tcp://collector:***@logs:5140\""},
        {R"([["tcp://USER@logs:5140"]])",
            "invalid servers value: [\"tcp://collector:***@logs:5140\"]"},
    };
    for (const auto &c : cases) {
        std::string servers = c.servers;
        servers.replace(servers.find("USER@"), 5, user_info);
        SCOPED_TRACE(servers);
        const std::string config = dir.File("collector.json");
        WriteFile(config, R"({"channels": {"out": {"bind_address": "tcp://127.0.0.1:1",
            "connect": true, "servers": )" +
                              servers + "}}}");
        Process check({BSK_RUN_PATH, "--check", "-c", config}, dir);
        EXPECT_EQ(check.Wait(), 1) << Said(check);
        EXPECT_NE(check.Output().find(c.shown), std::string::npos) << Said(check);
        ExpectNoSecret("--check of a refused collector", Said(check));
        Process run({BSK_RUN_PATH, "--no-check", "-c", config}, dir);
        EXPECT_EQ(run.Wait(), 1) << Said(run);
        EXPECT_NE(run.Error().find(c.shown), std::string::npos) << Said(run);
        ExpectNoSecret("bsk-run with a refused collector", Said(run));
    }
}

}  // namespace
