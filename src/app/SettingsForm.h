#pragma once
// The settings form's rules, shared by the dialog's "&Ok" and by `corvandrive-headless
// --configure`, so that both accept and refuse exactly the same input.
//
// Use: fill a SettingsInput from the fields, call validateSettingsInput; on success it hands
// back the settings list to store (Util::setSettings), otherwise the text of the box to show
// under kInvalidCredentialsTitle. accountFromUrl is what the URL field's change handler uses
// to guess the account from a bare server address.
// Failure: pure functions, they never throw.

#include "config/Settings.h" // the texts of the URL and account refusals
#include "connector/XmlRecord.h"

#include <string>

namespace Corvan {

constexpr const char* kInvalidCredentialsTitle = "Invalid Credentials";
constexpr const char* kInvalidUrlText =
    "Invalid Device URL specified! URL must be of the form http://xyz or https://xyz";
constexpr const char* kEmptyAccountText = "Invalid account specified";
constexpr const char* kEmailAccountText =
    "Invalid account name specified, Account name cannot be your email address";
constexpr const char* kEmptyPasswordText = "Enter password to connect!";

/// What the user typed (UTF-8).
struct SettingsInput {
    std::string url;
    std::string account;
    std::string password;
    std::string remoteAnswer;
    std::string mountPoint;
};

/// Checks in the dialog's order (URL scheme, then what else is wrong with the URL
/// (Util::serverUrlProblem), empty account, "@" in the account, what else is wrong with the
/// account (Util::accountProblem), empty password) and stops at the first failure. Returns "" when the input
/// is valid and then sets `settings` to one record with url, profile (ASCII lower-cased), password, remoteans
/// and mountpoint; otherwise returns the refusal text and leaves `settings` untouched.
std::string validateSettingsInput(const SettingsInput& input, XmlRecordList& settings);

/// True when url starts with "http://" or "https://" (case-sensitive). Also the rule for
/// which addresses the program will ever hand to the system's opener.
bool hasWebScheme(const std::string& url);

/// The account implied by a bare server address: the first label of the host when the URL is
/// exactly a scheme and a host (trailing slashes allowed), e.g. "https://bob.corvan.net/" ->
/// "bob". Returns "" when the URL has a path after the host, carries a user name or password,
/// or the label is empty; the
/// caller then leaves the account field alone.
std::string accountFromUrl(const std::string& url);

} // namespace Corvan
