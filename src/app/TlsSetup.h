#pragma once
// The program's TLS set-up: which certificate authorities the connector trusts for the server.
//
// By default the system's CA store (as every program on the machine), plus a CA file an
// administrator names in the override file, <cafile>/path/to/company-ca.pem</cafile>, which
// `corvandrive-headless --configure --ca-file F` writes. See docs/https.md.
//
// Use: initializeTls() once at start, after the program folder is entered and before any
// connector exists. Failures are logged; the program then runs with whatever could be set up.

#include <string>

namespace Corvan {

/// Key of the override file (config.xml) naming an extra CA file (PEM) trusted for the server.
constexpr const char* kCaFileKey = "cafile";

/// The CA file the override file names, "" when none.
std::string configuredCaFile();

/// Makes `file` the override file's cafile (as an absolute path), keeping the rest of the file.
/// Refused (false, with `reason`) when `file` holds no PEM certificate or the override file
/// exists but cannot be parsed (it is never overwritten then).
bool storeCaFile(const std::string& file, std::string& reason);

/// CorvanConnector::initializeSsl with the configured CA file; logs instead of throwing.
void initializeTls();

/// The title of the box that shows a refusal of the server's certificate.
constexpr const char* kCertificateProblemTitle = "Secure Connection Failed";
/// True when a login's message is a certificate or TLS refusal rather than the server's word.
bool isTlsProblem(const std::string& message);

} // namespace Corvan
