/*
 * Runs a child program with its standard input on a pipe and its output and error in numbered
 * files. Running() is where the child is reaped: Wait() and the destructor go through it, and the
 * call that finds the child gone stores its status for later ones.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <regex>
#include <stdexcept>

namespace bsktest {

namespace {
std::atomic<unsigned> process_count{0};
}

Process::Process(const std::vector<std::string> &argv, const TempDir &dir)
{
    unsigned number = process_count++;
    output_path = dir.File("stdout." + std::to_string(number));
    error_path = dir.File("stderr." + std::to_string(number));

    int pipe_fds[2];
    // Close-on-exec keeps the write end out of the child; with a copy of its own it would never
    // see its input end. The dup2 copies below lose the flag and survive execv.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[0], STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // The test runner may block signals; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipe_fds[0]);
    close(out);
    close(err);
    input = pipe_fds[1];
    if (pid < 0) throw std::runtime_error("fork");
}

Process::~Process()
{
    if (Running()) {
        kill(pid, SIGKILL);
        Wait();
    }
    CloseInput();
}

void Process::Write(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(input, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write to child");
        done += static_cast<size_t>(n);
    }
}

void Process::CloseInput()
{
    if (input >= 0) close(input);
    input = -1;
}

void Process::Signal(int signal_number) { kill(pid, signal_number); }

bool Process::Running()
{
    // A child can be reaped only once, so a known status is never asked for again.
    if (status != -1) return false;
    int raw;
    pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done == 0) return true;
    // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
}

int Process::Wait(std::chrono::milliseconds deadline)
{
    WaitFor([this] { return ! Running(); }, deadline);
    return status;
}

bool Process::WaitForError(const std::string &text, std::chrono::milliseconds deadline) const
{
    return WaitFor([&] { return Error().find(text) != std::string::npos; }, deadline);
}

int ReportedPort(const std::string &log, const std::string &name)
{
    std::smatch match;
    // The closing newline is part of the match, so a port number still being written is not taken
    // half done.
    const std::regex line(name + ": listening on [a-z]+://[0-9.]+:([0-9]+)\n");
    return std::regex_search(log, match, line) ? std::stoi(match[1]) : 0;
}

}  // namespace bsktest
