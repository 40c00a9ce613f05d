/*
 * Runs the account dialogs as coroutines: a sheet is built from the callbacks in an io struct and
 * awaited, and the value that its closing button or row hands to OverlayHost::close decides the
 * next step. The small builders at the top make such buttons, and the two painted widgets serve as
 * rows inside the sheets. A missing result ends a flow without any action. The opening widget can
 * be destroyed while a coroutine is suspended, so it travels as a QPointer and is tested again
 * after a wait before it is used.
 */
#include "nuvra_chat_account_sheets.h"

#include "core/nuvra_chat_strings.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_top_app_bar.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "theme/nuvra_chat_app_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_snack_bars.h"
#include "utils/nuvra_chat_url_opener.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#ifndef NUVRA_CHAT_WEBSITE_URL
// Applies only when the build defines no address itself. The privacy and terms pages are derived
// from the same value, so overriding it moves them too.
#define NUVRA_CHAT_WEBSITE_URL "https://nuvrad.com"
#endif

namespace nuvra_chat
{

namespace
{

constexpr char32_t kLogoutSymbol = 0xE9BA;
constexpr char32_t kPrivacySymbol = 0xF0DC;
constexpr char32_t kDocumentSymbol = 0xE873;
// Serves both as the button's closing value and as the text runWhatsAppAccountSheet compares the
// result with, so the two cannot drift apart.
const QString kLogoutValue = QStringLiteral("logout");

// A button that closes the overlay it is in with a value.
AppActionButton *closingButton(AppActionButton::Options options, QVariant value)
{
    // The tap handler needs a pointer to the button, which exists only after construction. The
    // button is therefore made first and given its options a second time with onTap filled in; an
    // onTap set by the caller is replaced.
    auto *button = new AppActionButton(options);
    QPointer<AppActionButton> guard = button;
    options.onTap = [guard, value] {
        if (guard)
            OverlayHost::close(guard, value);
    };
    button->setOptions(options);
    return button;
}

QPushButton *textButton(const QString &label, const QVariant &value)
{
    auto *button = new QPushButton(label);
    // The visible label is part of the object name: "Cancel" gives
    // "nuvra_chat-text-button-Cancel". Rewording a label therefore also changes the name the
    // widget is found by.
    button->setObjectName(QStringLiteral("nuvra_chat-text-button-") + label);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(44);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0 12px; background: transparent; }"));
    followTextStyle(button, [](const AppTheme &theme) {
        return theme.text.labelLarge.withColor(withAlpha(theme.colors.onSurface, 0.6));
    });
    // The button is also the connection's context, so the connection ends with it and the raw
    // pointer in the lambda is valid whenever the lambda runs.
    QObject::connect(button, &QPushButton::clicked, button, [button, value] { OverlayHost::close(button, value); });
    return button;
}

} // namespace

QUrl nuvraChatWebsiteUrl()
{
    // Trimmed because the macro's text comes from the build settings, where stray blanks would
    // become part of the address.
    return QUrl(trimWs(QStringLiteral(NUVRA_CHAT_WEBSITE_URL)));
}

QUrl nuvraChatPrivacyPageUrl()
{
    QUrl url = nuvraChatWebsiteUrl();
    // setPath replaces the whole path instead of appending to it: a configured site ending in /en
    // still gives /privacy, not /en/privacy.
    url.setPath(QStringLiteral("/privacy"));
    return url;
}

QUrl nuvraChatTermsPageUrl()
{
    QUrl url = nuvraChatWebsiteUrl();
    url.setPath(QStringLiteral("/tos"));
    return url;
}

void openLegalPage(const QUrl &url)
{
    // A page the opener would refuse is silently not opened.
    if (url.isValid() && UrlOpener::shared().canOpen(url))
        detach(UrlOpener::shared().open(url), QStringLiteral("Opening a page"));
}

std::optional<QString> moreActionsDescription(const QString &deviceId)
{
    const QString id = trimWs(deviceId);
    // An id of nothing but blanks counts as absent, so the sheet gets no description at all
    // instead of a label with nothing behind it.
    if (id.isEmpty())
        return std::nullopt;
    return QStringLiteral("Device ID: ") + id;
}

