#pragma once

#include <QString>

namespace nuvra_chat
{

// The environment variables that point a run of the app at a backend on
// this machine (a test double), whatever the build's setting. Only a
// loopback address written as an IP literal is taken, so they can never send
// a sign-in to another host.
inline constexpr char kNuvraChatLoopbackBackendUrlVariable[] = "NUVRA_CHAT_LOOPBACK_BACKEND_URL";
inline constexpr char kNuvraChatLoopbackBackendKeyVariable[] = "NUVRA_CHAT_LOOPBACK_BACKEND_KEY";

// The hosted backend's settings, fixed when the app is built (CMake cache
// variables NUVRA_CHAT_BACKEND_URL and NUVRA_CHAT_BACKEND_PUBLISHABLE_KEY,
// both empty by default: the app then has no cloud features). A run may
// replace both with a backend on loopback (the variables above, both set).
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

namespace detail
{

// The address when it is an http(s) address of a loopback IP literal with
// nothing but a port and a path besides (no user, no query, no fragment);
// empty otherwise. Host names ("localhost" too) are refused: what they name
// is decided outside the app.
QString loopbackBackendUrl(const QString &text);

} // namespace detail

} // namespace nuvra_chat
