#pragma once

#include <QString>

namespace nuvra_chat
{

// The hosted backend's settings, fixed when the app is built (CMake cache
// variables NUVRA_CHAT_BACKEND_URL and NUVRA_CHAT_BACKEND_PUBLISHABLE_KEY,
// both empty by default: the app then has no cloud features).
struct NuvraChatCloudConfig {
    static QString supabaseUrl();            // trimmed
    static QString supabasePublishableKey(); // trimmed
    // Both settings are non-blank.
    static bool isSupabaseConfigured();

    // The model names sent with AI requests: the first non-blank of the task's
    // own setting and the shared one, else the built-in default.
    static QString defaultAiModel();
    static QString tableAiModel();
};

} // namespace nuvra_chat
