// The shared checks of the fuzz targets and the regression tests (see FuzzHarness.h).

#include "FuzzHarness.h"
#include "TempFolder.h"

#include "cache/Cache.h"
#include "cache/CorvanFile.h"
#include "cache/PathUtil.h"
#include "config/Settings.h"
#include "connector/CorvanConnector.h"
#include "connector/XmlParser.h"
#include "devserver/DevServer.h"
#include "devserver/FormCodec.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace CorvanFuzz {

namespace {

// Text for fault messages, such as {name=a;} for one record. A null record prints as {}, so this
// can be used on lists that are themselves faulty.
std::string describe(const Corvan::XmlRecordList& list) {
    std::string out;
    for (const auto& r : list) {
        out += "{";
        if (r)
            for (const auto& kv : *r)
                out += kv.first + "=" + kv.second + ";";
        out += "}";
    }
    return out;
}

// Order counts, and a null record on either side makes the lists differ, even against another
// null.
bool sameRecords(const Corvan::XmlRecordList& a, const Corvan::XmlRecordList& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!a[i] || !b[i] || *a[i] != *b[i])
            return false;
    return true;
}

// Hostile input must not flood the fuzzer's output with the program's own error lines.
void quietLoggers() {
    // The checks call this for each input; the flag keeps it to one change of level per process.
    // It has no lock, so the first call must not race with another.
    static bool done = false;
    if (done)
        return;
    Poco::Logger::setLevel("", Poco::Message::PRIO_FATAL);
    done = true;
}

// ---------------------------------------------------------------------------------------------
// Listing: two logged-in caches, one per server path model, kept for the whole process.

class ListingBench {
public:
    // Builds each pair in the order it depends on: the server's folder, the server, the cache, the
    // settings with the server's address, then the login. The Windows model also gets a folder C
    // under its root.
    ListingBench() {
        const std::string& root = root_.path();
        const char* kinds[2] = {CorvanDev::Os::Linux, CorvanDev::Os::Windows};
        for (int k = 0; k < 2; ++k) {
            CorvanDev::Scenario scenario;
            scenario.os = kinds[k];
            CorvanDev::ServerOptions options;
            options.root = root + "/server" + std::to_string(k);
            fs::create_directories(options.root + (k == 1 ? "/C" : ""));
            servers_[k] = std::make_unique<CorvanDev::Server>(scenario, options);
            const std::string appData = root + "/appdata" + std::to_string(k);
            caches_[k] = std::make_unique<Corvan::Cache>(appData);
            Corvan::XmlRecord r = Corvan::makeRecord();
            (*r)["url"] = servers_[k]->baseUrl();
            (*r)["profile"] = "alice";
            (*r)["password"] = "alice-password";
            (*r)["friendlyname"] = "fuzz";
            (*r)["mountpoint"] = "H:";
            Corvan::Util::setSettings(caches_[k]->database(), {r});
            login(k);
        }
    }
    // Each cache goes before the server it is logged in to.
    ~ListingBench() {
        for (int k = 0; k < 2; ++k) {
            caches_[k].reset();
            servers_[k].reset();
        }
    }

    // A fresh login forgets every listing and translation, so that memory stays bounded over a
    // long fuzzing run.
    Corvan::Cache& cache(int kind) {
        // The count goes up first, so calls 500, 1000 and so on log in again, separately for each
        // kind.
        if (++uses_[kind] % 500 == 0)
            login(kind);
        return *caches_[kind];
    }

private:
    // Throws unless the session is connected and has a cache directory; checkFolder() measures
    // local paths against that directory. The connection is tested again at the end, whatever
    // ensureSession() did to it.
    void login(int k) {
        std::string message;
        caches_[k]->setupServerConnection(message);
        if (caches_[k]->session().isConnected())
            caches_[k]->ensureSession();
        if (!caches_[k]->session().isConnected() || caches_[k]->cacheDirectory().empty())
            throw std::runtime_error("listing bench: login to the reference server failed: " + message);
    }

    CorvanTest::TempFolder root_{"fuzz"}; // removed after the caches and servers in it are gone
    std::unique_ptr<CorvanDev::Server> servers_[2];
    std::unique_ptr<Corvan::Cache> caches_[2];
    unsigned uses_[2] = {0, 0};
};

ListingBench& listingBench() {
    // Built on the first call, so a run that checks no listings starts no servers. If the
    // constructor throws, the next call tries again.
    static ListingBench bench;
    return bench;
}

