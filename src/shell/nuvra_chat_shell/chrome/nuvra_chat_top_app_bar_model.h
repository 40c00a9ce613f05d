#pragma once

#include <QString>

#include <optional>

namespace nuvra_chat
{

// What the top app bar reads from the account, the data controller and the
// effective navigation; the bar redraws only when this changes.
struct TopAppBarState {
    bool authResolved = false;
    bool hasSelectedChat = false;
    bool isConnected = false;
    std::optional<qint64> messageCount{};
    bool persistentNavPending = false;
    QString selectedChatTitle{};

    bool operator==(const TopAppBarState &) const = default;
};

// The title beside the brand: empty until the account and the navigation are
// known, "Sign in" while WhatsApp is not linked, else the selected chat's
// title with its message count in brackets.
QString topAppBarTitle(const TopAppBarState &state);

// "1 message", "<n> messages"; "" without a count.
QString messageCountText(std::optional<qint64> count);

// The height of the full top bar for a title line height; 12 px when
// compact, growing with the chrome progress (0 compact, 1 full).
double topAppBarFullHeight(double titleLineHeight, bool hasTopInset = false);
double topAppBarHeight(double fullHeight, double chromeProgress);
inline constexpr double kTopAppBarCompactHeight = 12;
// Below this window height the bar collapses.
inline constexpr int kCompactWindowHeight = 500;

// The text a sign-in failure reason shows: "timeout" becomes "QR code
// expired.", anything else is kept as it is.
QString signInReasonDisplay(const QString &reason);

} // namespace nuvra_chat
