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
// bdException; the peer's end of stream as bskSocketHangupException.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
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

class bskSocketClient;
class bskSocketServer;
class bskSocketLocal;
class bskSocketRemote;

class bskSocket {
public:
    bskSocket();
    explicit bskSocket(const std::string &node);
    bskSocket(const std::string &node, const std::string &service);
    virtual ~bskSocket();

    bskSocket(const bskSocket &) = delete;
    bskSocket &operator=(const bskSocket &) = delete;

    // Reads until `length` bytes have come or the descriptor would block;
    // returns the count. Throws bskSocketHangupException at end of stream.
    ssize_t Read(uint8_t *data, ssize_t length);
    // Writes until `length` bytes are taken or the descriptor would block;
    // returns the count. A vanished peer is an error, never a signal.
    ssize_t Write(const uint8_t *data, ssize_t length);
    void SetBlockingMode(bool blocking);

    int GetDescriptor() const { return sd; }
    int GetFamily() const { return family; }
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

    int sd;
    int family;
    struct sockaddr *sa;  // owned, malloc'd; freed by the destructor
    socklen_t sa_size;
    std::string node;
    std::string service;
    bskSocketType type;
    uint64_t bytes_in;
    uint64_t bytes_out;

private:
    void CreateLocal();
    void CreateRemote();
};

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

    // Accepts one pending connection. The caller owns the result and deletes
    // it through bskSocket. Throws on failure, including when nothing is
    // pending.
    bskSocket *Accept();

    bskSocket *GetSocket() const { return base; }

protected:
    bskSocket *base;  // the object this mixin is part of
};

class bskSocketLocal {
public:
    bskSocketLocal(bskSocket *base, const std::string &node);
    virtual ~bskSocketLocal();

    // Clears the listener's path: 0 when it is free for use, -1 when
    // something is there that may not or cannot be removed.
    int IsValid();

protected:
    bskSocket *base;  // the object this mixin is part of
    bool valid;       // set once the path passed IsValid; the file is ours to remove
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
    explicit bskSocketServerLocal(const std::string &path);
};

class bskSocketClientRemote : public bskSocket, public bskSocketClient, protected bskSocketRemote {
public:
    bskSocketClientRemote(const std::string &node, const std::string &service);
};

class bskSocketServerRemote : public bskSocket, public bskSocketServer, protected bskSocketRemote {
public:
    bskSocketServerRemote(const std::string &node, const std::string &service);
};