// Every record of the folder's listing, read back the way the drive's enumeration reads it.
std::vector<std::shared_ptr<Corvan::CorvanFile>> recordsOf(Corvan::Cache& cache, const std::string& folder) {
    std::vector<std::shared_ptr<Corvan::CorvanFile>> out;
    // Indexes run up from 0 until the listing gives no record, which marks its end.
    for (std::uint32_t i = 0;; ++i) {
        auto r = cache.listings().enumerateFolder(folder, "*", false, i);
        if (!r)
            break;
        out.push_back(r);
    }
    return out;
}

// Returns the first fault found in the folder's records, or an empty string. Each record must have
// a safe path and name, belong directly to this folder, and keep its local copy inside the cache
// tree.
std::string checkFolder(Corvan::Cache& cache, const std::string& folder) {
    const std::string tree = cache.cacheDirectory();
    for (const auto& r : recordsOf(cache, folder)) {
        const std::string& drivePath = r->getDisplayNameWithPathUtf8();
        const std::string& name = r->getDisplayNameUtf8();
        if (!Corvan::Util::isSafeDrivePath(drivePath))
            return "record with unsafe drive path [" + drivePath + "] in " + folder;
        if (!Corvan::Util::isSafeComponent(name))
            return "record with unsafe name [" + name + "] in " + folder;
        const std::string parent =
            Corvan::Util::stripTrailingSeparator(Corvan::Util::splitPath(drivePath).first);
        if (parent != folder)
            return "record [" + drivePath + "] listed in folder " + folder;
        // The shown name may differ from the path's last component (a server's short name).
        const fs::path local = fs::path(cache.localCopyPath(drivePath)).lexically_normal();
        const std::string localText = local.string();
        // The path was normalized first, so ".." parts cannot hide a way out of the tree. The
        // added slash rules out a sibling with the same beginning: for tree /c/a, the first 5
        // characters of /c/ab/x are /c/ab, not /c/a/.
        if (localText.compare(0, tree.size() + 1, tree + "/") != 0)
            return "local copy " + localText + " of [" + drivePath + "] outside the cache tree " + tree;
    }
    return "";
}

// True when every "%" starts a two-digit hexadecimal escape.
bool wellFormedEscapes(const std::string& text) {
    // The cast matters because isxdigit is undefined for negative values other than EOF, which a
    // plain char above 127 may be.
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%') {
            // Both digits must exist: "%4" has size 2 and fails as 0 + 2 >= 2, while "%41" has
            // size 3 and goes on to the digit check.
            if (i + 2 >= text.size())
                return false;
            if (!hex(text[i + 1]) || !hex(text[i + 2]))
                return false;
            i += 2;
        }
    return true;
}

} // namespace

// Returns an empty string when all holds, otherwise a text naming the fault. The lenient parser
// may not throw on any input; the strict one may refuse with a Poco exception, but where it
// accepts, both must give the same records.
std::string checkXmlReply(const std::string& input) {
    quietLoggers();
    Corvan::XmlRecordList lenient;
    try {
        std::istringstream in(input);
        lenient = Corvan::CorvanXmlParser::parseCorvanXML(in, "entry");
    } catch (const std::exception& e) {
        return std::string("parseCorvanXML threw: ") + e.what();
    } catch (...) {
        return "parseCorvanXML threw a non-standard exception";
    }
    for (const auto& r : lenient)
        if (!r)
            return "parseCorvanXML returned a null record";
    try {
        // A new stream, as the first parse has used up the other.
        std::istringstream in(input);
        Corvan::XmlParseResult strict = Corvan::CorvanXmlParser::parseRecords(in, "entry");
        if (!sameRecords(strict.records, lenient))
            return "strict and lenient parses differ on a well-formed reply: " + describe(strict.records) +
                   " vs " + describe(lenient);
        for (const auto& r : strict.metaRecords)
            if (!r)
                return "parseRecords returned a null meta record";
    } catch (const Poco::Exception&) {
        // a malformed reply: the connector reports it as a failed operation
    } catch (const std::exception& e) {
        // Poco exceptions derive from std::exception, so their handler has to come first or each
        // refused reply would be reported here.
        return std::string("parseRecords threw outside the Poco family: ") + e.what();
    }
    return "";
}

