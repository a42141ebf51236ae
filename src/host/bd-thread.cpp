#include <cerrno>
#include <cstring>
#include <system_error>

#include "brellind.h"

bdThread::bdThread(const std::string &tag) : tag(tag) {}

bdThread::~bdThread()
{
    // A thread still running here would call Entry on a half-destroyed
    // object; derived classes Join in their own destructors.
    Join();
}

void bdThread::Create()
{
    if (thread.joinable())
        throw bdException("%s: %s: %s", tag.c_str(), "thread create", strerror(EALREADY));
    try {
        thread = std::thread(ThreadRoutine, this);
    }
    catch (const std::system_error &e) {
        throw bdException("%s: %s: %s", tag.c_str(), "thread create", e.what());
    }
}

void bdThread::Join()
{
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

void bdThread::ThreadRoutine(bdThread *thread)
{
    // An exception must not leave the thread (that would end the process),
    // and must not go unnoticed either: log it and leave a mark that the
    // host's main loop checks.
    try {
        thread->Entry();
    }
    catch (const std::exception &e) {
        bd_printf("%s: Exception: %s\n", thread->tag.c_str(), e.what());
        thread->failed = true;
    }
    catch (...) {
        bd_printf("%s: Exception: %s\n", thread->tag.c_str(), "unknown exception");
        thread->failed = true;
    }
    thread->ended = true;
}
