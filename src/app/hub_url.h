#pragma once
// URLs the hub opens its window on.

#include <string>

namespace tolvane::app {

// The OS user name (USERNAME, trimmed); empty when not set.
std::string currentOSUser();
// Adds user=<OS user> when the URL has no user parameter or an empty first
// one; parameters are re-encoded and sorted by name. Unchanged when there is
// no user name or the URL does not parse.
std::string appendUserQuery(const std::string& url);
std::string appendUserQueryFor(const std::string& url, const std::string& user);  // for tests
// "http://" is put in front of a remote address without a scheme.
std::string normalizeRemoteURL(const std::string& remote);
// The port of a listen address ("0.0.0.0:9000" → 9000); 8787 when it has none
// or it is not a positive whole number.
int portOfListenAddr(const std::string& addr);

}  // namespace tolvane::app
