#include "connector/ReplyGuard.h"

#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <typeinfo>

namespace Corvan {

POCO_IMPLEMENT_EXCEPTION(ReplyTooLargeException, Poco::DataException, "Reply too large")

namespace {
// Sanitizer builds run many times slower than a user's program; their test runs stretch the
// deadlines and the waits for each part of a reply (nothing else) by CORVANDRIVE_DEADLINE_SCALE,
// 1 to 20.
int deadlineScale() {
    static const int scale = [] {
        const char* text = std::getenv("CORVANDRIVE_DEADLINE_SCALE");
        const int n = text ? std::atoi(text) : 1;
        return n >= 1 && n <= 20 ? n : 1;
    }();
    return scale;
}

// The library's session with its reads passing through the guard. The body of every reply is
// read through read(); the wait for the header starts in receiveResponse().
template <class Base> class GuardedSession : public Base, public ReplyGuard {
public:
    using Base::Base;

    std::istream& receiveResponse(Poco::Net::HTTPResponse& response) override {
        beforeWait(this->socket(), this->getTimeout());
        try {
            return Base::receiveResponse(response);
        } catch (const Poco::TimeoutException&) {
            waitTimedOut();
        }
    }

protected:
    bool canCarryAnother() override { return this->connected() && !this->mustReconnect(); }

    Poco::Net::Session::Ptr tlsSession() override {
        if constexpr (std::is_base_of_v<Poco::Net::HTTPSClientSession, Base>) {
            if (this->connected()) {
                try {
                    return Poco::Net::SecureStreamSocket(this->socket()).currentSession();
                } catch (const Poco::Exception&) {
                }
            }
        }
        return nullptr;
    }

    bool tlsResumed() override {
        if constexpr (std::is_base_of_v<Poco::Net::HTTPSClientSession, Base>) {
            if (this->connected()) {
                try {
                    return Poco::Net::SecureStreamSocket(this->socket()).sessionWasReused();
                } catch (const Poco::Exception&) {
                }
            }
        }
        return false;
    }

protected:
    int read(char* buffer, std::streamsize length) override {
        beforeWait(this->socket(), this->getTimeout());
        int n = 0;
        try {
            n = Base::read(buffer, length);
        } catch (const Poco::TimeoutException&) {
            waitTimedOut();
        }
        counted(n);
        return n;
    }
};

} // namespace

void ReplyGuard::resetLimits() {
    limitBytes(0);
    hasDeadline_ = false;
    growsWithBody_ = false;
    paceSeconds_ = 0;
}

void ReplyGuard::limitBytes(std::uint64_t maxBytes) {
    cap_ = maxBytes;
    read_ = 0;
    paceStarted_ = false;
}

void ReplyGuard::setDeadline(int seconds, int waitSeconds, bool growsWithBody) {
    hasDeadline_ = seconds > 0;
    growsWithBody_ = growsWithBody;
    deadlineSeconds_ = seconds * deadlineScale();
    deadline_ = Clock::now() + std::chrono::seconds(deadlineSeconds_);
    wait_ = Poco::Timespan(std::max(waitSeconds, 1) * deadlineScale(), 0);
}

void ReplyGuard::requirePace(std::uint64_t minBytes, int seconds) {
    paceSeconds_ = seconds;
    paceBytes_ = minBytes;
    paceStarted_ = false;
}

void ReplyGuard::checkPace() {
    // The first window opens with the first body byte: a server may take its time before it
    // starts (the wait's own timeout bounds that), what matters is the pace once it sends.
    if (paceSeconds_ <= 0 || !paceStarted_)
        return;
    const auto now = Clock::now();
    if (now - windowStart_ < std::chrono::seconds(paceSeconds_))
        return;
    // A window that brought enough starts the next one; a total stall is the wait's own timeout.
    if (read_ - windowStartRead_ < paceBytes_)
        throw Poco::TimeoutException("fewer than " + std::to_string(paceBytes_) + " bytes in " +
                                     std::to_string(paceSeconds_) + " s: the server drips its reply");
    windowStartRead_ = read_;
    windowStart_ = now;
}

ReplyGuard::Clock::time_point ReplyGuard::currentDeadline() const {
    return deadline_ + std::chrono::seconds(currentSeconds() - deadlineSeconds_);
}

int ReplyGuard::currentSeconds() const {
    return deadlineSeconds_ + (growsWithBody_ ? static_cast<int>(read_ >> kBytesPerExtraSecondShift) : 0);
}

void ReplyGuard::beforeWait(Poco::Net::StreamSocket& socket, Poco::Timespan sessionWait) {
    checkPace();
    if (!hasDeadline_) {
        try {
            socket.setReceiveTimeout(sessionWait);
        } catch (const Poco::Net::InvalidSocketException&) {
        }
        return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(currentDeadline() - Clock::now());
    if (left.count() <= 0)
        throw Poco::TimeoutException("no complete reply within " + std::to_string(currentSeconds()) + " s");
    const Poco::Timespan wait = std::min(wait_, Poco::Timespan(left.count()));
    try {
        socket.setReceiveTimeout(wait);
    } catch (const Poco::Net::InvalidSocketException&) {
        // Not connected yet: the connection is made with the session's own timeout.
    }
}

void ReplyGuard::waitTimedOut() const {
    // A wait cut short by the deadline says so; any other keeps the library's own words.
    if (hasDeadline_ && Clock::now() + std::chrono::milliseconds(100) >= currentDeadline())
        throw Poco::TimeoutException("no complete reply within " + std::to_string(currentSeconds()) + " s");
    throw;
}

void ReplyGuard::counted(int n) {
    if (n <= 0)
        return;
    read_ += static_cast<std::uint64_t>(n);
    if (paceSeconds_ > 0 && !paceStarted_) {
        paceStarted_ = true;
        windowStartRead_ = read_;
        windowStart_ = Clock::now();
    }
    if (cap_ > 0 && read_ > cap_)
        throw ReplyTooLargeException("the reply is larger than the " + std::to_string(cap_ / 1024) +
                                     " KiB it may hold");
}

std::unique_ptr<Poco::Net::HTTPClientSession> makeGuardedSession(const std::string& url, bool keepAlive,
                                                                 Poco::Net::Session::Ptr resume) {
    Poco::URI uri(url);
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (uri.getScheme() == "https") {
        if (resume)
            session = std::make_unique<GuardedSession<Poco::Net::HTTPSClientSession>>(
                uri.getHost(), uri.getPort(), Poco::Net::SSLManager::instance().defaultClientContext(),
                resume);
        else
            session =
                std::make_unique<GuardedSession<Poco::Net::HTTPSClientSession>>(uri.getHost(), uri.getPort());
    } else {
        session =
            std::make_unique<GuardedSession<Poco::Net::HTTPClientSession>>(uri.getHost(), uri.getPort());
    }
    session->setKeepAlive(keepAlive);
    return session;
}

ReplyGuard& replyGuard(Poco::Net::HTTPClientSession& session) {
    auto* guard = dynamic_cast<ReplyGuard*>(&session);
    if (!guard)
        throw Poco::BadCastException("the session is not one of the connector's guarded sessions");
    return *guard;
}

std::string bodyExcerpt(const std::string& body) {
    std::string excerpt = body.substr(0, ReplyGuard::kLoggedBodyCap);
    // One body, one log line: a line break in it must not start what looks like another entry.
    for (char& c : excerpt)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    if (body.size() > ReplyGuard::kLoggedBodyCap)
        excerpt += "... (" + std::to_string(body.size()) + " bytes, the first " +
                   std::to_string(ReplyGuard::kLoggedBodyCap) + " shown)";
    return excerpt;
}

} // namespace Corvan
