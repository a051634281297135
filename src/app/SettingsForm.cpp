/*
 * Turns raw form input into a settings record or a refusal text, and derives an account name from
 * a bare server address. The checks run in a fixed order and the first refusal wins. The caller's
 * list is replaced only after the last check has passed.
 */
#include "app/SettingsForm.h"

#include <vector>

namespace Corvan {

// A text shorter than the prefix, the empty one included, just compares unequal: compare clamps
// the length, and position 0 is valid for every string.
bool hasWebScheme(const std::string& url) {
    return url.compare(0, 7, "http://") == 0 || url.compare(0, 8, "https://") == 0;
}

std::string validateSettingsInput(const SettingsInput& input, XmlRecordList& settings) {
    if (!hasWebScheme(input.url))
        return kInvalidUrlText;
    const std::string urlProblem = Util::serverUrlProblem(input.url);
    if (!urlProblem.empty())
        return urlProblem;
    std::string account = input.account;
    for (char& c : account)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (account.empty())
        return kEmptyAccountText;
    if (account.find('@') != std::string::npos)
        return kEmailAccountText;
    const std::string accountProblem = Util::accountProblem(account);
    if (!accountProblem.empty())
        return accountProblem;
    if (input.password.empty())
        return kEmptyPasswordText;

    XmlRecord r = makeRecord();
    (*r)["url"] = input.url;
    (*r)["profile"] = account;
    (*r)["password"] = input.password;
    (*r)["remoteans"] = input.remoteAnswer;
    (*r)["mountpoint"] = input.mountPoint;
    settings = XmlRecordList{r};
    return std::string();
}

std::string accountFromUrl(const std::string& url) {
    std::vector<std::string> pieces;
    std::string cur;
    for (char c : url) {
        if (c == '/') {
            if (!cur.empty())
                pieces.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        pieces.push_back(cur);
    // A user name or password before the host is never taken for the account (nor shown there).
    if (pieces.size() != 2 || pieces[1].find('@') != std::string::npos)
        return std::string();
    // The first label of the host, empty pieces kept: ".example" names no account.
    return pieces[1].substr(0, pieces[1].find('.'));
}

} // namespace Corvan
