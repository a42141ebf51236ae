/*
 * Tests a WebSocket server from two sides: with a real client, Python's websockets in a child
 * process, and with hand-built frames on a raw socket. For the Python client, commands go down one
 * pipe as lines and events come back up another as one JSON object per line, which Next takes in
 * order of arrival. The Expect helpers consume those events, so the order in which a test calls
 * them has to match the order in which the events are due. RawClient has to complete Upgrade
 * before frames mean anything to the server.
 */
#include "websocket-client.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn so that the
// child inherits the environment.
extern char **environ;

namespace bsktest {

namespace {

// One client; events on standard output, commands on standard input.
const char *const CLIENT_SCRIPT = R"PY(
import asyncio, json, ssl, sys
import websockets

def report(**event):
    print(json.dumps(event), flush=True)

async def commands(ws):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = (await reader.readline()).decode()
        if not line:
            return
        line = line.rstrip("\n")
        if line.startswith("send "):
            await ws.send(line[5:])
        elif line == "ping":
            await asyncio.wait_for(await ws.ping(), 20)
            report(event="pong")
        elif line == "close":
            await ws.close()

async def main():
    url, options = sys.argv[1], json.loads(sys.argv[2])
    context = None
    if url.startswith("wss:"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        if options.get("cert"):
            context.load_cert_chain(options["cert"], options["key"])
    try:
        ws = await websockets.connect(url, ssl=context, open_timeout=20, ping_interval=None,
            max_size=None, max_queue=None, origin=options.get("origin"),
            extra_headers=options.get("headers"),
            subprotocols=options.get("subprotocols"),
            compression="deflate" if options.get("deflate", True) else None)
        # Over TLS 1.3 a refused client certificate shows only once the
        # server speaks; a ping makes it speak.
        await asyncio.wait_for(await ws.ping(), 20)
    except Exception as error:
        report(event="refused", error=repr(error), status=getattr(error, "status_code", None))
        return
    report(event="open", server=ws.response_headers.get("Server"),
        extensions=[extension.name for extension in ws.extensions], subprotocol=ws.subprotocol)
    asyncio.get_running_loop().create_task(commands(ws))
    count = 0
    try:
        async for message in ws:
            count += 1
            text = isinstance(message, str)
            if options.get("quiet"):
                report(event="message", text=text, data=count)
            else:
                report(event="message", text=text, data=message if text else message.hex())
    except websockets.ConnectionClosed:
        pass
    report(event="close", code=ws.close_code, reason=ws.close_reason)

asyncio.run(main())
)PY";

// Starts a program with its standard input and output on two new pipes and gives the caller the
// other ends, which the caller then has to close. Standard error is inherited.
pid_t Spawn(const std::vector<std::string> &argv, int &to_child, int &from_child)
{
    int input[2], output[2];
    // Close-on-exec keeps these four descriptors out of the child, and out of other programs
    // started later, where a stray copy would hold a pipe open. The copies that dup2 makes as 0
    // and 1 do not carry the flag and survive.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);

    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    // The pointers refer to the strings in argv, which outlive the call. The array has to end with
    // a null pointer.
    for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The first argument is used as a path, without a search through PATH. The error number is
    // returned, not left in errno.
    int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends: while it held the write end of the output pipe
    // itself, reading would never reach end of file.
    close(input[0]);
    close(output[1]);
    if (failed != 0) {
        close(input[1]);
        close(output[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    to_child = input[1];
    from_child = output[0];
    return pid;
}

// Reads what `fd` offers before `until`; false at end of file or deadline.
bool ReadSome(int fd, std::string &into, std::chrono::steady_clock::time_point until)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Zero milliseconds left still allows one poll that does not wait, so data that is already
    // there is picked up.
    if (left.count() < 0) return false;
    struct pollfd entry = {fd, POLLIN, 0};
    int ready = poll(&entry, 1, static_cast<int>(left.count()));
    // A signal is neither data nor an end. True with nothing appended makes the caller come back,
    // and the time left is worked out afresh.
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buffer[65536];
    ssize_t got = read(fd, buffer, sizeof(buffer));
    // poll also reports a pipe whose writer has gone; read then returns 0, which is the end of
    // file.
    if (got <= 0) return false;
    into.append(buffer, static_cast<size_t>(got));
    return true;
}

// Collects the child so that it does not stay a zombie. It gets five seconds to end by itself;
// after SIGKILL the wait can block, since that signal cannot be ignored.
void Reap(pid_t pid)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        usleep(2000);
    }
}

}  // namespace

PythonWebSocketClient::PythonWebSocketClient(const std::string &url, const nlohmann::json &options)
{
    // The script looks up keys in the options, so null has to become an empty object.
    nlohmann::json settings = options.is_null() ? nlohmann::json::object() : options;
    pid = Spawn({BSK_PYTHON, "-c", CLIENT_SCRIPT, url, settings.dump()}, to_child, from_child);
}

PythonWebSocketClient::~PythonWebSocketClient()
{
    // Input is closed first and SIGTERM sent next, so a child stuck in a write ends as well. The
    // read end stays open until the child has been collected.
    close(to_child);
    kill(pid, SIGTERM);
    Reap(pid);
    close(from_child);
}

// One read may bring several lines or part of one, so the rest stays in pending for the next call.
// A complete line that is already there is returned whatever the deadline. Null means that the
// deadline passed or that the child closed its output.
nlohmann::json PythonWebSocketClient::Next(std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        size_t end = pending.find('\n');
        if (end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return nlohmann::json::parse(line);
        }
        if (! ReadSome(from_child, pending, until)) return nullptr;
    }
}

