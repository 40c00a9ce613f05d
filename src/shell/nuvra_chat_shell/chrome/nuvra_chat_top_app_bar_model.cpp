/*
 * Turns the bar's state into its texts and heights with plain functions that keep no state.
 */
#include "nuvra_chat_top_app_bar_model.h"

#include "core/nuvra_chat_strings.h"

namespace nuvra_chat
{

// Zero is a count like others and gives "0 messages"; only a missing count gives an empty text.
QString messageCountText(std::optional<qint64> count)
{
    if (!count)
        return {};
    if (*count == 1)
        return QStringLiteral("1 message");
    return QString::number(*count) + QStringLiteral(" messages");
}

// The order of the tests matters: "Sign in" must not flash up before the account is resolved.
QString topAppBarTitle(const TopAppBarState &state)
{
    if (!state.authResolved || state.persistentNavPending)
        return {};
    if (!state.isConnected)
        return QStringLiteral("Sign in");
    if (!state.hasSelectedChat)
        return {};
    const QString count = messageCountText(state.messageCount);
    if (count.isEmpty())
        return state.selectedChatTitle;
    return state.selectedChatTitle + QStringLiteral(" (") + count + QLatin1Char(')');
}

double topAppBarFullHeight(double titleLineHeight, bool hasTopInset)
{
    return titleLineHeight + 2 * (hasTopInset ? 12 : 16);
}

double topAppBarHeight(double fullHeight, double chromeProgress)
{
    return kTopAppBarCompactHeight + (fullHeight - kTopAppBarCompactHeight) * chromeProgress;
}

QString signInReasonDisplay(const QString &reason)
{
    if (trimWs(reason) == QLatin1String("timeout"))
        return QStringLiteral("QR code expired.");
    return reason;
}

} // namespace nuvra_chat
