/*
 * Turns each prompt into one prefixed text line and passes it to say(), which writes the stream
 * first and the logger second. No call waits for a person, so messageBox picks its answer from the
 * button set alone.
 */
#include "app/LogPrompts.h"

#include "config/Logging.h"

#include <Poco/Logger.h>

namespace Corvan {

// Only a reference is kept, so the stream must outlive this object.
LogPrompts::LogPrompts(std::ostream& out) : out(out) {}

void LogPrompts::say(bool error, const std::string& line) {
    try {
        // One insertion per line so that lines of concurrent writers do not interleave.
        out << (line + "\n") << std::flush;
        // Fetched after the stream write, so a logger that throws cannot cost the line already
        // written.
        Poco::Logger& log = cbfsLog();
        if (error)
            log.error(line);
        else
            log.information(line);
    } catch (...) {
        // A prompt that cannot be written is dropped; the runner goes on.
    }
}

PromptAnswer LogPrompts::messageBox(const std::string& title, const std::string& text, PromptButtons buttons,
                                    PromptIcon icon) {
    // say() knows two levels, so a Warning box is logged as an error.
    bool error = icon == PromptIcon::Error || icon == PromptIcon::Warning;
    std::string line = "Corvan::Headless [" + title + "] " + text;
    if (buttons == PromptButtons::YesNo)
        line += " (answered No: no one to ask)";
    say(error, line);
    // Any button set other than Ok falls through to No.
    return buttons == PromptButtons::Ok ? PromptAnswer::Ok : PromptAnswer::No;
}

void LogPrompts::beginBusy(const std::string& text) {
    say(false, "Corvan::Headless " + text);
}

void LogPrompts::endBusy() {}

void LogPrompts::balloon(const std::string& title, const std::string& text, PromptIcon, int) {
    // An empty title drops the brackets: "" and "Done" give "Corvan::Headless Done".
    say(false, "Corvan::Headless " + (title.empty() ? text : "[" + title + "] " + text));
}

void LogPrompts::errorLog(const std::string& text) {
    say(true, "Corvan::Headless " + text);
}

} // namespace Corvan
