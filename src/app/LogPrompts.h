#pragma once
// LogPrompts: the headless runner's Prompts. Each box, busy text, balloon and error becomes a
// line on stderr and an information/error line of the logger "corvancbfs" (when the log is
// set up). Questions get their safe answer: "Confirm Exit?" and the update offer are
// answered No (the runner waits for uploads itself); Ok-only boxes answer Ok.
// Threads: any; stderr lines are written whole. Failure: never throws.

#include "app/Prompts.h"

#include <ostream>

namespace Corvan {

class LogPrompts : public Prompts {
public:
    /// out receives the lines (stderr in the runner).
    explicit LogPrompts(std::ostream& out);

    PromptAnswer messageBox(const std::string& title, const std::string& text, PromptButtons buttons,
                            PromptIcon icon) override;
    void beginBusy(const std::string& text) override;
    void endBusy() override;
    void balloon(const std::string& title, const std::string& text, PromptIcon icon, int timeoutMs) override;
    void errorLog(const std::string& text) override;

private:
    void say(bool error, const std::string& line);
    std::ostream& out;
};

} // namespace Corvan
