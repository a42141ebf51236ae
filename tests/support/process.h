// A child process for driving command-line programs in tests: its standard
// input is a pipe we write to, its standard output and error go to files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "test-support.h"

namespace bsktest {

class Process {
public:
    // Starts `argv[0]` with `argv`; output and error go into `dir`.
    Process(const std::vector<std::string> &argv, const TempDir &dir);
    // Kills the child if it still runs.
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t Pid() const { return pid; }
    void Write(const std::string &bytes);
    void CloseInput();
    void Signal(int signal_number);
    bool Running();
    // Waits for the child to exit; its exit status, or -1 past the deadline,
    // or 128 + the signal that killed it.
    int Wait(std::chrono::milliseconds deadline = DEFAULT_DEADLINE);

    std::string Output() const { return ReadFile(output_path); }
    std::string Error() const { return ReadFile(error_path); }
    bool WaitForError(const std::string &text,
        std::chrono::milliseconds deadline = DEFAULT_DEADLINE) const;

private:
    pid_t pid = -1;
    int input = -1;
    int status = -1;
    std::string output_path;
    std::string error_path;
};

// The port in the first "NAME: listening on SCHEME://HOST:PORT" line of a
// driver's `log`; 0 when there is none.
int ReportedPort(const std::string &log, const std::string &name);

}  // namespace bsktest
