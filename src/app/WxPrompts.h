#pragma once
// WxPrompts: the GUI's Prompts - wxMessageBox for boxes (no parent, modal), wxBusyInfo for
// the busy window, wxNotificationMessage for the tray balloons (GTK's tray icon cannot show
// balloons itself) and wxLogError for the error log.
// Threads: GUI thread only. Failure: wx shows what it can; nothing is thrown.

#include "app/Prompts.h"

#include <memory>

class wxBusyInfo;
class wxNotificationMessage;

namespace Corvan {

class WxPrompts : public Prompts {
public:
    WxPrompts();
    ~WxPrompts() override;

    PromptAnswer messageBox(const std::string& title, const std::string& text, PromptButtons buttons,
                            PromptIcon icon) override;
    void beginBusy(const std::string& text) override;
    void endBusy() override;
    void balloon(const std::string& title, const std::string& text, PromptIcon icon, int timeoutMs) override;
    void errorLog(const std::string& text) override;

private:
    std::unique_ptr<wxBusyInfo> busy;
    // The last balloon stays alive until the next one: it disappears with its object.
    std::unique_ptr<wxNotificationMessage> note;
};

} // namespace Corvan
