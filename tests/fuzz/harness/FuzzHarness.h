#pragma once
// Checks that the fuzz targets and the regression tests share: each takes one hostile input,
// runs it through the real code and returns "" when the input was handled soundly, otherwise a
// sentence naming the rule it broke. A crash, a sanitizer report or an escaping exception is a
// finding as well; the libFuzzer targets abort on a non-empty answer, the regression tests
// expect an empty one.
//
// checkListing needs a cache that has logged in (the path translation is seeded by the login),
// so its first call starts two reference servers on loopback (a Linux and a Windows server
// kind), logs a cache into each in a temporary APPDATA and keeps them for the life of the
// process; the temporary folders are removed at exit. After that it sends nothing over the
// network: the listing reply is handed to the cache as if it had just been received.
//
// Thread safety: none; one fuzzing or test thread calls these.

#include <string>

namespace CorvanFuzz {

// A server reply through the record parser, both ways the program parses one: the lenient
// parse (never throws) and the connector's strict parse (Poco::Exception only).
std::string checkXmlReply(const std::string& input);

// The first byte picks the server kind (even: Linux, odd: Windows); the rest is a listing
// reply. Its entries go into the root listing and into the listing of every folder the root
// then shows. Every record must name an item directly inside its folder, with a drive path
// made of safe components and a local copy inside the account's cache tree.
std::string checkListing(const std::string& input);

// The reference server's form and percent decoders: malformed escapes are refused with
// FormError only, every text the client's encoder produces decodes back to itself, and every
// text the server lists as XML-safe reaches the client's parser unchanged once escaped.
std::string checkFormCodec(const std::string& input);

} // namespace CorvanFuzz
