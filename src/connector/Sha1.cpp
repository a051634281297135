/*
 * Hashes the whole string in one update on an engine local to the call, so calls share no state.
 */
#include "connector/Sha1.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>

namespace Corvan {

std::string sha1Hex(const std::string& data) {
    Poco::SHA1Engine engine;
    engine.update(data);
    // DigestEngine::digestToHex writes lower-case digits.
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace Corvan
