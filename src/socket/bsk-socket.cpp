#include "bsk-socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "brellind.h"
#include "bsk-fixed-texts.h"
#include "bsk-log.h"

namespace {

// Signature texts: the "who" of every error and log line.
const char *const SIG_CREATE = "void bskSocket::Create()";
const char *const SIG_ACCEPT = "bskSocket *bskSocketServer::Accept()";
const char *const SIG_LOCAL = "bskSocketLocal::bskSocketLocal(bskSocket *, const std::string &)";
const char *const SIG_READ = "ssize_t bskSocket::Read(uint8_t *, ssize_t)";
const char *const SIG_WRITE = "ssize_t bskSocket::Write(const uint8_t *, ssize_t)";
const char *const SIG_WRITE_VECTOR = "ssize_t bskSocket::WriteVector(const struct iovec *, size_t)";
const char *const SIG_SET_BLOCKING = "void bskSocket::SetBlockingMode(bool)";

// The plugin's loop looks at a listener about every 10 ms. A TCP connection
// that finds the accept queue full has its SYN dropped and retried by the
// client a whole second later, so a TCP listener asks for room for a burst
// of thousands; the kernel caps it at net.core.somaxconn (4096 by default
// since Linux 5.4, 128 before). A full Unix-domain queue costs no timer: a
// non-blocking client is told EAGAIN at once and a blocking one is woken by
// the next accept, so that listener keeps the small queue that pushes back.
constexpr int TCP_LISTEN_BACKLOG = 4096;
constexpr int LOCAL_LISTEN_BACKLOG = 128;
// The plugin lives inside someone else's daemon: no descriptor of ours may
// leak into its children, and none may ever block its thread.
constexpr int SOCKET_FLAGS = SOCK_NONBLOCK | SOCK_CLOEXEC;

[[noreturn]] void ThrowSystemError(const char *who, const char *operation, int error)
{
    throw bdException("%s: %s: %s", who, operation, strerror(error));
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

struct AddressListFree {
    void operator()(struct addrinfo *list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<struct addrinfo, AddressListFree>;

// Moves `length` bytes through `call` (read or send) until done, the socket
// would block, or it fails; Read and Write differ only in the call and names.
template <class Byte, class Call>
ssize_t Transfer(Byte *data, ssize_t length, uint64_t &counter, const char *who,
    const char *operation, Call call)
{
    ssize_t total = 0;
    do {
        ssize_t bytes = call(data, static_cast<size_t>(length));
        if (bytes < 0) {
            if (WouldBlock(errno)) return total;
            ThrowSystemError(who, operation, errno);
        }
        if (bytes == 0) throw bskSocketHangupException(operation);
        total += bytes;
        counter += static_cast<uint64_t>(bytes);
        data += bytes;
        length -= bytes;
    } while (length > 0);
    return total;
}

struct sockaddr *AllocateAddress(size_t size)
{
    void *area = calloc(1, size);
    if (area == nullptr) throw std::bad_alloc();
    return static_cast<struct sockaddr *>(area);
}

// A Unix-domain path must fit the address whole: a cut path would bind or
// connect somewhere other than configured, and an empty one would land in
// Linux's abstract namespace. A path that fills the field exactly has no
// terminating zero and relies on the address length, which the kernel
// honours.
void CheckLocalPath(const std::string &path)
{
    constexpr size_t capacity = sizeof(sockaddr_un::sun_path);
    if (path.empty()) throw bdException("%s: empty path", SIG_LOCAL);
    if (path.find('\0') != std::string::npos)
        throw bdException("%s: path contains a zero byte: %s", SIG_LOCAL, path.c_str());
    if (path.size() > capacity) {
        throw bdException("%s: path too long: %s: %zu bytes, at most %zu fit", SIG_LOCAL,
            path.c_str(), path.size(), capacity);
    }
}

int StaleFileError(const char *path, const char *reason)
{
    bsk_printf(BSK_FMT_STALE_SOCKET_FILE, path, reason);
    return -1;
}

// The error of one non-blocking connect to the socket at `path`; 0 when it
// was taken at once. A file of a crashed run refuses the connection; a
// listener's backlog that is full still means a live process (EAGAIN for
// Unix-domain sockets).
int ConnectError(const std::string &path)
{
    struct sockaddr_un address {};
    if (path.empty() || path.size() > sizeof(address.sun_path)) return EINVAL;
    address.sun_family = AF_LOCAL;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_LOCAL, SOCK_STREAM | SOCKET_FLAGS, 0);
    if (fd < 0) return errno;
    const int error =
        connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == 0 ? 0
                                                                                         : errno;
    close(fd);
    return error;
}

bool Served(int error) { return error == 0 || error == EAGAIN || error == EINPROGRESS; }

bool SameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file a path names when it is opened, held by an O_PATH descriptor
// whatever is put at the path afterwards; a symbolic link is held as itself.
class HeldFile {
public:
    explicit HeldFile(const char *path)
        : path(path), fd(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC)), error(fd < 0 ? errno : 0)
    {}
    ~HeldFile()
    {
        if (fd >= 0) close(fd);
    }
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;

    // True when a process serves the held socket. The connect goes through
    // /proc/self/fd, which reaches the held file itself; only where /proc is
    // missing does it go through the path.
    bool Answers() const
    {
        const int error = ConnectError("/proc/self/fd/" + std::to_string(fd));
        return Served(error == ENOENT ? ConnectError(path) : error);
    }

    const std::string path;
    const int fd;     // -1 when nothing could be opened
    const int error;  // open's error, 0 when fd is valid
};

// A folder beside a socket's path that only this process's user may enter,
// for a listener to bind in, give its file a mode and a group, and rename it
// into place whole. The folder is held by a descriptor from the moment it is
// made, and every step inside it goes through that descriptor: whoever may
// write to the parent may move the folder away, but never put a file of
// theirs (a link to follow, say) where a step would find it. Removed, with
// the socket if it is still inside, on destruction.
class PrivateFolder {
public:
    explicit PrivateFolder(const std::string &target);
    ~PrivateFolder() { Remove(); }
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;

    // The address to bind the socket at, inside the folder.
    const struct sockaddr_un &SocketAddress() const { return address; }
    // Gives the bound socket the group, then the mode, of `access`.
    void Apply(const bskSocketFileAccess &access) const;
    // The bound socket as it is now.
    struct stat Stat() const;
    // Gives the socket the name `target`, which must name nothing.
    void MoveTo(const std::string &target) const;

private:
    void ChooseAddress(const std::string &target);
    void Remove();

    std::string path;
    int fd;  // owned; the folder made at `path`
    struct stat made;
    // The socket's name in the folder, and its address.
    std::string name;
    struct sockaddr_un address;
};

PrivateFolder::PrivateFolder(const std::string &target) : fd(-1), made{}, address{}
{
    const size_t slash = target.rfind('/');
    path = (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + ".bsk-XXXXXX";
    if (mkdtemp(&path[0]) == nullptr) ThrowSystemError(SIG_CREATE, "mkdtemp", errno);
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    // Another user cannot make a folder that is this one's; 0700 whatever
    // the umask took from it, so that the owner may bind inside.
    if (error == 0 && (fstat(fd, &made) < 0 || fchmod(fd, S_IRWXU) < 0)) error = errno;
    if (error == 0 && (! S_ISDIR(made.st_mode) || made.st_uid != geteuid())) error = EEXIST;
    if (error != 0) {
        Remove();
        ThrowSystemError(SIG_CREATE, "mkdtemp", error);
    }
    try {
        ChooseAddress(target);
    }
    catch (...) {
        Remove();
        throw;
    }
}

// Through the held descriptor where /proc reaches it (short, and the folder
// itself wherever it is moved), else through the folder's path. The name is
// the target's own, so that tools listing sockets by their bound address
// show it; "s" where that would not fit.
void PrivateFolder::ChooseAddress(const std::string &target)
{
    const std::string held = "/proc/self/fd/" + std::to_string(fd);
    struct stat seen {};
    const bool reached = stat(held.c_str(), &seen) == 0 && SameFile(seen, made);
    const std::string folder = (reached ? held : path) + "/";
    name = target.substr(target.rfind('/') + 1);
    if (name.empty() || folder.size() + name.size() > sizeof(address.sun_path)) name = "s";
    const std::string socket = folder + name;
    CheckLocalPath(socket);
    address.sun_family = AF_LOCAL;
    std::memcpy(address.sun_path, socket.data(), socket.size());
}

void PrivateFolder::Remove()
{
    if (fd < 0) {
        rmdir(path.c_str());
        return;
    }
    unlinkat(fd, name.c_str(), 0);
    struct stat now {};
    if (lstat(path.c_str(), &now) == 0 && SameFile(now, made)) rmdir(path.c_str());
    close(fd);
    fd = -1;
}

// The folder is this user's alone, so its entry is the socket just bound.
void PrivateFolder::Apply(const bskSocketFileAccess &access) const
{
    if (access.group &&
        fchownat(fd, name.c_str(), static_cast<uid_t>(-1), *access.group, AT_SYMLINK_NOFOLLOW) < 0)
        ThrowSystemError(SIG_CREATE, "chown", errno);
    if (access.mode && fchmodat(fd, name.c_str(), *access.mode, 0) < 0)
        ThrowSystemError(SIG_CREATE, "chmod", errno);
}

struct stat PrivateFolder::Stat() const
{
    struct stat info {};
    if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) < 0)
        ThrowSystemError(SIG_CREATE, "stat", errno);
    return info;
}

// Never replaces: a file at the path is refused as bind refuses it. A file
// system without the no-replace rename gets a hard link, just as atomic and
// as unwilling to replace; Remove drops the private name.
void PrivateFolder::MoveTo(const std::string &target) const
{
    int rc = renameat2(fd, name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc < 0 && (errno == EINVAL || errno == ENOSYS))
        rc = linkat(fd, name.c_str(), AT_FDCWD, target.c_str(), 0);
    if (rc == 0) return;
    ThrowSystemError(SIG_CREATE, "bind", errno == EEXIST ? EADDRINUSE : errno);
}

}  // namespace

