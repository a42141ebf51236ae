/*
 * Makes certificates by running one generated shell script, and drives a TLS client that is a
 * Python script in a child process. The child gets the port, the options as JSON and the path of a
 * relay socket on its command line. It reports the handshake as a line on standard output, which
 * Outcome parses, and then copies the decrypted bytes to the one connection it accepts on the
 * relay, which Stream opens. Standard input carries the signal from Go.
 */
#include "tls-support.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>

namespace bsktest {

namespace {

// One client. The outcome on standard output; the stream relayed to the one
// connection taken at a socket file; "go" on standard input, when waited for.
const char *const CLIENT_SCRIPT = R"PY(
import json, socket, ssl, sys

port, options, relay_path = int(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]

def report(**event):
    print(json.dumps(event), flush=True)

relay = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
relay.bind(relay_path)
relay.listen(1)

context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
versions = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
if options.get("version"):
    context.minimum_version = context.maximum_version = versions[options["version"]]
if options.get("cert"):
    context.load_cert_chain(options["cert"], options["key"])

raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
if options.get("receive_buffer"):
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, options["receive_buffer"])
raw.settimeout(30)
tls = None
try:
    raw.connect(("127.0.0.1", port))
    if options.get("wait"):
        sys.stdin.readline()
    tls = context.wrap_socket(raw)
    report(event="open", version=tls.version(), cipher=tls.cipher()[0])
except Exception as error:
    report(event="refused", error=repr(error))

if tls is not None and options.get("send"):
    tls.sendall(options["send"].encode())
if tls is not None and options.get("read", True) is False:
    sys.stdin.read()
    sys.exit(0)

peer, _ = relay.accept()
if tls is not None:
    tls.settimeout(None)
    try:
        while True:
            data = tls.recv(65536)
            if not data:
                break
            peer.sendall(data)
    except (OSError, ssl.SSLError) as error:
        print(repr(error), file=sys.stderr, flush=True)
peer.close()
)PY";

}  // namespace

void MakeCertificates(const std::string &dir, const std::string &prefix,
    const std::vector<std::string> &leaves, const std::vector<std::string> &expired)
{
    std::string base = dir + "/" + prefix;
    // With "set -e" the shell stops at the first openssl command that fails, so the one exit
    // status checked at the end speaks for the whole script. Paths and names are put between
    // single quotes and must not contain one themselves.
    std::string script = "set -e; cd '" + dir + "'\n" +
                         "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + prefix +
                         "test authority' -keyout '" + base + "ca.key' -out '" + base +
                         "ca.pem' 2>/dev/null\n";
    for (const auto &leaf : leaves) {
        std::string name = base + leaf;
        // A negative validity ends before it starts: the certificate is
        // expired from the moment it is made.
        const bool old = std::find(expired.begin(), expired.end(), leaf) != expired.end();
        // Two commands per leaf: the first makes a key and a signing request, the second has the
        // authority sign it. With the prefix "a-" and the leaf "server" they leave a-server.key,
        // a-server.csr and a-server.pem.
        for (const std::string &part : std::initializer_list<std::string>{
                 "openssl req -newkey rsa:2048 -nodes -subj '/CN=", leaf, "' -keyout '", name,
                 ".key' -out '", name, ".csr' 2>/dev/null\n", "openssl x509 -req -days ",
                 old ? "-1" : "2", " -in '", name, ".csr' -CA '", base, "ca.pem' -CAkey '", base,
                 "ca.key' -CAcreateserial -out '", name, ".pem' 2>/dev/null\n"})
            script += part;
    }
    if (system(script.c_str()) != 0)
        throw std::runtime_error("openssl could not make certificates");
}

// The order of the members matters: the folder must exist before the relay path is formed, and the
// path before the child starts. Destruction runs the other way, so the folder goes last. Null
// options, which is what the default argument gives, become an empty object because the script
// looks up keys in it.
PythonTlsClient::PythonTlsClient(int port, const nlohmann::json &options)
    : relay(dir.File("relay.sock")),
      child({BSK_PYTHON, "-c", CLIENT_SCRIPT, std::to_string(port),
                (options.is_null() ? nlohmann::json::object() : options).dump(), relay},
          dir)
{}

// The child waits in readline, so the newline is what releases it.
void PythonTlsClient::Go() { child.Write("go\n"); }

nlohmann::json PythonTlsClient::Outcome(std::chrono::milliseconds deadline)
{
    std::string output;
    if (! WaitFor(
            [&] {
                output = child.Output();
                // Output may arrive in pieces; until the newline is there the JSON object may be
                // cut short.
                return output.find('\n') != std::string::npos;
            },
            deadline))
        return nullptr;
    return nlohmann::json::parse(output.substr(0, output.find('\n')));
}

StreamClient &PythonTlsClient::Stream()
{
    // The child accepts a single connection on the relay, so the stream is kept and handed out
    // again while it is connected. After a refused handshake the child still accepts, then closes
    // at once, and the stream ends without data.
    if (! stream.Connected()) stream = StreamClient::WhenListening(Endpoint{relay});
    return stream;
}

}  // namespace bsktest
