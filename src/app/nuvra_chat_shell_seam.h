#pragma once

#include <functional>

class QWidget;

namespace nuvra_chat
{

class NuvraChatAuthController;
class NuvraChatCloudAiApi;
class NuvraChatDataController;
class NuvraChatNavRepository;
class NuvraChatRoutineRepository;
class NuvraChatRoutineRunner;
class NuvraChatTableRepository;

// What the main window's content is built from. The four cache services are
// null without a cache. The composition root owns all of them and keeps
// them alive for as long as the content it built lives.
struct NuvraChatShellServices {
    NuvraChatAuthController *authController = nullptr;
    NuvraChatDataController *dataController = nullptr;
    NuvraChatCloudAiApi *aiApi = nullptr;
    NuvraChatNavRepository *navRepository = nullptr;
    NuvraChatTableRepository *tableRepository = nullptr;
    NuvraChatRoutineRepository *routineRepository = nullptr;
    NuvraChatRoutineRunner *routineRunner = nullptr;
};

// Builds the main window's content over one runtime's services.
using NuvraChatShellFactory = std::function<QWidget *(const NuvraChatShellServices &services, QWidget *parent)>;

// The app's main shell.
NuvraChatShellFactory nuvraChatMainShellFactory();

} // namespace nuvra_chat