QString aiSessionDescription(const QString &email)
{
    const QString address = trimWs(email);
    if (address.isEmpty())
        return QStringLiteral("You are logged in to Nuvra Chat AI.");
    return QStringLiteral("You are logged in as ") + address + QLatin1Char('.');
}

QString aiSessionLogoutDescription(const QString &email)
{
    const QString address = trimWs(email);
    // Without an address the sentence still has to read well: it becomes "This signs you out of
    // ...", otherwise the address takes the place of "you".
    const QString who = address.isEmpty() ? QStringLiteral("you") : address;
    return QStringLiteral("This signs ") + who +
           QStringLiteral(" out of Nuvra Chat AI on this device. Your chats and WhatsApp connection stay in place.");
}

AiSessionMenuRow::AiSessionMenuRow(char32_t icon, const QString &title, const QString &subtitle, bool destructive,
                                   const QString &key, QWidget *parent)
    : QAbstractButton(parent), m_icon(icon), m_title(title), m_subtitle(subtitle), m_destructive(destructive)
{
    setObjectName(key);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    setAttribute(Qt::WA_Hover);
}

QSize AiSessionMenuRow::sizeHint() const
{
    // The height is the 38 pixel icon tile plus 8 pixels above and below it; a change of the tile
    // size in paintEvent has to be matched here.
    return {300, 38 + 16};
}

void AiSessionMenuRow::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = appTheme();
    const ColorScheme &c = theme.colors;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Hover, press and keyboard focus share one highlight, which is doubled in strength while the
    // row is held down. WA_Hover, set in the constructor, makes Qt repaint the row when the
    // pointer enters or leaves.
    if (underMouse() || isDown() || hasFocus()) {
        QPainterPath ink;
        ink.addRoundedRect(QRectF(rect()), 16, 16);
        painter.fillPath(ink, withAlpha(c.onSurface, isDown() ? 0.08 : 0.04));
    }
    // Centred vertically: at the hinted height of 54 the tile starts at y = 8.
    const QRectF tile(2, (height() - 38) / 2.0, 38, 38);
    const QColor iconColor = m_destructive ? c.error : c.onSurface;
    const QColor tileColor = m_destructive ? withAlpha(c.errorContainer, 0.55) : withAlpha(c.primaryContainer, 0.5);
    QPainterPath tilePath;
    tilePath.addRoundedRect(tile, 14, 14);
    painter.fillPath(tilePath, tileColor);
    paintIcon(painter, tile, m_icon, iconColor, 20);

    // QRectF::right() is the true edge, here 2 + 38 = 40, so the text starts at 52. In a row 300
    // wide that leaves 300 - 52 - 2 = 246 for it; a row narrower than the tile gives 0 instead of
    // a negative width.
    const double left = tile.right() + 12;
    const double width = std::max(0.0, this->width() - left - 2);
    const TextBlock title(m_title, theme.text.titleMedium.withWeight(QFont::DemiBold), width, 1);
    const TextBlock subtitle(m_subtitle, theme.text.bodySmall, width, 1);
    // Title, a gap of 2 and subtitle are centred as one block, so the same gap has to appear here
    // and in the subtitle's position below.
    const double total = title.size().height() + 2 + subtitle.size().height();
    const double top = (height() - total) / 2;
    title.draw(painter, QPointF(left, top), width, Qt::AlignLeft, iconColor);
    subtitle.draw(painter, QPointF(left, top + title.size().height() + 2), width, Qt::AlignLeft,
                  withAlpha(c.onSurface, 0.62));
}

SwitchRow::SwitchRow(const QString &title, const QString &subtitle, QWidget *parent)
    : QAbstractButton(parent), m_title(title), m_subtitle(subtitle)
{
    // Being checkable lets QAbstractButton flip the state on a click or the space key and emit
    // toggled; the class itself only paints the state.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
}

QSize SwitchRow::sizeHint() const
{
    return {300, 56};
}

