#pragma once
// Test helper: records what the connector writes to the "root" logger (at every level) for as
// long as it lives, then gives the logger its previous channel and level back. Only one capture
// may live at a time; tests in one executable run one after another.

#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace CorvanTest {

struct LoggedLine {
    Poco::Message::Priority priority;
    std::string text;
};

class RecordingChannel : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back({msg.getPriority(), msg.getText()});
    }
    std::vector<LoggedLine> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }

private:
    mutable std::mutex mutex;
    std::vector<LoggedLine> lines;
};

class LogCapture {
public:
    LogCapture() : logger(Poco::Logger::get("root")), previousLevel(logger.getLevel()) {
        previousChannel = logger.getChannel();
        channel = new RecordingChannel;
        logger.setChannel(channel);
        logger.setLevel(Poco::Message::PRIO_TRACE);
    }
    ~LogCapture() {
        logger.setChannel(previousChannel);
        logger.setLevel(previousLevel);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> errors() const { return at(Poco::Message::PRIO_ERROR); }
    std::vector<std::string> at(Poco::Message::Priority priority) const {
        std::vector<std::string> out;
        for (const auto& line : channel->snapshot())
            if (line.priority == priority)
                out.push_back(line.text);
        return out;
    }
    std::vector<std::string> all() const {
        std::vector<std::string> out;
        for (const auto& line : channel->snapshot())
            out.push_back(line.text);
        return out;
    }
    bool contains(const std::string& fragment) const {
        auto lines = all();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
    }
    void clear() { channel->clear(); }

private:
    Poco::Logger& logger;
    int previousLevel;
    Poco::Channel::Ptr previousChannel;
    Poco::AutoPtr<RecordingChannel> channel;
};

} // namespace CorvanTest
