// Folder listings and the file-explorer application's operations: delete, rename or move,
// create folder. All are form POSTs whose values (paths, names) are percent-encoded.

#include "connector/CorvanConnector.h"
#include "connector/ListingEntry.h"
#include "connector/XmlParser.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>

namespace Corvan {

namespace {
// The listing request of a server folder (both ways of reading its reply share it).
ServerExchange::Request listingRequest(const std::string& path, int showHidden) {
    ServerExchange::Request r;
    r.post = true;
    r.path = "/core/getfilelist";
    r.urlLevel = Poco::Message::PRIO_DEBUG;
    // The body may be logged because it carries a folder path and a number, no credential; a field
    // holding a secret would need this off.
    r.logBody = true;
    r.logStatus = false;
    // Encoding keeps the path one field: the & in a folder named R&D would otherwise end it and
    // start another.
    r.body = "path=" + ServerExchange::formEncode(path) + "&showhidden=" + std::to_string(showHidden);
    r.recordElement = "entry";
    r.maxReplyBytes = 0;    // bounded by its entries instead (maxListingEntries)
    r.deadlineGrows = true; // a large folder served at a healthy pace lists whole
    // Listing twice changes nothing on the server, so the request may go again when a kept
    // connection proves closed. The delete, move and create requests below do not set this.
    r.idempotent = true;
    return r;
}
} // namespace

// Collects the reply in a local handler and hands it over only once the exchange and both reads
// have succeeded. On false, records and metaRecords still hold what the caller passed in; on true
// their old contents are replaced, not appended to.
bool CorvanConnector::getFileList(const std::string& path, XmlRecordList& records, XmlRecordList& metaRecords,
                                  int showHidden) {
    static const std::string op = "Corvan::CorvanConnector::getFileList";
    if (!server.checkAuthenticated("Not authenticated. Cannot get File list"))
        return false;
    try {
        CorvanXmlHandler handler("entry");
        handler.setMaxRecords(maxListingEntries());
        server.exchange(listingRequest(path, showHidden), nullptr, &handler);
        // Both results are fetched before either swap: an exception in the second read would
        // otherwise leave new records beside old metaRecords.
        XmlRecordList entries = handler.getRecords();
        XmlRecordList meta = handler.getMetaRecords();
        records.swap(entries);
        metaRecords.swap(meta);
        return true;
    } catch (const Poco::Exception& e) {
        server.log(Poco::Message::PRIO_ERROR, op + " : listing of [" + path + "] failed: " + e.displayText());
        return false;
    }
}

// Works like getFileList but fills ListingEntry objects, and its request always carries
// showhidden=1. A caller holding 200 entries has 3 after a successful listing of 3, and still its
// 200 after a failure.
bool CorvanConnector::listFolder(const std::string& path, std::deque<ListingEntry>& entries) {
    static const std::string op = "Corvan::CorvanConnector::getFileList";
    if (!server.checkAuthenticated("Not authenticated. Cannot get File list"))
        return false;
    try {
        // Parsed as it arrives; a listing past the cap stops there, and what was parsed of it
        // goes with `parsed`: the caller keeps what it had.
        std::deque<ListingEntry> parsed;
        ListingHandler handler(parsed, maxListingEntries());
        server.exchange(listingRequest(path, 1), nullptr, &handler);
        entries.swap(parsed);
        return true;
    } catch (const Poco::Exception& e) {
        server.log(Poco::Message::PRIO_ERROR, op + " : listing of [" + path + "] failed: " + e.displayText());
        return false;
    }
}

bool CorvanConnector::deleteRemoteFile(const std::string& path, const std::string& name) {
    static const std::string op = "Corvan::CorvanConnector::deleteRemoteFile";
    // Cleared before the login check, so that even a refusal there does not leave an earlier
    // operation's message to be taken for this one's.
    state.setLastMessage(std::string());
    if (!server.checkAuthenticated("Not authenticated. Cannot get delete remote file"))
        return false;
    try {
        ServerExchange::Request r;
        r.post = true;
        r.path = "/app/explorer/deletefile";
        r.urlLevel = Poco::Message::PRIO_DEBUG;
        r.logBody = true;
        r.body = "path=" + formEncode(path) + "&name=" + formEncode(name);
        r.recordElement = "command";
        // The exchange runs first and judgeCommand decides the result from its records; if the
        // exchange throws, the catch below logs it and returns false. False is therefore no proof
        // that the file still exists: the reply may have been lost after the server acted.
        return server.judgeCommand(server.exchange(r), op + ": Delete failed. ",
                                   "Delete of file " + name + " in folder " + path + " Successful!");
    } catch (const Poco::Exception& e) {
        server.log(Poco::Message::PRIO_ERROR, op + " : Caught Exception " + e.displayText() + " (deleting [" +
                                                  name + "] in [" + path + "])");
        return false;
    }
}

bool CorvanConnector::renameOrMoveRemoteFile(const std::string& fromPath, const std::string& toPath) {
    static const std::string op = "Corvan::CorvanConnector::renameOrMoveRemoteFile";
    state.setLastMessage(std::string());
    if (!server.checkAuthenticated("Not authenticated. Cannot rename or move file"))
        return false;
    try {
        ServerExchange::Request r;
        r.post = true;
        r.path = "/app/explorer/renameormove";
        r.urlLevel = Poco::Message::PRIO_DEBUG;
        r.logBody = true;
        // Nothing here tells a rename from a move: both send this same form, and the server has
        // only the two paths to go by.
        r.body = "fromname=" + formEncode(fromPath) + "&toname=" + formEncode(toPath);
        r.recordElement = "command";
        return server.judgeCommand(server.exchange(r), op + ": Rename or Move failed. ",
                                   "Rename or Move of File " + fromPath + " to " + toPath + " Successful!");
    } catch (const Poco::Exception& e) {
        server.log(Poco::Message::PRIO_ERROR, op + " : Caught Exception " + e.displayText() + " (moving [" +
                                                  fromPath + "] to [" + toPath + "])");
        return false;
    }
}

// Takes the name before the path, the reverse of deleteRemoteFile. Both are strings, so swapped
// arguments compile and go out in the wrong fields.
bool CorvanConnector::createRemoteFolder(const std::string& name, const std::string& path) {
    static const std::string op = "Corvan::CorvanConnector::createRemoteFolder";
    state.setLastMessage(std::string());
    if (!server.checkAuthenticated("Not authenticated. Cannot create remote folder"))
        return false;
    try {
        ServerExchange::Request r;
        r.post = true;
        r.path = "/app/explorer/createfolder";
        r.urlLevel = Poco::Message::PRIO_DEBUG;
        r.logBody = true;
        r.body = "path=" + formEncode(path) + "&name=" + formEncode(name);
        r.recordElement = "command";
        return server.judgeCommand(server.exchange(r), op + ": Folder create failed. ",
                                   "Folder " + name + " in Path " + path + " create Successful!");
    } catch (const Poco::Exception& e) {
        server.log(Poco::Message::PRIO_ERROR, op + " : Caught Exception " + e.displayText() + " (creating [" +
                                                  name + "] in [" + path + "])");
        return false;
    }
}

} // namespace Corvan
