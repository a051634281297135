/*
 * Stands in for real dialogs by recording each prompt and answering from a scripted queue. One
 * mutex guards both the log and the answers, so prompts and queries may come from different
 * threads.
 */
#include "app/Prompts.h"

namespace Corvan {

void RecordingPrompts::scriptAnswer(PromptAnswer a) {
    std::lock_guard<std::mutex> g(lock);
    answers.push_back(a);
}

PromptAnswer RecordingPrompts::messageBox(const std::string& title, const std::string& text,
                                          PromptButtons buttons, PromptIcon icon) {
    std::lock_guard<std::mutex> g(lock);
    PromptRecord r;
    r.kind = PromptRecord::Kind::Box;
    r.title = title;
    r.text = text;
    r.buttons = buttons;
    r.icon = icon;
    log.push_back(r);
    // Ok boxes take nothing from the queue. With one scripted Yes, an Ok box returns Ok, the next
    // question Yes and a further one No, as the queue is then empty.
    if (buttons == PromptButtons::Ok)
        return PromptAnswer::Ok;
    if (answers.empty())
        return PromptAnswer::No;
    PromptAnswer a = answers.front();
    answers.pop_front();
    return a;
}

void RecordingPrompts::beginBusy(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    PromptRecord r;
    r.kind = PromptRecord::Kind::BusyBegin;
    r.text = text;
    log.push_back(r);
}

void RecordingPrompts::endBusy() {
    std::lock_guard<std::mutex> g(lock);
    PromptRecord r;
    r.kind = PromptRecord::Kind::BusyEnd;
    log.push_back(r);
}

void RecordingPrompts::balloon(const std::string& title, const std::string& text, PromptIcon icon,
                               int timeoutMs) {
    std::lock_guard<std::mutex> g(lock);
    PromptRecord r;
    r.kind = PromptRecord::Kind::Balloon;
    r.title = title;
    r.text = text;
    r.icon = icon;
    // The timeout is only noted; the call returns at once.
    r.timeoutMs = timeoutMs;
    log.push_back(r);
}

void RecordingPrompts::errorLog(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    PromptRecord r;
    r.kind = PromptRecord::Kind::ErrorLog;
    r.text = text;
    log.push_back(r);
}

std::vector<PromptRecord> RecordingPrompts::records() const {
    std::lock_guard<std::mutex> g(lock);
    // The caller gets a copy, so later prompts do not change it.
    return log;
}

std::vector<PromptRecord> RecordingPrompts::recordsOf(PromptRecord::Kind kind) const {
    // std::mutex is not recursive, so this reads log directly; calling records() under the lock
    // would deadlock.
    std::lock_guard<std::mutex> g(lock);
    std::vector<PromptRecord> out;
    for (const auto& r : log)
        if (r.kind == kind)
            out.push_back(r);
    return out;
}

void RecordingPrompts::clear() {
    std::lock_guard<std::mutex> g(lock);
    log.clear();
    // Unused answers go too, so they cannot leak into the next scenario.
    answers.clear();
}

} // namespace Corvan