void SwitchRow::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = appTheme();
    const ColorScheme &c = theme.colors;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 52 wide track ends 4 pixels before the right edge: in a row 300 wide it spans 244 to
    // 296. Those 4 pixels leave room for the focus ring, which reaches 3 pixels out plus half of
    // its 1.5 pen.
    const QRectF track(width() - 56, (height() - 32) / 2.0, 52, 32);
    // The text ends 12 pixels before the track, at 232 in a row 300 wide, and never gets a
    // negative width.
    const double textWidth = std::max(0.0, track.left() - 12);
    const TextBlock title(m_title, theme.text.bodyLarge, textWidth, 2);
    const TextBlock subtitle(m_subtitle, theme.text.bodyMedium, textWidth, 2);
    const double total = title.size().height() + subtitle.size().height();
    const double top = (height() - total) / 2;
    title.draw(painter, QPointF(0, top), textWidth, Qt::AlignLeft, c.onSurface);
    subtitle.draw(painter, QPointF(0, top + title.size().height()), textWidth, Qt::AlignLeft, c.onSurfaceVariant);

    QPainterPath trackPath;
    trackPath.addRoundedRect(track, 16, 16);
    painter.fillPath(trackPath, isChecked() ? c.primary : c.surfaceContainerHighest);
    // Only the off state has an outline. No brush has been set yet, so drawPath strokes the edge
    // and leaves the fill beneath it untouched.
    if (!isChecked()) {
        painter.setPen(QPen(c.outline, 2));
        painter.drawPath(trackPath);
    }
    // This is a diameter, halved when drawn. The centre stays 16 pixels from the track's end, half
    // its height, so the larger knob keeps a margin of 4 pixels and the smaller one of 8.
    const double knob = isChecked() ? 24 : 16;
    const QPointF centre(isChecked() ? track.right() - 16 : track.left() + 16, track.center().y());
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? c.onPrimary : c.outline);
    painter.drawEllipse(centre, knob / 2, knob / 2);
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(c.primary, 1.5));
        // The radius grows with the outset, 16 + 3 = 19, which keeps the ring parallel to the
        // track's round ends.
        painter.drawRoundedRect(track.adjusted(-3, -3, 3, 3), 19, 19);
    }
}

QCoro::Task<> runWhatsAppAccountSheet(QPointer<QWidget> from, WhatsAppAccountIo io)
{
    if (!from)
        co_return;
    // Callbacks may be left unset, and calling an empty std::function throws, so each one is
    // tested before use. Without a busy callback the account counts as idle.
    const bool busy = io.busy && io.busy();
    // The button keeps the state of the moment the sheet opened.
    auto *logout = closingButton(
        {
            .label = QStringLiteral("Log out"),
            .icon = kLogoutSymbol,
            .destructive = true,
            .showIcon = true,
            .disabled = busy,
            .key = QStringLiteral("nuvra_chat-whatsapp-logout-button"),
        },
        kLogoutValue);
    UnifiedOverlay::Options options{
        .title = QStringLiteral("More Actions"),
        .description = moreActionsDescription(io.deviceId ? io.deviceId() : QString()),
        .actions = {logout},
        .key = QStringLiteral("nuvra_chat-whatsapp-more-actions"),
    };
    const std::optional<QVariant> result = co_await UnifiedOverlay::show(from, std::move(options));
    // The widget may have been destroyed while the sheet was open, hence the second test of from.
    // A sheet closed without a value ends here as well.
    if (!result || result->toString() != kLogoutValue || !from)
        co_return;
    co_await confirmWhatsAppLogout(from, std::move(io));
}

