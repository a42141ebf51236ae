// Holds a listener's new connections in its backlog while the process has no
// descriptor to give them.
//
// An accept that finds no descriptor fails at once and leaves the connection
// waiting, so the listener stays readable: retried at every poll, a full
// process would log one line per attempt, and a level-triggered listener in
// an epoll set would keep every wait on that set from sleeping. The gate
// makes one episode of it instead: one always-shown line when it starts (with
// the clients held and the descriptor limit), the listener out of the epoll
// set meanwhile, another try only when a client has left or RETRY_MS have
// passed, and one line when a try finds the backlog empty again. Waiting
// connections are neither accepted nor closed meanwhile.
//
// The owner passes its name, its client count and the descriptors at each
// call, so the gate holds no descriptor and can be reset by assignment from
// a fresh one. Used from one thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

class bskAcceptGate {
public:
    // How long a paused listener waits before it is tried again when no
    // client has left meanwhile.
    static constexpr int RETRY_MS = 200;

    // After an accept, or the registration of an accepted client, failed:
    // true when the process can open no descriptor now (EMFILE or ENFILE).
    // Then, unless an episode is under way, starts one: logs its line for
    // `who` holding `clients`, and takes `listener` out of the epoll instance
    // `poll_fd` (both stay the caller's). False for any other failure, which
    // is the caller's to report.
    bool Exhausted(const std::string &who, size_t clients, int poll_fd, int listener);
    // Whether the owner may accept now: always outside an episode; during
    // one, when it holds fewer clients than at the last try, or RETRY_MS have
    // passed since. Never throws.
    bool MayAccept(size_t clients, std::chrono::steady_clock::time_point now) const;
    // An accept found no connection waiting: ends an episode under way, with
    // its line, and puts `listener` back into `poll_fd`. Otherwise nothing.
    void Drained(const std::string &who, size_t clients, int poll_fd, int listener);

    bool IsPaused() const { return paused; }

private:
    bool paused = false;
    // As of the last failed try: the clients held, and when.
    size_t clients_at_try = 0;
    std::chrono::steady_clock::time_point tried;
};
