#pragma once

#include "shell/nuvra_chat_shell.h"

#include <functional>

class QWidget;

namespace nuvra_chat
{

// Builds the main window's content over one runtime's services. The
// composition root owns every service and keeps it alive for as long as the
// content it built lives.
using NuvraChatShellFactory = std::function<QWidget *(const NuvraChatShellServices &services, QWidget *parent)>;

// The app's main shell.
NuvraChatShellFactory nuvraChatMainShellFactory();

} // namespace nuvra_chat
