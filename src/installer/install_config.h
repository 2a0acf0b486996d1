#pragma once
// "Install.config", the installer's own XML settings: entries
// "/InstallerConfiguration/configData/Attributes/Entry" whose first
// attribute is a name and second its value. Read without the network and
// without expanding entities (an entity reference in a value is left out).

#include <optional>
#include <string>

namespace Corvell {

// The value of the first entry whose first attribute is `name` (exact
// case), or none. Raises std::runtime_error with the XML reader's text for
// a document it cannot read.
std::optional<std::string> installConfigValue(const std::string& document, const std::string& name);

// Whether the setting's value is a secret, never to be logged: its name
// holds "password", "passwd", "pwd", "passphrase", "key", "secret",
// "credential" or "token" in any case.
bool isSecretSetting(const std::string& name);

}  // namespace Corvell