std::string checkListing(const std::string& input) {
    quietLoggers();
    if (input.empty())
        return "";
    // The first byte picks the server kind and the rest is the reply: "0" is 48 and gives 0, "a"
    // is 97 and gives 1. Without the cast a negative char could give -1, an index outside the
    // arrays.
    const int kind = static_cast<unsigned char>(input[0]) % 2;
    Corvan::XmlRecordList entries;
    try {
        std::istringstream in(input.substr(1));
        entries = Corvan::CorvanXmlParser::parseRecords(in, "entry").records;
    } catch (const Poco::Exception&) {
        return ""; // the connector refuses the reply before the cache sees it
    }
    // Outside the try blocks, so a failed login leaves as an exception and is not mistaken for a
    // fault of the input.
    Corvan::Cache& cache = listingBench().cache(kind);
    try {
        cache.listings().cacheList(entries, "\\");
        std::string fault = checkFolder(cache, "\\");
        if (!fault.empty())
            return fault;
        // The same entries are then listed inside up to four of the folders they produced, so
        // paths are checked one level deeper too. The limit bounds the work for each input.
        int folders = 0;
        // The loop walks a list collected beforehand, whose shared pointers keep the records alive
        // while cacheList() runs for the subfolders.
        for (const auto& r : recordsOf(cache, "\\")) {
            // Files stop at the first test and do not use up the count; from the fifth folder on,
            // the second test skips them.
            if (!r->isDirectory() || ++folders > 4)
                continue;
            const std::string folder = r->getDisplayNameWithPathUtf8();
            cache.listings().cacheList(entries, folder);
            fault = checkFolder(cache, folder);
            if (!fault.empty())
                return fault;
        }
    } catch (const std::exception& e) {
        return std::string("cacheList let an exception escape: ") + e.what();
    }
    return "";
}

// Checks the server's decoder against wellFormedEscapes(): malformed text must be refused and
// well-formed text accepted. Then it sends the input through the client's encoder and the server's
// XML escaping and expects it back unchanged.
std::string checkFormCodec(const std::string& input) {
    const bool wellFormed = wellFormedEscapes(input);
    std::size_t escapes = 0;
    for (char c : input)
        escapes += c == '%';
    for (bool plus : {true, false}) {
        try {
            const std::string decoded = CorvanDev::percentDecode(input, plus);
            if (!wellFormed)
                return "percentDecode accepted a malformed escape";
            // Each escape turns three bytes into one: "a%20b" has 5 bytes and one escape, so 3
            // remain. Turning "+" into a blank keeps the length, so the same sum holds for both
            // values of plus.
            if (decoded.size() != input.size() - 2 * escapes)
                return "percentDecode produced " + std::to_string(decoded.size()) + " bytes";
        } catch (const CorvanDev::FormError&) {
            if (wellFormed)
                return "percentDecode refused a well-formed text";
        }
    }
    try {
        CorvanDev::FormFields fields = CorvanDev::decodeForm(input);
        if (!wellFormed)
            return "decodeForm accepted a malformed escape";
        if (fields.size() > input.size())
            return "decodeForm produced more fields than bytes";
    } catch (const CorvanDev::FormError&) {
        if (wellFormed)
            return "decodeForm refused a well-formed form";
    }

    // What the client encodes, the server must read back unchanged, as a value and as a field.
    const std::string encoded = Corvan::CorvanConnector::formEncode(input);
    try {
        if (CorvanDev::percentDecode(encoded, true) != input)
            return "value [" + encoded + "] does not decode back to the client's text";
        // The second field shows whether a separator slipped through unencoded: a bare "&" in the
        // value would give more than two fields.
        CorvanDev::FormFields fields = CorvanDev::decodeForm("path=" + encoded + "&x=1");
        if (fields.size() != 2 || fields[0].first != "path" || fields[0].second != input)
            return "form field [" + encoded + "] does not decode back to the client's text";
    } catch (const CorvanDev::FormError& e) {
        return "the server refused the client's encoding [" + encoded + "]: " + e.what();
    }

    // What the server lists as XML-safe must reach the client's parser unchanged.
    if (CorvanDev::isXmlSafe(input)) {
        // The name is wrapped in a complete reply, so the strict parser sees it as it would see a
        // real entry.
        const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><corvan><entry><name>" +
                                CorvanDev::xmlEscape(input) + "</name></entry></corvan>";
        try {
            std::istringstream in(doc);
            Corvan::XmlParseResult r = Corvan::CorvanXmlParser::parseRecords(in, "entry");
            // The count is tested first, since front() on an empty list is undefined.
            if (r.records.size() != 1 || (*r.records.front())["name"] != input)
                return "name escaped by the server reads back as " + describe(r.records);
        } catch (const Poco::Exception& e) {
            return "a name the server calls XML-safe breaks its reply: " + e.displayText();
        }
    }
    return "";
}

} // namespace CorvanFuzz
