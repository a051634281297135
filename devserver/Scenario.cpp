/*
 * Builds a Scenario from JSON text and maps fault kinds to and from their names. fromFile() reads
 * the text and hands it to fromJson(), which parses it, refuses unknown keys and then copies
 * values key by key over a default-constructed Scenario. Small typed readers do the copying: an
 * absent key gives the fallback, a value of the wrong type throws ScenarioError. The result is
 * returned only at the end, so a failed load yields no half-filled scenario.
 */
#include "devserver/Scenario.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <fstream>
#include <set>
#include <sstream>

namespace CorvanDev {

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

// A new field needs its key in the caller's set as well as a reader, or files that use it are
// refused. The last argument completes the error sentence, as in: unknown key "pth" in a fault.
void refuseUnknownKeys(const Object::Ptr& obj, const std::set<std::string>& known, const std::string& where) {
    for (const auto& key : obj->getNames())
        if (!known.count(key))
            throw ScenarioError("unknown key \"" + key + "\" in " + where);
}

// A key present with null is not absent: has() is true but isString() is false, so it throws
// instead of falling back. boolean() and number() treat null the same way.
std::string str(const Object::Ptr& obj, const std::string& key, const std::string& fallback) {
    if (!obj->has(key))
        return fallback;
    auto v = obj->get(key);
    if (!v.isString())
        throw ScenarioError("\"" + key + "\" must be a string");
    return v.convert<std::string>();
}

bool boolean(const Object::Ptr& obj, const std::string& key, bool fallback) {
    if (!obj->has(key))
        return fallback;
    auto v = obj->get(key);
    if (!v.isBoolean())
        throw ScenarioError("\"" + key + "\" must be true or false");
    return v.convert<bool>();
}

long long number(const Object::Ptr& obj, const std::string& key, long long fallback) {
    if (!obj->has(key))
        return fallback;
    auto v = obj->get(key);
    // Nothing is rounded or converted: 1.5 and the string "1" are both refused.
    if (!v.isInteger())
        throw ScenarioError("\"" + key + "\" must be an integer");
    return v.convert<long long>();
}

// Null means the key is absent and nothing else. An empty array comes back as a non-null pointer,
// so callers can tell "not given" from "given as none".
Array::Ptr array(const Object::Ptr& obj, const std::string& key) {
    if (!obj->has(key))
        return nullptr;
    Array::Ptr a = obj->getArray(key);
    if (!a)
        throw ScenarioError("\"" + key + "\" must be an array");
    return a;
}

Object::Ptr objectAt(const Array::Ptr& a, unsigned i, const std::string& what) {
    Object::Ptr o = a->getObject(i);
    if (!o)
        throw ScenarioError("every entry of \"" + what + "\" must be an object");
    return o;
}

// A given list replaces the fallback and is not merged with it: "plugins": [] leaves no plug-in,
// while leaving the key out keeps "explorer".
std::vector<std::string> strings(const Object::Ptr& obj, const std::string& key,
                                 const std::vector<std::string>& fallback) {
    Array::Ptr a = array(obj, key);
    if (!a)
        return fallback;
    std::vector<std::string> out;
    for (unsigned i = 0; i < a->size(); ++i) {
        if (!a->get(i).isString())
            throw ScenarioError("\"" + key + "\" must hold strings");
        out.push_back(a->get(i).convert<std::string>());
    }
    return out;
}

RmcCommand parseRmc(const Object::Ptr& o) {
    refuseUnknownKeys(o, {"rid", "commandId", "message"}, "an rmc command");
    RmcCommand c{str(o, "rid", ""), str(o, "commandId", ""), str(o, "message", "")};
    if (c.rid.empty() || c.commandId.empty())
        throw ScenarioError("an rmc command needs \"rid\" and \"commandId\"");
    return c;
}

// Only the path is required: {"path": "/core/getfilelist"} alone gives kind status, occurrence 1
// and status 500. These defaults are written out here and in struct Fault, so change both together
// to keep loaded faults and those built in code alike.
Fault parseFault(const Object::Ptr& o) {
    refuseUnknownKeys(o,
                      {"path", "kind", "occurrence", "matchArg", "delayMs", "status", "cutAfter", "message",
                       "body", "size", "count"},
                      "a fault");
    Fault f;
    f.path = str(o, "path", "");
    if (f.path.empty())
        throw ScenarioError("a fault needs a \"path\"");
    f.kind = faultKindFromName(str(o, "kind", "status"));
    f.occurrence = static_cast<int>(number(o, "occurrence", 1));
    f.matchArg = str(o, "matchArg", "");
    f.delayMs = static_cast<int>(number(o, "delayMs", 0));
    f.status = static_cast<int>(number(o, "status", 500));
    // Held as signed numbers until the check below: cast first, -1 would become
    // 18446744073709551615 and pass as a huge size.
    long long cut = number(o, "cutAfter", 0);
    long long size = number(o, "size", 0);
    long long count = number(o, "count", 0);
    if (cut < 0 || size < 0 || count < 0 || f.occurrence < 0 || f.delayMs < 0)
        throw ScenarioError("fault numbers must not be negative");
    f.cutAfter = static_cast<std::uint64_t>(cut);
    f.size = static_cast<std::uint64_t>(size);
    f.count = static_cast<std::uint64_t>(count);
    f.message = str(o, "message", f.message);
    f.body = str(o, "body", "");
    return f;
}

} // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// kind added without a name. "unknown" is left for values outside the enumeration.
std::string faultKindName(Fault::Kind kind) {
    switch (kind) {
    case Fault::Kind::Delay:
        return "delay";
    case Fault::Kind::Status:
        return "status";
    case Fault::Kind::NotXml:
        return "notxml";
    case Fault::Kind::CutBody:
        return "cutbody";
    case Fault::Kind::Refuse:
        return "refuse";
    case Fault::Kind::CloseConnection:
        return "close";
    case Fault::Kind::CloseAfter:
        return "closeafter";
    case Fault::Kind::Hold:
        return "hold";
    case Fault::Kind::PauseBody:
        return "pausebody";
    case Fault::Kind::Drip:
        return "drip";
    case Fault::Kind::HugeBody:
        return "hugebody";
    case Fault::Kind::Laughs:
        return "laughs";
    case Fault::Kind::Entries:
        return "entries";
    }
    return "unknown";
}

