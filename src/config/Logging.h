#pragma once
// The program's one log: "corvandrive.log" in the data folder, written through POCO loggers.
//
// Use: the drive object's constructor reads the override file and calls setupLogging(overrides)
// once, before any other thread exists. Afterwards every part writes through a named logger,
// cbfsLog() (shell, drive, cache, database) or rootLog() (settings, override file; the connector,
// below this library, asks POCO for the same "root" logger), e.g.
//     cbfsLog().information("Corvan::Cache::cacheFile : " + path);
// Every line starts with the qualified function name; credentials are never logged.
//
// Failures are absorbed: a log file that is read-only or cannot be opened, or any error while the
// channel is built, leaves the program running without a log (every logger gets no channel, so
// nothing is written anywhere). The data folder is created even then.
//
// Calling setupLogging again (tests with another APPDATA) first detaches and closes the previous
// file, then builds a fresh pipeline; loggers obtained before the call are re-pointed as well.
// shutdownLogging() detaches and closes the file (tests call it before removing their folder).
// Neither function is meant to run while other threads log.

#include "connector/XmlRecord.h"

#include <Poco/Logger.h>

#include <string>

namespace Corvan {

constexpr const char* kLogCbfs = "corvancbfs";
constexpr const char* kLogRoot = "root";

// The "corvancbfs" logger, looked up once: Poco::Logger::get takes a process-wide lock and
// searches every logger by name, which each file event and upload paid several times over.
// Loggers live as long as the process (setupLogging re-points them, never replaces them).
inline Poco::Logger& cbfsLog() {
    static Poco::Logger& logger = Poco::Logger::get(kLogCbfs);
    return logger;
}

// The "root" logger, looked up once like cbfsLog().
inline Poco::Logger& rootLog() {
    static Poco::Logger& logger = Poco::Logger::get(kLogRoot);
    return logger;
}

constexpr const char* kLogPattern = "%H:%M:%S:%i [%I] [%T]:%q: %t";
constexpr const char* kLogBanner = "***********CORVAN DRIVE LOG**********";

// Builds formatter, formatting channel and rotating file channel on Platform::logFilePath();
// the level comes from the first override record's `loglevel` ("trace", "debug", else
// information, compared exactly).
void setupLogging(const XmlRecordList& overrides);

// The --log-level option of both programs: "trace", "debug", "information" or "error" sets the
// level of every logger (it wins over the override file's loglevel, since it is applied after
// the set-up). Anything else changes nothing and returns false.
bool isLogLevelName(const std::string& text);
bool setLogLevel(const std::string& text);

// Detaches the log channel from every logger and closes the file; the program then logs nothing.
void shutdownLogging();

} // namespace Corvan
