// The plugin's thin layer over POSIX stream sockets.
//
// bskSocket holds the descriptor and does the system work. Two pairs of
// mixins add the role (client connects, server listens and accepts) and the
// addressing (local: a Unix-domain path; remote: a TCP node and service).
// The four concrete classes combine one of each, and their base order is
// load-bearing: bskSocket first (built first, destroyed last), the role
// second (so the role is set before Create runs), the address last (its
// constructor runs Create, which branches on the role).
//
// Every descriptor is close-on-exec and non-blocking. Errors are thrown as
// bdException; the peer's end of stream as bskSocketHangupException. Writing
// to a vanished peer is an error (EPIPE), never a SIGPIPE.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

enum bskSocketType {
    BSK_SOCKET_TYPE_NONE = 0,
    BSK_SOCKET_TYPE_CLIENT = 1,
    BSK_SOCKET_TYPE_SERVER = 2,
};

// The peer has closed its end. what() names the call that saw it ("read",
// "write" or "recv"). Deliberately not a bdException, so callers can tell a
// hang-up from an error.
class bskSocketHangupException : public std::runtime_error {
public:
    explicit bskSocketHangupException(const std::string &call) : std::runtime_error(call) {}
};

struct addrinfo;

// Who may connect to a listener's socket file: its permission bits (at most
// 0777) and its group. Each left unset is as the system makes it: the bits
// as the umask leaves them, the group the process's.
struct bskSocketFileAccess {
    std::optional<mode_t> mode;
    std::optional<gid_t> group;

    bool Given() const { return mode.has_value() || group.has_value(); }
};

class bskSocketClient;
class bskSocketServer;
class bskSocketLocal;
class bskSocketRemote;

class bskSocket {
public:
    // Every constructor leaves the object without a descriptor; the address
    // mixins create one, and Accept hands one over.
    bskSocket();
    explicit bskSocket(const std::string &node);
    bskSocket(const std::string &node, const std::string &service);
    // Closes the descriptor, if any. Never throws.
    virtual ~bskSocket();

    bskSocket(const bskSocket &) = delete;
    bskSocket &operator=(const bskSocket &) = delete;

    // Reads until `length` bytes have come or the descriptor would block;
    // returns the count. Throws bskSocketHangupException("read") at end of
    // stream (the bytes read before it are in `data` all the same), and
    // bdException on any other error. Pass a length of at least 1.
    ssize_t Read(uint8_t *data, ssize_t length);
    // Writes until `length` bytes are taken or the descriptor would block;
    // returns the count, which is short when the peer's buffer is full.
    // A vanished peer throws bdException (EPIPE or ECONNRESET).
    ssize_t Write(const uint8_t *data, ssize_t length);
    // Writes the `count` (1 to IOV_MAX) stretches of `vector` in order with
    // one system call; returns the count taken, short (0 included) when the
    // peer's buffer fills. Throws as Write does.
    ssize_t WriteVector(const struct iovec *vector, size_t count);
    // True clears O_NONBLOCK, false sets it. Throws bdException.
    void SetBlockingMode(bool blocking);

    int GetDescriptor() const { return sd; }
    int GetFamily() const { return family; }
    // The address bound or connected to; null for an accepted socket.
    const struct sockaddr *GetAddress() const { return sa; }
    socklen_t GetAddressSize() const { return sa_size; }
    const std::string &GetNode() const { return node; }
    const std::string &GetService() const { return service; }
    bskSocketType GetType() const { return type; }
    uint64_t GetBytesIn() const { return bytes_in; }
    uint64_t GetBytesOut() const { return bytes_out; }

protected:
    friend class bskSocketClient;
    friend class bskSocketServer;
    friend class bskSocketLocal;
    friend class bskSocketRemote;

    // Creates the descriptor and binds and listens, or connects, as the role
    // and family say. Run once, by the address mixins' constructors.
    void Create();

