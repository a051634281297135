#pragma once
// LoginState: what a connector knows about its login - the settings it logs in with, the
// cookies of the accepted login, the server's direct (LAN) address, how the session was opened,
// whether the server has since forgotten it, and the server's last refusal text.
//
// Requests read it through snapshot(), which hands out the base URL and the cookies as one
// consistent pair: a login running meanwhile can never give a request a half-written cookie
// list. Each accepted login counts, so a 401 answered to a request of an older login says
// nothing about the session that replaced it.
//
// Locking: `fieldsMutex` guards every field. It is held only while a field is read or written,
// never across network I/O, and nothing else is locked while it is held (it is the innermost
// lock of the program). Any thread may call any member.

#include "connector/XmlRecord.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Net/HTTPCookie.h>

namespace Corvan {

// How the current session was opened. The cache compares it with LoginProfile to tell
// administrator access from guest access.
enum LoginMode : int { LoginNone = 0, LoginGuest = 1, LoginProfile = 2 };

// What one request goes out with, taken once when it starts.
struct SessionSnapshot {
    std::string baseUrl;
    std::vector<Poco::Net::HTTPCookie> cookies;
    std::uint64_t login = 0; // the count of accepted logins when taken
};

class LoginState {
public:
    explicit LoginState(const XmlRecordList& settings);

    LoginState(const LoginState&) = delete;
    LoginState& operator=(const LoginState&) = delete;

    // The LAN address when one was taken, otherwise the `url` setting; with the cookies now sent.
    SessionSnapshot snapshot() const;
    // The first settings record (null when there is none); the others are never read.
    XmlRecord firstSetting() const;
    // A setting's value ("" when absent), and whether the key is there at all.
    std::string setting(const std::string& key) const;
    bool hasSetting(const std::string& key) const;

    void setLastMessage(const std::string& message);
    std::string takeLastMessage();

    bool isAuthenticated() const;
    void setAuthenticated(bool value);
    bool sessionLost() const;
    // An accepted login: its cookies replace the old ones and the session counts as current.
    void acceptLogin(std::vector<Poco::Net::HTTPCookie> received);
    // A 401 answered a request sent with `sent`. True when that marked the current login lost;
    // false when it was already lost or a newer login has replaced it meanwhile.
    bool loseLogin(const SessionSnapshot& sent);

    LoginMode loginMode() const;
    void setLoginMode(LoginMode mode);
    std::vector<Poco::Net::HTTPCookie> cookies() const;

    // Requests go to the `url` setting again, or from now on to `url`.
    void clearLanUrl();
    void useLanUrl(const std::string& url);

    // The secret questions of one Authenticate: counted from zero again, one more asked (true
    // when that makes more than `limit`), how many so far.
    void restartQuestions();
    bool questionPastLimit(int limit);
    int questionsAsked() const;

    // Forgets the login, the settings, the cookies and the LAN address.
    void reset();

private:
    mutable std::mutex fieldsMutex; // innermost lock; guards every field below
    bool authenticated = false;
    XmlRecordList settingsRecords;
    std::vector<Poco::Net::HTTPCookie> sessionCookies;
    bool lanUrlInUse = false;
    std::string lanUrl;
    LoginMode mode = LoginNone;
    std::string lastMessage;
    int remoteQuestions = 0;      // secret questions answered by the running Authenticate
    bool lost = false;            // a 401 answered a request of the current login
    std::uint64_t loginCount = 0; // accepted logins so far; tells an old login's 401 from the current's
};

} // namespace Corvan