bool bskSocketLocalAnswers(const std::string &path) { return Served(ConnectError(path)); }

bool bskSocketPortOverRange(const std::string &service)
{
    // The resolver's own reading of a numeric service: base 10, the whole text.
    if (service.empty()) return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(service.c_str(), &end, 10);
    return *end == '\0' && (number > 65535 || errno == ERANGE);
}

bskSocket::bskSocket()
    : sd(-1), family(AF_UNSPEC), sa(nullptr), sa_size(0), type(BSK_SOCKET_TYPE_NONE), bytes_in(0),
      bytes_out(0)
{}

bskSocket::bskSocket(const std::string &node) : bskSocket() { this->node = node; }

bskSocket::bskSocket(const std::string &node, const std::string &service) : bskSocket()
{
    this->node = node;
    this->service = service;
}

bskSocket::~bskSocket()
{
    if (sd != -1) close(sd);
    free(sa);
}

void bskSocket::Create()
{
    if (family == AF_LOCAL)
        CreateLocal(sa, sa_size);
    else if (family == AF_UNSPEC)
        CreateRemote();
}

void bskSocket::CreateLocal(const struct sockaddr *address, socklen_t size)
{
    sd = socket(AF_LOCAL, SOCK_STREAM | SOCKET_FLAGS, 0);
    if (sd < 0) ThrowSystemError(SIG_CREATE, "socket", errno);

    if (type == BSK_SOCKET_TYPE_SERVER) {
        if (bind(sd, address, size) < 0) ThrowSystemError(SIG_CREATE, "bind", errno);
        if (listen(sd, LOCAL_LISTEN_BACKLOG) < 0) ThrowSystemError(SIG_CREATE, "listen", errno);
        return;
    }

    // One non-blocking attempt: a connection still in progress is a failure.
    if (connect(sd, address, size) < 0) ThrowSystemError(SIG_CREATE, "connect", errno);
    bsk_printf("%s: connected\n", SIG_CREATE);
}

