#pragma once

#include <QString>

namespace nuvra_chat::testing
{

// Points HOME, XDG_DATA_HOME (home/data) and XDG_RUNTIME_DIR at home and, the
// first time in a process, starts the keychain's secrets component unlocked
// with an empty password on the test's private session bus (in a folder of its
// own) and waits until it serves; later calls share that keychain. A request before
// that would make the bus start a second, locked keychain that can only be
// unlocked through a password prompt. False when it cannot be had.
bool startUnlockedKeyring(const QString &home);

} // namespace nuvra_chat::testing