    int sd;               // -1 while the object holds no descriptor
    int family;           // AF_UNSPEC until a TCP socket is created
    struct sockaddr *sa;  // owned, calloc'd; freed by the destructor
    socklen_t sa_size;
    std::string node;     // path, host, or an accepted peer's numeric address
    std::string service;  // TCP port or service name
    bskSocketType type;
    uint64_t bytes_in;   // total returned by Read
    uint64_t bytes_out;  // total taken by Write

private:
    // Creates the descriptor and binds `address` and listens, or connects to
    // it, as the role says.
    void CreateLocal(const struct sockaddr *address, socklen_t size);
    void CreateRemote();
    // Tries one resolved address; true when `sd` is left bound or connected.
    bool CreateRemoteAddress(const struct addrinfo *address);
};

// True when a process accepts connections on the Unix-domain socket at
// `path`: such a file is in use, never stale. Opens nothing that outlives the
// call.
bool bskSocketLocalAnswers(const std::string &path);

// True when the resolver takes `service` for a port number over 65535: it
// keeps only the low 16 bits, so that such a port would reach another.
bool bskSocketPortOverRange(const std::string &service);

class bskSocketClient {
public:
    explicit bskSocketClient(bskSocket *base);
    virtual ~bskSocketClient() = default;

protected:
    bskSocket *base;  // the object this mixin is part of
};

class bskSocketServer {
public:
    explicit bskSocketServer(bskSocket *base);
    virtual ~bskSocketServer() = default;

    // Accepts one pending connection as a non-blocking, close-on-exec client
    // socket. The caller owns the result and deletes it through bskSocket.
    // Throws bdException on failure, including when nothing is pending.
    bskSocket *Accept();
    // As Accept, but returns null when no connection is pending, so that a
    // caller can take every pending connection without an error to sort out.
    bskSocket *TryAccept();

    bskSocket *GetSocket() const { return base; }

protected:
    bskSocket *base;  // the object this mixin is part of
};

class bskSocketLocal {
public:
    // Throws bdException for a path that does not fit the address, or, for
    // a listener, when something other than a stale socket is at the path.
    // A listener given `access` makes its file with those bits and that
    // group before the path names it (see BindPrivately); a client ignores
    // it.
    bskSocketLocal(bskSocket *base, const std::string &node,
        const bskSocketFileAccess &access = bskSocketFileAccess());
    // A listener removes its socket file, if the path still names the file
    // it bound.
    virtual ~bskSocketLocal();

    // Clears the listener's path: 0 when it is free for use (nothing there,
    // or a stale socket that was removed), -1 when something is there that
    // may not or could not be removed, after logging why.
    int IsValid();

protected:
    bskSocket *base;  // the object this mixin is part of
    // The socket file a listener bound, by device and inode, recorded right
    // after the bind (in the private folder, for one given access); the only
    // file its close removes. Unset for a client.
    bool owns_file;
    dev_t file_device;
    ino_t file_inode;

private:
    void RecordFile();
    // Binds in a private folder beside the path, gives the file the mode
    // and group of `access` there, records it, and renames it into place
    // without replacing anything: the path never names a file more open
    // than asked. Throws bdException, leaving no file or folder behind.
    void BindPrivately(const bskSocketFileAccess &access);
};

class bskSocketRemote {
public:
    bskSocketRemote(bskSocket *base, const std::string &node, const std::string &service);
    virtual ~bskSocketRemote() = default;

protected:
    bskSocket *base;  // the object this mixin is part of
};

class bskSocketClientLocal : public bskSocket, public bskSocketClient, protected bskSocketLocal {
public:
    explicit bskSocketClientLocal(const std::string &path);
};

class bskSocketServerLocal : public bskSocket, public bskSocketServer, protected bskSocketLocal {
public:
    explicit bskSocketServerLocal(const std::string &path,
        const bskSocketFileAccess &access = bskSocketFileAccess());
};

class bskSocketClientRemote : public bskSocket, public bskSocketClient, protected bskSocketRemote {
public:
    bskSocketClientRemote(const std::string &node, const std::string &service);
};

class bskSocketServerRemote : public bskSocket, public bskSocketServer, protected bskSocketRemote {
public:
    bskSocketServerRemote(const std::string &node, const std::string &service);
};
