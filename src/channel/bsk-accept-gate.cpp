#include "bsk-accept-gate.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "brellind.h"
#include "bsk-log.h"

namespace {

// Asked after the failure rather than read from it: an exception keeps only
// the failing call's text, not its errno. A descriptor that came free in
// between only makes the owner report the failure as any other and retry.
bool CannotOpenDescriptor()
{
    int probe = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (probe >= 0) {
        close(probe);
        return false;
    }
    return errno == EMFILE || errno == ENFILE;
}

std::string DescriptorLimitText()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return "unknown";
    if (limit.rlim_cur == RLIM_INFINITY) return "unlimited";
    return std::to_string(limit.rlim_cur);
}

// Without the listener in the set, the set stays quiet while connections
// wait; the owner still asks the listener itself when it may accept. A
// failure leaves the set as it was, which costs wake-ups, not connections.
void Watch(int poll_fd, int listener, bool watched)
{
    struct epoll_event event = {};
    event.events = watched ? static_cast<uint32_t>(EPOLLIN) : 0U;
    event.data.fd = listener;
    (void) epoll_ctl(poll_fd, EPOLL_CTL_MOD, listener, &event);
}

}  // namespace

bool bskAcceptGate::Exhausted(const std::string &who, size_t clients, int poll_fd, int listener)
{
    if (! CannotOpenDescriptor()) return false;
    if (paused) {
        bsk_dprintf("%s: still out of descriptors at %zu clients\n", who.c_str(), clients);
    }
    else {
        bsk_printf("%s: out of descriptors at %zu clients (limit %s): new connections wait until "
                   "some close\n",
            who.c_str(), clients, DescriptorLimitText().c_str());
        Watch(poll_fd, listener, false);
        paused = true;
    }
    clients_at_try = clients;
    tried = std::chrono::steady_clock::now();
    return true;
}

bool bskAcceptGate::MayAccept(size_t clients, std::chrono::steady_clock::time_point now) const
{
    return ! paused || clients < clients_at_try ||
           now - tried >= std::chrono::milliseconds(RETRY_MS);
}

void bskAcceptGate::Drained(const std::string &who, size_t clients, int poll_fd, int listener)
{
    if (! paused) return;
    bsk_printf("%s: accepting new connections again at %zu clients\n", who.c_str(), clients);
    Watch(poll_fd, listener, true);
    paused = false;
}