void bskSocket::CreateRemote()
{
    struct addrinfo hints {};
    hints.ai_flags = AI_V4MAPPED | (type == BSK_SOCKET_TYPE_SERVER ? AI_PASSIVE : 0);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;

    if (bskSocketPortOverRange(service))
        throw bdException("%s: port %s is over 65535", SIG_CREATE, service.c_str());
    // An empty node is the wildcard address for a listener.
    struct addrinfo *result = nullptr;
    int rc = getaddrinfo(node.empty() ? nullptr : node.c_str(), service.c_str(), &hints, &result);
    if (rc != 0) throw bdException("%s: %s: %s", SIG_CREATE, "getaddrinfo", gai_strerror(rc));
    AddressList addresses(result);

    const struct addrinfo *used = addresses.get();
    while (used != nullptr && ! CreateRemoteAddress(used)) used = used->ai_next;
    if (used == nullptr)
        throw bdException("%s: %s: %s", SIG_CREATE, "getaddrinfo", "no addresses found");

    sa = AllocateAddress(sizeof(struct sockaddr_storage));
    memcpy(sa, used->ai_addr, used->ai_addrlen);
    sa_size = used->ai_addrlen;
    family = used->ai_family;

    if (type == BSK_SOCKET_TYPE_SERVER && listen(sd, TCP_LISTEN_BACKLOG) < 0)
        ThrowSystemError(SIG_CREATE, "listen", errno);
}