// Asks first, then logs out, reads the error text, clears the archive if chosen and reloads the
// chats. The order matters: the error text says something about this log-out only after logout has
// finished, and clearing before that could delete data of an account that is still linked.
QCoro::Task<> confirmWhatsAppLogout(QPointer<QWidget> from, WhatsAppAccountIo io)
{
    if (!from)
        co_return;
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("nuvra_chat-whatsapp-logout-content"));
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new ThemedText(
        QStringLiteral("This disconnects the linked-device session. You may sign in again later."),
        [](const AppTheme &theme) { return theme.text.bodyMedium.withColor(theme.colors.onSurfaceVariant); }));
    layout->addSpacing(8);
    auto *removeData = new SwitchRow(QStringLiteral("Remove local WhatsApp data"),
                                     QStringLiteral("Avoid constantly removing local archives."));
    removeData->setObjectName(QStringLiteral("nuvra_chat-whatsapp-logout-remove-data"));
    layout->addWidget(removeData);

    // Cancel closes with false and a dismissed dialog may give no result; the test after the wait
    // treats both as a refusal.
    auto *cancel = textButton(QStringLiteral("Cancel"), false);
    auto *confirm = closingButton({.label = QStringLiteral("Log out"),
                                   .primary = true,
                                   .key = QStringLiteral("nuvra_chat-whatsapp-logout-confirm")},
                                  true);
    UnifiedOverlay::Options options{
        .title = QStringLiteral("Log out of WhatsApp?"),
        .content = content,
        .actions = {cancel, confirm},
        .actionsAlignment = Qt::AlignRight,
        .asDialog = true,
        .key = QStringLiteral("nuvra_chat-whatsapp-logout-dialog"),
    };
    // The switch's state outlives the dialog's widgets.
    auto removeChosen = std::make_shared<bool>(false);
    // The lambda owns a share of the flag and writes to it while the switch lives; the coroutine's
    // own share keeps the last value readable after the switch is gone.
    QObject::connect(removeData, &QAbstractButton::toggled, removeData,
                     [removeChosen](bool on) { *removeChosen = on; });
    const std::optional<QVariant> result = co_await UnifiedOverlay::show(from, std::move(options));
    // The account services go with the view that opened the dialog.
    if (!result || !result->toBool() || !from)
        co_return;
    const bool remove = *removeChosen;

    if (io.logout)
        co_await io.logout();
    if (!from)
        co_return;
    // Failure is recognised by text alone, as logout does not throw: an error that is empty or
    // only blanks means success.
    const QString error = io.error ? trimWs(io.error()) : QString();
    if (!error.isEmpty()) {
        // The sidecar did not confirm the log-out: nothing local is removed.
        AppSnackBars::showError(remove
                                    ? QStringLiteral("Log out failed, so your local WhatsApp data was kept. ") + error
                                    : QStringLiteral("Log out failed. ") + error);
        co_return;
    }
    if (!remove)
        co_return;
    // The chats are reloaded after the archive is cleared, so that the reload does not pick up
    // what is about to vanish. Clearing is another wait, so from is tested once more before the
    // reload.
    if (io.clearLocalArchive)
        co_await io.clearLocalArchive();
    if (from && io.reloadChats)
        co_await io.reloadChats();
}

QCoro::Task<bool> confirmAiSessionLogout(QPointer<QWidget> from, QString email)
{
    if (!from)
        co_return false;
    auto *cancel = textButton(QStringLiteral("Cancel"), false);
    auto *confirm = closingButton(
        {
            .label = QStringLiteral("Logout"),
            .icon = kLogoutSymbol,
            .destructive = true,
            .showIcon = true,
            .key = QStringLiteral("nuvra_chat-ai-session-confirm-logout-button"),
        },
        true);
    UnifiedOverlay::Options options{
        .title = QStringLiteral("Logout of Nuvra Chat AI?"),
        .description = aiSessionLogoutDescription(email),
        .actions = {cancel, confirm},
        .actionsAlignment = Qt::AlignRight,
        .key = QStringLiteral("nuvra_chat-ai-session-logout-sheet"),
    };
    const std::optional<QVariant> result = co_await UnifiedOverlay::show(from, std::move(options));
    // A dismissed sheet and the false of Cancel both yield false here, so callers need no third
    // case.
    co_return result && result->toBool();
}

