#pragma once
// ServiceNotify: what the headless runner tells the service manager when it runs as the user
// unit corvandrive-headless.service (Type=notify): READY once the drive is mounted, a one-line
// STATUS whenever it changes ("online, 1 file queued"), STOPPING while it sends what is queued
// before it unmounts. Without $NOTIFY_SOCKET (started by hand) every call does nothing.
//
// Threads: the runner's main thread. Failure: a message that cannot be sent is ignored; the
// service manager then only sees the process.

#include <string>

namespace Corvan {

class ServiceNotify {
public:
    /// READY=1 with the first STATUS.
    void ready(const std::string& status);
    /// STATUS=..., sent only when it differs from the last one sent.
    void status(const std::string& status);
    /// STOPPING=1 with a STATUS saying what is still being sent.
    void stopping(const std::string& status);

private:
    void send(const std::string& message);
    std::string lastStatus;
};

} // namespace Corvan
