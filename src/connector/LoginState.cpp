/*
 * Keeps the state of a connector's login behind one mutex and hands out copies, so callers go on
 * working with what they got after the lock is released. A request takes snapshot() when it
 * starts, and that snapshot goes to loseLogin() if the server answers 401; the login count in it
 * shows whether the session it used is still the current one. acceptLogin() raises the count
 * together with the new cookies, while reset() clears the session and leaves the count alone.
 */
#include "connector/LoginState.h"

namespace Corvan {

LoginState::LoginState(const XmlRecordList& settings) : settingsRecords(settings) {}

XmlRecord LoginState::firstSetting() const {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return settingsRecords.empty() ? XmlRecord() : settingsRecords.front();
}

// Settings maps may be shared with the cache, so they are only ever searched, never subscripted.
std::string LoginState::setting(const std::string& key) const {
    XmlRecord record = firstSetting();
    if (!record)
        return std::string();
    auto it = record->find(key);
    return it == record->end() ? std::string() : it->second;
}

// Tells a key with an empty value from an absent one, which setting() answers alike.
bool LoginState::hasSetting(const std::string& key) const {
    XmlRecord record = firstSetting();
    return record && record->count(key) > 0;
}

SessionSnapshot LoginState::snapshot() const {
    // Fetched before the lock below is taken: std::mutex is not recursive, so calling
    // firstSetting() under it would deadlock.
    XmlRecord record = firstSetting();
    std::lock_guard<std::mutex> lock(fieldsMutex);
    SessionSnapshot s;
    // With neither a LAN address in use nor a url setting, baseUrl stays empty.
    if (lanUrlInUse) {
        s.baseUrl = lanUrl;
    } else if (record) {
        auto it = record->find("url");
        if (it != record->end())
            s.baseUrl = it->second;
    }
    s.cookies = sessionCookies;
    s.login = loginCount;
    return s;
}

void LoginState::setLastMessage(const std::string& message) {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    lastMessage = message;
}

std::string LoginState::takeLastMessage() {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    std::string message;
    // The swap empties the field in the same locked step, so a stored message is handed out once.
    message.swap(lastMessage);
    return message;
}

bool LoginState::isAuthenticated() const {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return authenticated;
}

// Changes this flag alone; unlike acceptLogin(), it leaves the lost mark, the cookies and the
// login count as they are.
void LoginState::setAuthenticated(bool value) {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    authenticated = value;
}

bool LoginState::sessionLost() const {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return lost;
}

// The cookies and the login state change in one step, so a request that starts meanwhile sees
// either the old session or the new one.
void LoginState::acceptLogin(std::vector<Poco::Net::HTTPCookie> received) {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    sessionCookies.swap(received);
    authenticated = true;
    lost = false;
    ++loginCount;
}

bool LoginState::loseLogin(const SessionSnapshot& sent) {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    // If two requests sent under login 3 both get a 401, the first returns true and the second
    // finds authenticated already false. Once login 4 is accepted, a late 401 from login 3 fails
    // the count comparison.
    if (sent.login != loginCount || !authenticated)
        return false;
    authenticated = false;
    lost = true;
    return true;
}

LoginMode LoginState::loginMode() const {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return mode;
}

void LoginState::setLoginMode(LoginMode newMode) {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    mode = newMode;
}

std::vector<Poco::Net::HTTPCookie> LoginState::cookies() const {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return sessionCookies;
}

void LoginState::clearLanUrl() {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    // The address stays stored, but snapshot() ignores it while the flag is false.
    lanUrlInUse = false;
}

void LoginState::useLanUrl(const std::string& url) {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    lanUrlInUse = true;
    lanUrl = url;
}

void LoginState::restartQuestions() {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    remoteQuestions = 0;
}

bool LoginState::questionPastLimit(int limit) {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    // Counts first, then compares: with limit 3 the first three calls return false and the fourth
    // returns true, leaving questionsAsked() at 4.
    return ++remoteQuestions > limit;
}

int LoginState::questionsAsked() const {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return remoteQuestions;
}

// loginCount must keep running here: restarted from zero, a new login could get the number of an
// old one, and a late 401 from the old one would mark it lost.
void LoginState::reset() {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    authenticated = false;
    lost = false;
    settingsRecords.clear();
    sessionCookies.clear();
    lanUrlInUse = false;
    lanUrl.clear();
}

} // namespace Corvan