// Compares the name with faultKindName() of each listed kind, so the match is exact, case
// included: "close" gives CloseConnection, "Close" throws. A new kind must be added to this list,
// or its name is refused, and to the message below.
Fault::Kind faultKindFromName(const std::string& name) {
    for (auto k : {Fault::Kind::Delay, Fault::Kind::Status, Fault::Kind::NotXml, Fault::Kind::CutBody,
                   Fault::Kind::Refuse, Fault::Kind::CloseConnection, Fault::Kind::Hold,
                   Fault::Kind::PauseBody, Fault::Kind::Drip, Fault::Kind::HugeBody, Fault::Kind::Laughs,
                   Fault::Kind::Entries, Fault::Kind::CloseAfter})
        if (faultKindName(k) == name)
            return k;
    throw ScenarioError(
        "unknown fault kind \"" + name +
        "\" (delay, status, notxml, cutbody, refuse, close, closeafter, hold, pausebody, drip, hugebody, "
        "laughs or entries)");
}

// The first match wins when names repeat, and null means there is no such account. The pointer
// leads into accounts, so it must not be kept across a change to that vector or beyond the
// scenario's life.
const Account* Scenario::findAccount(const std::string& name) const {
    for (const auto& a : accounts)
        if (a.name == name)
            return &a;
    return nullptr;
}