// Events of other kinds met on the way are thrown away and cannot be asked for later. The deadline
// covers the whole search, not each event.
nlohmann::json PythonWebSocketClient::NextOf(const std::string &event,
    std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // Once the time is up the wait is clamped to zero, so lines already buffered are still
        // looked through.
        nlohmann::json next = Next(std::max(left, std::chrono::milliseconds(0)));
        if (next.is_null() || next["event"] == event) return next;
    }
}

// The script reads line by line, so a text to send must not contain a newline: what follows it
// would be taken as another command.
void PythonWebSocketClient::Command(const std::string &line)
{
    std::string text = line + "\n";
    if (write(to_child, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot command the client");
}

// A failed ASSERT returns from this function but not from the test that called it; the test has to
// look at HasFatalFailure if it must stop.
void ExpectOpen(PythonWebSocketClient &client)
{
    nlohmann::json event = client.Next();
    ASSERT_FALSE(event.is_null());
    ASSERT_EQ(event["event"], "open") << event.dump();
}

// The message has to be the very next event. Not for a client made with "quiet", whose data is a
// running number and not the text.
void ExpectMessage(PythonWebSocketClient &client, const std::string &text)
{
    nlohmann::json event = client.Next();
    ASSERT_FALSE(event.is_null()) << "no message; expected " << text.substr(0, 40);
    ASSERT_EQ(event["event"], "message") << event.dump();
    EXPECT_TRUE(event["text"].get<bool>());
    EXPECT_EQ(event["data"].get<std::string>(), text);
}

void ExpectClose(PythonWebSocketClient &client, int code, const char *reason)
{
    nlohmann::json event = client.NextOf("close");
    ASSERT_FALSE(event.is_null()) << "the client was not closed";
    EXPECT_EQ(event["code"], code);
    // A null reason means that the test does not care which one was given.
    if (reason != nullptr) {
        EXPECT_EQ(event["reason"], reason);
    }
}

// The pong may arrive anywhere among the messages, while the messages themselves must come
// complete and in order. The loop goes on until both are in, and the last check catches a second
// pong that came in between.
void ExpectMessagesAndOnePong(PythonWebSocketClient &client, const std::vector<std::string> &texts)
{
    size_t received = 0;
    int pongs = 0;
    while (received < texts.size() || pongs == 0) {
        nlohmann::json event = client.Next();
        ASSERT_FALSE(event.is_null()) << received << " messages and " << pongs << " pongs came";
        if (event["event"] == "pong") {
            pongs++;
            continue;
        }
        ASSERT_EQ(event["event"], "message") << event.dump();
        ASSERT_TRUE(event["text"].get<bool>()) << received;
        ASSERT_EQ(event["data"].get<std::string>(), texts[received]) << received;
        received++;
    }
    EXPECT_EQ(pongs, 1);
}

void ExpectBurstWithOnePongEach(const std::vector<PythonWebSocketClient *> &clients,
    const std::vector<std::string> &texts, const std::function<void(const std::string &)> &publish)
{
    for (size_t i = 0; i < texts.size(); i++) {
        publish(texts[i]);
        // The ping goes out while the burst is under way: with 100 texts, after the one at index
        // 25. With fewer than four it follows the first. An empty list would send no ping, and the
        // wait for a pong would fail.
        if (i == texts.size() / 4)
            for (auto *client : clients) client->Command("ping");
    }
    for (auto *client : clients) {
        ExpectMessagesAndOnePong(*client, texts);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// The same index gives the same text, so a mismatch points at a lost or reordered message. The
// body has 17 to 916 characters from '!' to 'z', so there are no spaces or newlines. Index 0 has
// 17, index 1 has 148 and index 7 has 917 % 900 + 17 = 34, which puts messages on both sides of
// the 126-byte step in the frame header.
std::string BurstMessage(size_t index)
{
    std::string text = "#" + std::to_string(index) + ":";
    const size_t length = 17 + index * 131 % 900;
    for (size_t i = 0; i < length; i++)
        text += static_cast<char>('!' + (i * 7 + index * 13 + i / 89) % 90);
    return text;
}

std::vector<std::string> BurstMessages(size_t count)
{
    std::vector<std::string> texts;
    texts.reserve(count);
    for (size_t i = 0; i < count; i++) texts.push_back(BurstMessage(i));
    return texts;
}

RawClient::RawClient(int port, const std::string &source, int receive_buffer)
    : StreamClient(Endpoint{"127.0.0.1", port}, Options{source, receive_buffer})
{
    // Throwing here means that a constructed RawClient did connect.
    if (! Connected()) throw std::runtime_error("raw client: " + Error());
}

void RawClient::Write(const std::string &bytes)
{
    if (! Send(bytes)) throw std::runtime_error("raw client: short write");
}

bool RawClient::Upgrade()
{
    Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    // Only the status is judged, by the first 12 characters of the reply; its headers are not
    // examined.
    return ReadUntil("\r\n\r\n", head) && head.compare(0, 12, "HTTP/1.1 101") == 0;
}

// Sends the payload as one final frame, masked as the protocol demands of a client. The opcode has
// to fit in the low four bits. The length takes 7 bits, or a marker of 126 or 127 followed by 2 or
// 8 bytes, highest byte first: a payload of 300 bytes starts with FE 01 2C after the opcode byte.
void RawClient::WriteFrame(unsigned opcode, const std::string &payload)
{
    std::string frame(1, static_cast<char>(0x80 | opcode));
    const size_t size = payload.size();
    if (size < 126) {
        frame += static_cast<char>(0x80 | size);
    }
    else if (size < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xFF);
    }
    else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((size >> shift) & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, sizeof(mask));
    // The four mask bytes repeat over the payload, and the receiver undoes them with the same XOR.
    for (size_t i = 0; i < size; i++) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    Write(frame);
}

// Builds the bytes of an unmasked text frame, the form a server sends, to compare with what
// arrives. The length steps are those of WriteFrame without the mask bit, so 300 bytes give 81 7E
// 01 2C and then the text.
std::string TextFrame(const std::string &text)
{
    std::string frame(1, '\x81');
    const size_t size = text.size();
    if (size < 126) {
        frame += static_cast<char>(size);
    }
    else if (size < 65536) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xFF);
    }
    else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((size >> shift) & 0xFF);
    }
    return frame + text;
}