QCoro::Task<> runAiSessionSheet(QPointer<QWidget> from, AiSessionIo io)
{
    if (!from)
        co_return;
    // Read once, on opening: the header and the later confirmation then name the same address even
    // if the account changes in between.
    const QString email = io.signedInEmail ? io.signedInEmail() : QString();
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("nuvra_chat-ai-session-sheet-content"));
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *header = new QWidget(content);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(14);
    headerLayout->addWidget(new BrandMark(48, true, header), 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto *title = new ThemedText(QStringLiteral("Nuvra Chat AI"), [](const AppTheme &theme) {
        return theme.text.headlineSmall.withColor(theme.colors.onSurface).withWeight(QFont::DemiBold);
    });
    auto *description = new ThemedText(aiSessionDescription(email), [](const AppTheme &theme) {
        return theme.text.bodyMedium.withColor(withAlpha(theme.colors.onSurface, 0.7));
    });
    description->setMaxLines(2);
    texts->addWidget(title);
    texts->addWidget(description);
    headerLayout->addLayout(texts, 1);
    layout->addWidget(header);
    layout->addSpacing(24);

    // The outer lambda may capture by reference because it is called only before the sheet is
    // awaited. The click handler runs later, so it copies the row pointer and the action.
    const auto row = [&](char32_t icon, const QString &text, const QString &subtitle, bool destructive,
                         const QString &key, AiSessionAction action) {
        auto *item = new AiSessionMenuRow(icon, text, subtitle, destructive, key, content);
        QObject::connect(item, &QAbstractButton::clicked, item,
                         [item, action] { OverlayHost::close(item, int(action)); });
        layout->addWidget(item);
    };
    row(kPrivacySymbol, QStringLiteral("Privacy"), QStringLiteral("Open the Privacy Policy"), false,
        QStringLiteral("nuvra_chat-ai-session-privacy-row"), AiSessionAction::privacy);
    row(kDocumentSymbol, QStringLiteral("Terms"), QStringLiteral("Open the Terms of Service"), false,
        QStringLiteral("nuvra_chat-ai-session-terms-row"), AiSessionAction::terms);
    // Extra space sets the destructive row apart from the two that only open a page.
    layout->addSpacing(6);
    row(kLogoutSymbol, QStringLiteral("Logout"), QStringLiteral("Sign out of Nuvra Chat AI on this device"), true,
        QStringLiteral("nuvra_chat-ai-session-logout-row"), AiSessionAction::logout);

    UnifiedOverlay::Options options{.content = content, .key = QStringLiteral("nuvra_chat-ai-session-sheet")};
    const std::optional<QVariant> result = co_await UnifiedOverlay::show(from, std::move(options));
    // The missing result must be caught before the conversion below: privacy is the enum's value
    // 0, which a default number would be mistaken for.
    if (!result || !from)
        co_return;
    switch (static_cast<AiSessionAction>(result->toInt())) {
    case AiSessionAction::privacy: {
        // The attached pane gets the first chance. The web page opens when there is no handler or
        // when it answers false, so the user ends up with one page, not two.
        bool opened = false;
        if (io.openPrivacy)
            opened = co_await io.openPrivacy();
        if (!opened)
            openLegalPage(nuvraChatPrivacyPageUrl());
        break;
    }
    case AiSessionAction::terms: {
        bool opened = false;
        if (io.openTerms)
            opened = co_await io.openTerms();
        if (!opened)
            openLegalPage(nuvraChatTermsPageUrl());
        break;
    }
    case AiSessionAction::logout: {
        const bool confirmed = co_await confirmAiSessionLogout(from, email);
        if (confirmed && from && io.signOut) {
            // Unlike the WhatsApp operations, signOut may throw. Catching it here lets the sheet's
            // coroutine end normally instead of passing the exception on to whoever started it.
            try {
                co_await io.signOut();
            } catch (...) {
                // The sign-in controller keeps the failure as its error text.
            }
        }
        break;
    }
    }
}

QCoro::Task<> runAiUsage(QPointer<QWidget> from, AiSessionIo io)
{
    bool shown = false;
    if (io.showUsage)
        shown = co_await io.showUsage();
    // The request itself does not depend on from; only the message is dropped when the view that
    // asked has gone.
    if (!shown && from)
        AppSnackBars::showError(QStringLiteral("AI usage is not available."));
}

QCoro::Task<> showPrivacySheet(QPointer<QWidget> from)
{
    if (!from)
        co_return;
    UnifiedOverlay::Options options{
        .title = QStringLiteral("Privacy"),
        .description = QStringLiteral("Your data stays local by signing in."),
        .key = QStringLiteral("nuvra_chat-privacy-sheet"),
    };
    co_await UnifiedOverlay::show(from, std::move(options));
}

} // namespace nuvra_chat
