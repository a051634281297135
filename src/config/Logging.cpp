#include "config/Logging.h"

#include "platform/Platform.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>

#include <fstream>
#include <mutex>

namespace Corvan {

namespace {

std::mutex gSetupMutex;                        // guards gFileChannel; taken by setup and shutdown only
Poco::AutoPtr<Poco::FileChannel> gFileChannel; // the open log file, if any

int levelFromText(const std::string& text) {
    if (text == "trace")
        return Poco::Message::PRIO_TRACE;
    if (text == "debug")
        return Poco::Message::PRIO_DEBUG;
    return Poco::Message::PRIO_INFORMATION;
}

// Every logger, existing or future, writes nowhere; the previous file is closed.
void detachLocked() {
    Poco::Logger::root().setChannel(nullptr);
    Poco::Logger::setChannel("", nullptr);
    if (gFileChannel) {
        try {
            gFileChannel->close();
        } catch (...) {
        }
        gFileChannel.reset();
    }
}

} // namespace

void setupLogging(const XmlRecordList& overrides) {
    std::lock_guard<std::mutex> lock(gSetupMutex);
    detachLocked();

    std::string levelText = "information";
    if (!overrides.empty() && overrides.front()) {
        auto it = overrides.front()->find("loglevel");
        if (it != overrides.front()->end())
            levelText = it->second;
    }

    try {
        Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter(kLogPattern));
        formatter->setProperty("times", "local");
        Poco::AutoPtr<Poco::FileChannel> fileChannel(new Poco::FileChannel);
        Poco::AutoPtr<Poco::FormattingChannel> formatting(new Poco::FormattingChannel(formatter));
        fileChannel->setProperty("rotation", "2 M");
        fileChannel->setProperty("purgeAge", "2 days");
        fileChannel->setProperty("purgeCount", "1");

        // The folder is made even when the log itself then cannot be used.
        if (!Platform::ensurePrivateFolder(Platform::dataFolder()))
            return;

        const std::string logPath = Platform::logFilePath();
        Poco::File logFile(logPath);
        if (logFile.exists()) {
            // A read-only or unopenable log means running without a log, silently.
            if (!logFile.canWrite())
                return;
            std::ofstream probe(logPath, std::ios::out | std::ios::app);
            if (!probe)
                return;
        }

        fileChannel->setProperty("path", logPath);
        formatting->setChannel(fileChannel);
        formatting->open();

        const int level = levelFromText(levelText);
        Poco::Logger& root = Poco::Logger::root();
        root.setChannel(formatting);
        root.setLevel(level);
        // Loggers obtained before the set-up (static members, an earlier run in a test) follow too.
        Poco::Logger::setChannel("", formatting);
        Poco::Logger::setLevel("", level);
        gFileChannel = fileChannel;

        root.information(kLogBanner);
    } catch (...) {
        detachLocked();
    }
}

bool isLogLevelName(const std::string& text) {
    return text == "trace" || text == "debug" || text == "information" || text == "error";
}

bool setLogLevel(const std::string& text) {
    if (!isLogLevelName(text))
        return false;
    const int level = text == "error" ? Poco::Message::PRIO_ERROR : levelFromText(text);
    Poco::Logger::root().setLevel(level);
    Poco::Logger::setLevel("", level);
    return true;
}

void shutdownLogging() {
    std::lock_guard<std::mutex> lock(gSetupMutex);
    detachLocked();
}

} // namespace Corvan
