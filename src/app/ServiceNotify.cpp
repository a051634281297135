#include "app/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace Corvan {

namespace {
// A STATUS is one line: a file name with a line break must not end it early.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}
} // namespace

void ServiceNotify::send(const std::string& message) {
    sd_notify(0, message.c_str());
}

void ServiceNotify::ready(const std::string& text) {
    lastStatus = oneLine(text);
    send("READY=1\nSTATUS=" + lastStatus);
}

void ServiceNotify::status(const std::string& text) {
    std::string line = oneLine(text);
    if (line == lastStatus)
        return;
    lastStatus = line;
    send("STATUS=" + line);
}

void ServiceNotify::stopping(const std::string& text) {
    lastStatus = oneLine(text);
    send("STOPPING=1\nSTATUS=" + lastStatus);
}

} // namespace Corvan
