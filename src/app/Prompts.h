#pragma once
// Prompts: everything the shell says to the user goes through this seam - modal message
// boxes with their answer, the busy window shown while the drive connects, tray balloons
// and the framework's error log.
//
// Why a seam: a wx message box blocks until somebody clicks it, which no test and no
// headless machine can do. Three implementations exist:
//   - WxPrompts (WxPrompts.h): real wx dialogs, used by the GUI program;
//   - RecordingPrompts (below): records every prompt and answers boxes from a script, used by
//     the tests, so that no modal box is ever shown in a test;
//   - LogPrompts (LogPrompts.h): writes each prompt as a log line and a line on stderr,
//     used by the headless runner; every question is answered with its safe default.
//
// Use: the shell holds one Prompts for the whole run (MyApp::prompts()). Texts are UTF-8.
// Failure: implementations never throw towards the shell; a prompt that cannot be shown is
// dropped (the GUI's message box cannot fail, the log may be closed).
// Threads: the shell calls prompts on its own thread only; RecordingPrompts locks its lists
// anyway so that a test thread may read them while the shell runs.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace Corvan {

enum class PromptButtons { Ok, YesNo };
enum class PromptIcon { Information, Warning, Error, Question };
enum class PromptAnswer { Ok, Yes, No };

class Prompts {
public:
    virtual ~Prompts() = default;

    /// A modal box; returns the button chosen (Ok for an Ok-only box).
    virtual PromptAnswer messageBox(const std::string& title, const std::string& text, PromptButtons buttons,
                                    PromptIcon icon) = 0;
    /// Shows the busy window with text until endBusy. Calls do not nest.
    virtual void beginBusy(const std::string& text) = 0;
    virtual void endBusy() = 0;
    /// A tray notification that goes away by itself after timeoutMs.
    virtual void balloon(const std::string& title, const std::string& text, PromptIcon icon,
                         int timeoutMs) = 0;
    /// The framework's error log ("Could not set icon.", no free mount point).
    virtual void errorLog(const std::string& text) = 0;
};

/// Keeps the busy window on screen for one scope, so that every return path closes it.
class BusyScope {
public:
    BusyScope(Prompts& prompts, const std::string& text) : p(prompts) { p.beginBusy(text); }
    ~BusyScope() { p.endBusy(); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    Prompts& p;
};

/// One prompt as the recording fake saw it.
struct PromptRecord {
    enum class Kind { Box, BusyBegin, BusyEnd, Balloon, ErrorLog };
    Kind kind = Kind::Box;
    std::string title;
    std::string text;
    PromptButtons buttons = PromptButtons::Ok;
    PromptIcon icon = PromptIcon::Information;
    int timeoutMs = 0;
};

/// Test double: records every prompt in order and answers Yes/No boxes from a queue of
/// scripted answers (No when the queue is empty, so an unscripted question never destroys
/// anything). Ok-only boxes always answer Ok and consume nothing.
class RecordingPrompts : public Prompts {
public:
    void scriptAnswer(PromptAnswer a);

    PromptAnswer messageBox(const std::string& title, const std::string& text, PromptButtons buttons,
                            PromptIcon icon) override;
    void beginBusy(const std::string& text) override;
    void endBusy() override;
    void balloon(const std::string& title, const std::string& text, PromptIcon icon, int timeoutMs) override;
    void errorLog(const std::string& text) override;

    /// Everything recorded so far, in order.
    std::vector<PromptRecord> records() const;
    /// Only the records of one kind, in order.
    std::vector<PromptRecord> recordsOf(PromptRecord::Kind kind) const;
    void clear();

private:
    mutable std::mutex lock; // guards log and answers
    std::vector<PromptRecord> log;
    std::deque<PromptAnswer> answers;
};

} // namespace Corvan