Scenario Scenario::fromJson(const std::string& jsonText) {
    Object::Ptr root;
    try {
        Poco::JSON::Parser parser;
        // extract() throws a Poco exception when the text is valid JSON but, say, an array, so
        // that case is reported like a syntax error.
        root = parser.parse(jsonText).extract<Object::Ptr>();
    } catch (const Poco::Exception& e) {
        throw ScenarioError("scenario is not a JSON object: " + e.displayText());
    }
    if (!root)
        throw ScenarioError("scenario is not a JSON object");
    refuseUnknownKeys(root,
                      {"os", "accounts", "mainProfile", "guestLogin", "sizeLimit", "storageUsage", "rmcLevel",
                       "appVersion", "plugins", "readOnlyPaths", "windowsDrives", "shortNames", "listingMeta",
                       "extraFolders", "rmcQueue", "lanRedirect", "updateVersion", "updateUrl", "faults"},
                      "the scenario");
    Scenario s;
    s.os = str(root, "os", s.os);
    if (Array::Ptr a = array(root, "accounts")) {
        // The default account goes as soon as the key is present: "accounts": [] leaves no account
        // at all, while an absent key keeps alice.
        s.accounts.clear();
        for (unsigned i = 0; i < a->size(); ++i) {
            Object::Ptr o = objectAt(a, i, "accounts");
            refuseUnknownKeys(o, {"name", "password", "secretQuestions"}, "an account");
            Account acc{str(o, "name", ""), str(o, "password", ""), {}};
            if (acc.name.empty())
                throw ScenarioError("an account needs a \"name\"");
            if (Array::Ptr q = array(o, "secretQuestions")) {
                for (unsigned k = 0; k < q->size(); ++k) {
                    Object::Ptr qo = objectAt(q, k, "secretQuestions");
                    refuseUnknownKeys(qo, {"question", "answer"}, "a secret question");
                    acc.secretQuestions.push_back({str(qo, "question", ""), str(qo, "answer", "")});
                }
            }
            s.accounts.push_back(acc);
        }
    }
    // Has to come after the accounts, because the fallback is the first one's name: a file listing
    // only "bob" gets "bob", and an empty list gets "".
    s.mainProfile = str(root, "mainProfile", s.accounts.empty() ? "" : s.accounts.front().name);
    s.guestLogin = boolean(root, "guestLogin", s.guestLogin);
    s.sizeLimit = str(root, "sizeLimit", s.sizeLimit);
    s.storageUsage = str(root, "storageUsage", s.storageUsage);
    s.rmcLevel = str(root, "rmcLevel", s.rmcLevel);
    s.appVersion = str(root, "appVersion", s.appVersion);
    s.plugins = strings(root, "plugins", s.plugins);
    s.readOnlyPaths = strings(root, "readOnlyPaths", s.readOnlyPaths);
    s.windowsDrives = strings(root, "windowsDrives", s.windowsDrives);
    s.extraFolders = strings(root, "extraFolders", s.extraFolders);
    s.listingMeta = boolean(root, "listingMeta", s.listingMeta);
    if (root->has("shortNames")) {
        Object::Ptr o = root->getObject("shortNames");
        if (!o)
            throw ScenarioError("\"shortNames\" must be an object of server path to short name");
        // The keys are server paths, so there is no fixed set to check them against. They come
        // from the object itself, so the "" fallback is never used; str() is here for its type
        // check.
        for (const auto& key : o->getNames())
            s.shortNames[key] = str(o, key, "");
    }
    if (root->has("rmcQueue")) {
        Object::Ptr o = root->getObject("rmcQueue");
        if (!o)
            throw ScenarioError("\"rmcQueue\" must be an object of client id to commands");
        for (const auto& client : o->getNames()) {
            // A client with an empty array gets no rmcQueue entry, since operator[] creates one
            // only when a command is pushed. Commands keep their order in the file.
            Array::Ptr a = array(o, client);
            for (unsigned i = 0; a && i < a->size(); ++i)
                s.rmcQueue[client].push_back(parseRmc(objectAt(a, i, "rmcQueue")));
        }
    }
    s.lanRedirect = str(root, "lanRedirect", s.lanRedirect);
    s.updateVersion = str(root, "updateVersion", s.updateVersion);
    s.updateUrl = str(root, "updateUrl", s.updateUrl);
    if (Array::Ptr a = array(root, "faults"))
        for (unsigned i = 0; i < a->size(); ++i)
            s.faults.push_back(parseFault(objectAt(a, i, "faults")));
    return s;
}

Scenario Scenario::fromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ScenarioError("cannot read scenario file " + path);
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return fromJson(text.str());
    } catch (const ScenarioError& e) {
        // fromJson() sees only the text, so the path is put in front here, giving for example:
        // test.json: "os" must be a string.
        throw ScenarioError(path + ": " + e.what());
    }
}

} // namespace CorvanDev
