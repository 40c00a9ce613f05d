/*
 * Supplies the shell builder used when the composition options name none; each call makes a new
 * shell.
 */
#include "nuvra_chat_shell_seam.h"

#include "shell/nuvra_chat_shell.h"

namespace nuvra_chat
{

NuvraChatShellFactory nuvraChatMainShellFactory()
{
    return [](const NuvraChatShellServices &services, QWidget *parent) -> QWidget * {
        return new NuvraChatShell(services, parent);
    };
}

} // namespace nuvra_chat