// A listener takes the first address it gets a descriptor for, and a bind
// failure there is final; a client moves on to the next address whenever
// its one non-blocking connect does not complete at once.
bool bskSocket::CreateRemoteAddress(const struct addrinfo *address)
{
    sd = socket(address->ai_family, address->ai_socktype | SOCKET_FLAGS, address->ai_protocol);
    if (sd < 0) {
        bsk_printf(BSK_FMT_SOCKET_FAILED, SIG_CREATE, strerror(errno));
        return false;
    }

    if (type == BSK_SOCKET_TYPE_SERVER) {
        int on = 1;
        if (setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
            ThrowSystemError(SIG_CREATE, "setsockopt(SO_REUSEADDR)", errno);
        if (bind(sd, address->ai_addr, address->ai_addrlen) < 0)
            ThrowSystemError(SIG_CREATE, "bind", errno);
        return true;
    }

    if (connect(sd, address->ai_addr, address->ai_addrlen) == 0) {
        bsk_printf("%s: connected\n", SIG_CREATE);
        return true;
    }

    const char *error = strerror(errno);
    if (address->ai_family == AF_INET)
        bsk_printf("%s: connect v4: %s\n", SIG_CREATE, error);
    else if (address->ai_family == AF_INET6)
        bsk_printf("%s: connect v6: %s\n", SIG_CREATE, error);
    else
        bsk_printf("%s: connect: %s\n", SIG_CREATE, error);
    close(sd);
    sd = -1;
    return false;
}

ssize_t bskSocket::Read(uint8_t *data, ssize_t length)
{
    return Transfer(data, length, bytes_in, SIG_READ, "read",
        [this](uint8_t *bytes, size_t size) { return read(sd, bytes, size); });
}

// send with MSG_NOSIGNAL rather than write: a peer that has gone must give
// EPIPE here, and the host's signal handling is not ours to change.
ssize_t bskSocket::Write(const uint8_t *data, ssize_t length)
{
    return Transfer(data, length, bytes_out, SIG_WRITE, "write",
        [this](const uint8_t *bytes, size_t size) { return send(sd, bytes, size, MSG_NOSIGNAL); });
}

ssize_t bskSocket::WriteVector(const struct iovec *vector, size_t count)
{
    struct msghdr message = {};
    message.msg_iov = const_cast<struct iovec *>(vector);
    message.msg_iovlen = count;
    ssize_t written;
    do {
        written = sendmsg(sd, &message, MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        if (WouldBlock(errno)) return 0;
        ThrowSystemError(SIG_WRITE_VECTOR, "sendmsg", errno);
    }
    bytes_out += static_cast<uint64_t>(written);
    return written;
}

void bskSocket::SetBlockingMode(bool blocking)
{
    int flags = fcntl(sd, F_GETFL);
    if (blocking) {
        if (fcntl(sd, F_SETFL, flags & ~O_NONBLOCK) < 0)
            ThrowSystemError(SIG_SET_BLOCKING, "fcntl(F_SETFL, ~O_NONBLOCK)", errno);
    }
    else if (fcntl(sd, F_SETFL, flags | O_NONBLOCK) < 0)
        ThrowSystemError(SIG_SET_BLOCKING, "fcntl(F_SETFL, O_NONBLOCK)", errno);
}

bskSocketClient::bskSocketClient(bskSocket *base) : base(base)
{
    base->type = BSK_SOCKET_TYPE_CLIENT;
}

bskSocketServer::bskSocketServer(bskSocket *base) : base(base)
{
    base->type = BSK_SOCKET_TYPE_SERVER;
}

bskSocket *bskSocketServer::Accept()
{
    bskSocket *peer = TryAccept();
    if (peer == nullptr) ThrowSystemError(SIG_ACCEPT, "accept", EAGAIN);
    return peer;
}

bskSocket *bskSocketServer::TryAccept()
{
    // Large enough for either family; the length tells accept which one.
    struct sockaddr_storage area {};
    bool local = base->family == AF_LOCAL;
    socklen_t length = local ? sizeof(struct sockaddr_un) : sizeof(struct sockaddr_storage);
    auto *address = reinterpret_cast<struct sockaddr *>(&area);

    // The peer owns the descriptor from the start, so that a failure below
    // closes it. Flags set here: a listener's are not inherited on Linux.
    std::unique_ptr<bskSocket> peer(new bskSocket(base->node));
    peer->sd = accept4(base->sd, address, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (peer->sd < 0) {
        if (WouldBlock(errno)) return nullptr;
        ThrowSystemError(SIG_ACCEPT, "accept", errno);
    }

    if (! local) {
        char host[NI_MAXHOST], port[NI_MAXSERV];
        int rc = getnameinfo(address, length, host, sizeof(host), port, sizeof(port),
            NI_NUMERICHOST | NI_NUMERICSERV);
        if (rc != 0) throw bdException("%s: %s: %s", SIG_ACCEPT, "getnameinfo", gai_strerror(rc));
        peer->node = host;
        peer->service = port;
    }
    peer->family = base->family;
    peer->type = BSK_SOCKET_TYPE_CLIENT;

    if (local)
        bsk_dprintf("%s: peer: %s\n", SIG_ACCEPT, peer->node.c_str());
    else
        bsk_dprintf("%s: peer: %s:%s\n", SIG_ACCEPT, peer->node.c_str(), peer->service.c_str());
    return peer.release();
}

bskSocketLocal::bskSocketLocal(bskSocket *base, const std::string &node,
    const bskSocketFileAccess &access)
    : base(base), owns_file(false), file_device(0), file_inode(0)
{
    CheckLocalPath(node);

    base->sa = AllocateAddress(sizeof(struct sockaddr_un));
    base->sa_size = sizeof(struct sockaddr_un);
    base->family = AF_LOCAL;
    base->node = node;
    auto *address = reinterpret_cast<struct sockaddr_un *>(base->sa);
    address->sun_family = AF_LOCAL;
    memcpy(address->sun_path, node.data(), node.size());

    if (base->type == BSK_SOCKET_TYPE_SERVER && IsValid() != 0)
        throw bdException("%s: invalid node: %s\n", SIG_LOCAL, node.c_str());

    if (base->type == BSK_SOCKET_TYPE_SERVER && access.Given()) {
        BindPrivately(access);
        return;
    }
    base->Create();
    if (base->type == BSK_SOCKET_TYPE_SERVER) RecordFile();
}

// The file is recorded in the private folder, where no one else can put
// another in its place; the rename keeps its device and inode.
void bskSocketLocal::BindPrivately(const bskSocketFileAccess &access)
{
    const PrivateFolder folder(base->node);
    const struct sockaddr_un &address = folder.SocketAddress();
    base->CreateLocal(reinterpret_cast<const struct sockaddr *>(&address), sizeof(address));
    folder.Apply(access);
    const struct stat bound = folder.Stat();
    folder.MoveTo(base->node);
    owns_file = true;
    file_device = bound.st_dev;
    file_inode = bound.st_ino;
}

// Once the file this listener bound is deleted, its path may hold another
// instance's socket, which must outlive this one: only the file recorded at
// the bind is removed. A bound socket keeps its inode alive even unlinked,
// so no other file can have that device and inode while this one listens.
bskSocketLocal::~bskSocketLocal()
{
    if (! owns_file) return;
    struct stat info {};
    if (lstat(base->node.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_dev == file_device && info.st_ino == file_inode)
        unlink(base->node.c_str());
}

void bskSocketLocal::RecordFile()
{
    struct stat info {};
    if (lstat(base->node.c_str(), &info) != 0 || ! S_ISSOCK(info.st_mode)) return;
    owns_file = true;
    file_device = info.st_dev;
    file_inode = info.st_ino;
}

// Only a socket is removed: a mistyped path must never cost a user a file.
// Whoever may write to the folder may swap the path between the looks below,
// so the file is held from the first look on (a symbolic link is held as
// itself, never followed), asked through that hold whether a process serves
// it, and removed only while the path still names it.
int bskSocketLocal::IsValid()
{
    const char *path = base->node.c_str();
    const HeldFile file(path);
    if (file.fd < 0) return file.error == ENOENT ? 0 : StaleFileError(path, strerror(file.error));
    struct stat held {};
    if (fstat(file.fd, &held) < 0) return StaleFileError(path, strerror(errno));
    if (! S_ISSOCK(held.st_mode)) return StaleFileError(path, "not a socket; left in place");
    if (file.Answers())
        return StaleFileError(path, "a live process serves this socket; left in place");

    struct stat now {};
    if (lstat(path, &now) < 0) return errno == ENOENT ? 0 : StaleFileError(path, strerror(errno));
    if (! SameFile(now, held))
        return StaleFileError(path, "replaced while it was checked; left in place");
    if (unlink(path) < 0 && errno != ENOENT) return StaleFileError(path, strerror(errno));
    return 0;
}

bskSocketRemote::bskSocketRemote(bskSocket *base, const std::string &node,
    const std::string &service)
    : base(base)
{
    base->node = node;
    base->service = service;
    base->Create();
}

bskSocketClientLocal::bskSocketClientLocal(const std::string &path)
    : bskSocketClient(this), bskSocketLocal(this, path)
{}

bskSocketServerLocal::bskSocketServerLocal(const std::string &path,
    const bskSocketFileAccess &access)
    : bskSocketServer(this), bskSocketLocal(this, path, access)
{}

bskSocketClientRemote::bskSocketClientRemote(const std::string &node, const std::string &service)
    : bskSocketClient(this), bskSocketRemote(this, node, service)
{}

bskSocketServerRemote::bskSocketServerRemote(const std::string &node, const std::string &service)
    : bskSocketServer(this), bskSocketRemote(this, node, service)
{}