// False means that the stream ended or fell short inside the frame; fields filled in before that
// point keep their new values.
bool RawClient::ReadFrame(Frame &frame)
{
    const std::string head = Read(2);
    if (head.size() < 2) return false;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = head[0] & 0x0F;
    frame.masked = (head[1] & 0x80) != 0;
    uint64_t size = head[1] & 0x7F;
    if (size >= 126) {
        const std::string extended = Read(size == 126 ? 2 : 8);
        if (extended.size() != (size == 126 ? 2u : 8u)) return false;
        size = 0;
        // Without the cast a byte of 80 or more could be sign-extended where char is signed and
        // overwrite the higher bits. The bytes 01 2C give 1 * 256 + 44 = 300.
        for (char byte : extended) size = size << 8 | static_cast<unsigned char>(byte);
    }
    // The mask is read past and not applied, so a masked payload stays as it came over the wire.
    if (frame.masked && Read(4).size() != 4) return false;
    frame.payload = Read(size);
    return frame.payload.size() == size;
}

int CountThreads()
{
    // ThreadSanitizer starts a helper thread along with the first thread the
    // process creates: have that happen before anything is counted. A joined
    // thread leaves /proc a moment after the join returns.
    static const bool settled = [] {
        pid_t started = 0;
        // The thread records its own kernel id, which names its entry under /proc. The wait that
        // follows keeps this thread itself from being counted.
        std::thread([&started] { started = gettid(); }).join();
        const std::string entry = "/proc/self/task/" + std::to_string(started);
        return WaitFor([&] { return access(entry.c_str(), F_OK) != 0; });
    }();
    (void) settled;

    int count = 0;
    DIR *dir = opendir("/proc/self/task");
    // A process has at least one thread, so -1 cannot be taken for a count.
    if (dir == nullptr) return -1;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') count++;
    closedir(dir);
    return count;
}

}  // namespace bsktest
