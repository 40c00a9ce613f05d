/*
 * Puts the cloud account into the AI pane: a row for the signed-out state, a sign-in form, and the
 * handlers of the session menu. The form holds no sign-in state of its own: what the user types or
 * ticks goes to the cloud auth controller, and each change the controller reports comes back
 * through AiAccountControls, which syncs the address and refreshes the form. AiAccountControls
 * also watches the pane's services, building a new form when the auth controller is replaced and
 * moving its handlers when the menu controller is. It remembers the last cloud user id, so the
 * usage display is told only when the user really differs.
 */
#include "nuvra_chat_ai_account_controls.h"

#include "auth/nuvra_chat_cloud_auth_controller.h"
#include "config/nuvra_chat_backend_client.h"
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "nuvra_chat_ai_routine_controls.h"
#include "nuvra_chat_ai_usage_view.h"
#include "nuvra_chat_analysis_pane.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_account_sheets.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_shell_controllers.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "shell/nuvra_chat_shell/nuvra_chat_cloud_sign_in_buttons.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QApplication>
#include <QCheckBox>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>

namespace nuvra_chat
{

namespace
{

constexpr char32_t kGlyphMail = 0xE158;
constexpr char32_t kGlyphMarkEmailRead = 0xF18C;
constexpr char32_t kGlyphError = 0xE000;
constexpr int kContentMaxWidth = 400;

// The menu handlers must return a task even when the object they serve is gone; this one ends at
// once.
QCoro::Task<> nothingToDo()
{
    co_return;
}

// A symbol in a theme colour.
class ThemedGlyph : public QWidget
{
public:
    // The colour comes as a function of the theme, not as a value: paintEvent asks for it at every
    // paint, so the glyph never holds a colour of an earlier theme.
    ThemedGlyph(char32_t glyph, int size, std::function<QColor(const AppTheme &)> color, QWidget *parent = nullptr)
        : QWidget(parent), m_glyph(glyph), m_size(size), m_color(std::move(color))
    {
        setFixedSize(size, size);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // A repaint is enough on a theme change, because the colour is looked up while painting.
        connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
    }
    void setGlyph(char32_t glyph)
    {
        m_glyph = glyph;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        paintIcon(painter, QRectF(rect()), m_glyph, m_color(appTheme()), m_size);
    }

private:
    char32_t m_glyph;
    int m_size;
    std::function<QColor(const AppTheme &)> m_color;
};

// The failure under the sign-in: a symbol and the text on the error
// container colour.
class ErrorBox : public QWidget
{
public:
    // The caller makes the text and keeps its pointer to change the message later; the layout
    // makes it a child of this box. The stretches at both ends keep symbol and text together in
    // the middle.
    ErrorBox(ThemedText *text, QWidget *parent = nullptr) : QWidget(parent)
    {
        setObjectName(QStringLiteral("nuvra_chat-cloud-sign-in-error"));
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(8);
        row->addStretch(1);
        row->addWidget(
            new ThemedGlyph(kGlyphError, 20, [](const AppTheme &theme) { return theme.colors.onErrorContainer; }), 0,
            Qt::AlignVCenter);
        row->addWidget(text, 0, Qt::AlignVCenter);
        row->addStretch(1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(appTheme().colors.errorContainer);
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
};

QString consentHtml(const AppTheme &theme)
{
    // The link targets are the plain words "privacy" and "terms", which the linkActivated handler
    // compares; change them in both places. The link colour is written into the HTML, so the text
    // has to be built again for each theme.
    const QString link = QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:underline;\">%3</a>");
    const QString primary = theme.colors.primary.name();
    return QStringLiteral("I agree to the ") +
           link.arg(QStringLiteral("privacy"), primary, QStringLiteral("Privacy Policy")) + QStringLiteral(" and ") +
           link.arg(QStringLiteral("terms"), primary, QStringLiteral("Terms of Service")) + QStringLiteral(".");
}

// The consent text with its two links. Tab into it lands on its first link
// (Shift+Tab on its last), not on the text as a whole, where Enter would
// open nothing.
class ConsentLinksLabel : public QLabel
{
protected:
    void focusInEvent(QFocusEvent *event) override
    {
        QLabel::focusInEvent(event);
        // Focus from a mouse click or from code stays as QLabel set it; only the two Tab reasons
        // step on to a link, forwards for Tab and backwards for Shift+Tab.
        if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason)
            focusNextPrevChild(event->reason() == Qt::TabFocusReason);
    }
};

void styleEmailField(QLineEdit *field)
{
    // Runs when the field is made and again on every theme change, so each step has to replace
    // what the last run left.
    const AppTheme &theme = appTheme();
    const ColorScheme &c = theme.colors;
    field->setFont(theme.text.bodyLarge.font);
    field->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; "
                       "border-radius: 14px; padding: 10px 14px; }"
                       "QLineEdit:focus { border: 1px solid %4; }")
            .arg(c.surfaceContainerHigh.name(), c.onSurface.name(), c.outlineVariant.name(), c.primary.name()));
    // 40 device pixels at a ratio of 2 make a 20 by 20 icon in logical units, which are the units
    // the painter below draws in.
    QPixmap icon(40, 40);
    icon.setDevicePixelRatio(2);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    paintIcon(painter, QRectF(0, 0, 20, 20), kGlyphMail, c.onSurfaceVariant, 20);
    // Painting has to end before the pixmap is handed to the icon.
    painter.end();
    // The icon of the previous run is taken out first, or each theme change would put one more in
    // the field. The loop walks its own copy of the list, since removeAction changes the field's.
    const auto actions = field->actions();
    for (QAction *action : actions)
        field->removeAction(action);
    field->addAction(QIcon(icon), QLineEdit::LeadingPosition);
}

} // namespace

// --- AiSignedOutMessageRow ---

AiSignedOutMessageRow::AiSignedOutMessageRow(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("nuvra_chat-ai-signed-out-message"));
    // The row only displays something, so mouse events pass through to what lies behind it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(8);
    row->addStretch(1);
    row->addWidget(
        new ThemedGlyph(icons::aiSpark, 22,
                        [](const AppTheme &theme) { return withOpacity(theme.colors.onSurfaceVariant, 0.7); }),
        0, Qt::AlignVCenter);
    auto *title = new ThemedText(QStringLiteral("Nuvra Chat AI"), [](const AppTheme &theme) {
        return theme.text.titleLarge.withWeight(QFont::Medium)
            .withColor(withOpacity(theme.colors.onSurfaceVariant, 0.7));
    });
    title->setMaxLines(1);
    row->addWidget(title, 0, Qt::AlignVCenter);
    row->addStretch(1);
}

// --- CloudSignInStatusView ---

CloudSignInStatusView::CloudSignInStatusView(NuvraChatCloudAuthController *controller, Actions actions, QWidget *parent)
    : QScrollArea(parent), m_controller(controller), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("nuvra_chat-cloud-sign-in"));
    setFrameShape(QFrame::NoFrame);
    // A container only: the keyboard's Tab passes it by.
    setFocusPolicy(Qt::NoFocus);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);

    auto *page = new QWidget;
    page->setAutoFillBackground(false);
    auto *centre = new QHBoxLayout(page);
    centre->setContentsMargins(16, 16, 16, 16);
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("nuvra_chat-cloud-sign-in-status"));
    m_content->setMaximumWidth(kContentMaxWidth);
    centre->addWidget(m_content, 1, Qt::AlignVCenter);
    setWidget(page);

    auto *column = new QVBoxLayout(m_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // What is left of the height goes above and below: the view stays centred.
    column->addStretch(1);
    column->addWidget(new ThemedGlyph(icons::aiSpark, 48, [](const AppTheme &theme) { return theme.colors.primary; }),
                      0, Qt::AlignHCenter);
    column->addSpacing(16);
    m_headline = new ThemedText(QString(), [](const AppTheme &theme) {
        return theme.text.titleLarge.withWeight(QFont::DemiBold).withColor(theme.colors.onSurface);
    });
    m_headline->setObjectName(QStringLiteral("nuvra_chat-cloud-sign-in-headline"));
    m_headline->setAlignment(Qt::AlignHCenter);
    column->addWidget(m_headline);

    m_checking = new ThemedText(QString(), [](const AppTheme &theme) {
        return theme.text.bodyMedium.withColor(theme.colors.onSurfaceVariant);
    });
    m_checking->setObjectName(QStringLiteral("nuvra_chat-cloud-check-email-text"));
    m_checking->setAlignment(Qt::AlignHCenter);
    m_checking->setContentsMargins(0, 8, 0, 0);
    column->addWidget(m_checking);

    m_inputBlock = new QWidget;
    auto *input = new QVBoxLayout(m_inputBlock);
    input->setContentsMargins(0, 24, 0, 0);
    input->setSpacing(0);
    m_email = new QLineEdit;
    m_email->setObjectName(QStringLiteral("nuvra_chat-cloud-email-field"));
    m_email->setPlaceholderText(QStringLiteral("Your email"));
    m_email->setAlignment(Qt::AlignCenter);
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    styleEmailField(m_email);
    // textEdited comes only from the user's typing, not from setText, so an address written by
    // syncEmailFromController is not sent back to the controller.
    connect(m_email, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_controller)
            m_controller->updateEmail(text);
    });
    connect(m_email, &QLineEdit::returnPressed, this, [this] {
        // Without a valid address and the consent, Enter sends nothing.
        if (m_controller && m_controller->canSubmit())
            detach(m_controller->submit(), QStringLiteral("sending the sign-in link"));
    });
    input->addWidget(m_email);
    input->addSpacing(16);

    auto *consent = new QWidget;
    consent->setObjectName(QStringLiteral("nuvra_chat-cloud-privacy-copy"));
    auto *consentRow = new QHBoxLayout(consent);
    consentRow->setContentsMargins(0, 0, 0, 0);
    consentRow->setSpacing(10);
    m_consent = new QCheckBox;
    m_consent->setObjectName(QStringLiteral("nuvra_chat-cloud-privacy-checkbox"));
    m_consent->setAccessibleName(QStringLiteral("I agree to the Privacy Policy and Terms of Service."));
    m_consent->setFixedSize(24, 24);
    // The style's own focus mark on the box is too faint to find: the ring
    // every other control of the pane shows, around the box, which sits in
    // the middle of it (the style draws it at the left).
    const int indicator = m_consent->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, m_consent);
    // Half of what the indicator leaves of the 24 px goes to its left: an indicator of 16 px gets
    // a padding of 4. One wider than the box gets 0 instead of a negative padding.
    m_consent->setStyleSheet(
        QStringLiteral("QCheckBox { padding-left: %1px; spacing: 0px; }").arg(std::max(0, (24 - indicator) / 2)));
    KeyboardFocusRing::attachOutside(m_consent, 6, 3);
    // clicked, unlike toggled, is not emitted by setChecked, so only the user's own choice reaches
    // the controller.
    connect(m_consent, &QCheckBox::clicked, this, [this](bool checked) {
        if (m_controller)
            m_controller->updatePrivacyConsent(checked);
    });
    auto *copy = new ConsentLinksLabel;
    copy->setObjectName(QStringLiteral("nuvra_chat-cloud-privacy-text"));
    copy->setWordWrap(true);
    // Beside its box: the text starts at the box and wraps below itself.
    copy->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    copy->setTextFormat(Qt::RichText);
    copy->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The links are not addresses a browser could open; they have to arrive at linkActivated
    // below.
    copy->setOpenExternalLinks(false);
    // Tab stops on its links one by one.
    KeyboardFocusRing::attachOutside(copy, 6, 3);
    // Called once here and again on each theme change. The text is set anew as well, because a
    // palette does not reach the link colour inside the HTML.
    const auto styleCopy = [copy] {
        const AppTheme &theme = appTheme();
        copy->setFont(theme.text.bodySmall.font);
        QPalette palette = copy->palette();
        palette.setColor(QPalette::WindowText, theme.colors.onSurfaceVariant);
        copy->setPalette(palette);
        copy->setText(consentHtml(theme));
    };
    styleCopy();
    // Either action may be left empty, and its link then does nothing.
    connect(copy, &QLabel::linkActivated, this, [this](const QString &which) {
        if (which == QLatin1String("privacy") && m_actions.openPrivacy)
            m_actions.openPrivacy();
        else if (which == QLatin1String("terms") && m_actions.openTerms)
            m_actions.openTerms();
    });
    consentRow->addWidget(m_consent, 0, Qt::AlignVCenter);
    consentRow->addWidget(copy, 1, Qt::AlignVCenter);
    input->addWidget(consent);
    column->addWidget(m_inputBlock);

    m_error = new ThemedText(QString(), [](const AppTheme &theme) {
        return theme.text.bodyMedium.withColor(theme.colors.onErrorContainer);
    });
    m_error->setObjectName(QStringLiteral("nuvra_chat-cloud-sign-in-error-text"));
    m_error->setAlignment(Qt::AlignHCenter);
    // m_errorBox is this holder and not the coloured box itself, so hiding it also takes away the
    // 16 px gap above the box.
    auto *errorHolder = new QWidget;
    auto *errorColumn = new QVBoxLayout(errorHolder);
    errorColumn->setContentsMargins(0, 16, 0, 0);
    errorColumn->addWidget(new ErrorBox(m_error));
    m_errorBox = errorHolder;
    column->addWidget(m_errorBox);
    column->addStretch(1);

    // The field and the consent text keep plain copies of theme values, so both have to be styled
    // again.
    connect(&ThemeController::instance(), &ThemeController::changed, this, [this, styleCopy] {
        styleEmailField(m_email);
        styleCopy();
    });
    // Both calls come last because they write to the widgets made above. refresh does not touch
    // the address, hence the separate sync.
    syncEmailFromController();
    refresh();
}

void CloudSignInStatusView::syncEmailFromController()
{
    // Equal text is left alone, since setText would move the cursor to the end. Someone inserting
    // a letter in the middle of the address thus keeps their place when the controller reports
    // that same text back.
    if (!m_controller || m_email->text() == m_controller->emailInput())
        return;
    m_email->setText(m_controller->emailInput());
    m_email->setCursorPosition(int(m_email->text().size()));
}

void CloudSignInStatusView::refresh()
{
    // Once the controller is destroyed the view keeps showing its last state.
    if (!m_controller)
        return;
    const bool checking = m_controller->isCheckingEmail();
    const QString pending = trimWs(m_controller->pendingEmail());
    m_headline->setText(checking ? QStringLiteral("Check your email") : QStringLiteral("Sign in to Nuvra Chat AI"));
    m_checking->setText(QStringLiteral("Open the email sent to ") + pending +
                        QStringLiteral(" and tap the link to return to Nuvra Chat."));
    m_checking->setVisible(checking);
    // This has to come before the block is hidden: Qt moves the focus away from a widget that gets
    // hidden, and the test would then find it elsewhere. It holds only on the step from the form
    // to the e-mail request; later refreshes find the block hidden already, and the constructor's
    // finds it not yet shown.
    if (checking && m_inputBlock->isVisible() && m_inputBlock->isAncestorOf(QApplication::focusWidget()))
        handKeyboardToLinkButtons();
    m_inputBlock->setVisible(!checking);
    {
        // The box is only being brought in line with the controller, so nobody connected to it
        // should hear of a change. The block ends the silence before the box is enabled or
        // disabled.
        const QSignalBlocker blocker(m_consent);
        m_consent->setChecked(m_controller->privacyConsent());
    }
    // The consent cannot be changed while a link is being sent.
    m_consent->setEnabled(!m_controller->sending());
    // The failure is shown in either state, below the form or below the request to check the
    // e-mail; an empty text hides the box.
    const QString error = m_controller->error();
    m_error->setText(error);
    m_errorBox->setVisible(!error.isEmpty());
}

void CloudSignInStatusView::handKeyboardToLinkButtons()
{
    // Enter in the field sent the link and the field goes: the keyboard goes
    // to the bar's buttons for the link ("Back", "Resend link"), which hand
    // it on to the AI prompt once signed in.
    if (auto *buttons = detail::CloudSignInOperationButtons::inWindowOf(this, m_controller))
        buttons->takeKeyboard();
}

void CloudSignInStatusView::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    // The content is centred in at least the visible height.
    m_content->setMinimumHeight(std::max(0, viewport()->height() - 32));
}

// --- AiAccountControls ---

AiAccountControls::AiAccountControls(AnalysisPane *pane, AiUsageControls *usage)
    : QObject(pane), m_pane(pane), m_usage(usage)
{
    pane->setSignedOutView(new AiSignedOutMessageRow);
    // The id at the start is the baseline, so a first notification about the same user counts as
    // no change. Without usage controls it stays empty. It must be set before syncServices, which
    // may replace it.
    m_lastCloudUserId = usage ? usage->cloudUserId() : QString();
    syncServices();
    // The pane's controller reports every kind of change here; syncServices compares pointers and
    // does nothing when both services are the same.
    connect(&pane->controller(), &ChangeNotifier::changed, this, [this] { syncServices(); });
}

void AiAccountControls::syncServices()
{
    if (!m_pane || m_pane->controller().isDisposed())
        return;
    const AnalysisPaneServices &services = m_pane->controller().services();
    // The callbacks below are kept by the view and the menu controller and may be called after
    // this object is gone, so they hold a guarded pointer in place of a plain this.
    QPointer<AiAccountControls> self = this;
    // The form is rebuilt only for a different controller, so other changes in the pane leave its
    // focus and cursor alone.
    if (services.cloudAuthController != m_cloud.data()) {
        // Without this the replaced controller would go on driving the new form. On the first pass
        // the connection is empty and the call does nothing.
        disconnect(m_cloudConnection);
        m_cloud = services.cloudAuthController;
        if (m_cloud) {
            CloudSignInStatusView::Actions actions;
            actions.openPrivacy = [self] {
                if (self)
                    detach(self->openCloudPrivacyPolicy(), QStringLiteral("opening the privacy policy"));
            };
            actions.openTerms = [self] {
                if (self)
                    detach(self->openCloudTerms(), QStringLiteral("opening the terms"));
            };
            // The new view starts with the controller's address in its field.
            m_signIn = new CloudSignInStatusView(m_cloud, std::move(actions));
            m_pane->setCloudSignInView(m_signIn);
            m_cloudConnection =
                connect(m_cloud, &ChangeNotifier::changed, this, [this] { handleCloudSignInChanged(); });
            // The usage has to ask the same backend client that this sign-in uses.
            if (m_usage)
                m_usage->setClient(m_cloud->client());
            // Read after the client is set: the user that comes with the new client becomes the
            // baseline, and the next notification does not take them for a change.
            m_lastCloudUserId = m_usage ? m_usage->cloudUserId() : QString();
        }
    }
    if (services.sessionMenuController != m_menu) {
        // The handlers leave the old menu controller before the new one gets them, so the old menu
        // no longer reaches this pane.
        if (m_menu)
            m_menu->detach(this);
        m_menu = services.sessionMenuController;
        if (m_menu) {
            NuvraChatAiSessionMenuController::Handlers handlers;
            handlers.openPrivacy = [self]() { return self ? self->openCloudPrivacyPolicy() : nothingToDo(); };
            handlers.openTerms = [self]() { return self ? self->openCloudTerms() : nothingToDo(); };
            // The usage dialog belongs to the usage controls, so this handler watches their
            // lifetime and not that of this object.
            QPointer<AiUsageControls> usageControls = m_usage;
            handlers.showUsage = [usageControls]() {
                return usageControls ? usageControls->showUsageDialog() : nothingToDo();
            };
            m_menu->attach(this, std::move(handlers));
        }
    }
}

AiAccountControls::~AiAccountControls()
{
    // Only this pane's own attachment is removed; a newer pane keeps its own.
    if (m_menu)
        m_menu->detach(this);
}

QCoro::Task<> AiAccountControls::openCloudTerms()
{
    // Nothing is awaited, and a QCoro task starts running when it is called, so the page is opened
    // during the call itself. It is a task only because the menu's handlers have to return one.
    openLegalPage(nuvraChatTermsPageUrl());
    co_return;
}

QCoro::Task<> AiAccountControls::openCloudPrivacyPolicy()
{
    openLegalPage(nuvraChatPrivacyPageUrl());
    co_return;
}

void AiAccountControls::handleCloudSignInChanged()
{
    if (m_usage) {
        // The notification does not say what changed, so the id is compared with the remembered
        // one. A change between two users counts just as signing in or out does.
        const QString userId = m_usage->cloudUserId();
        if (userId != m_lastCloudUserId) {
            // Stored before the call, so that a notification arriving while the usage handles the
            // change finds the new id and does not start it a second time.
            m_lastCloudUserId = userId;
            m_usage->handleCloudUserChanged();
        }
    }
    if (m_signIn) {
        // The view is absent until the pane has been given an auth controller. The address goes
        // first and refresh then updates the rest; neither writes to the controller.
        m_signIn->syncEmailFromController();
        m_signIn->refresh();
    }
}

AiPaneRoutineAccountControls installAiRoutineAndAccountControls(AnalysisPane *pane, RoutineFormPickers pickers)
{
    AiPaneRoutineAccountControls installed;
    // The pane is used at once and must not be null; its services should already be set, since the
    // client for the usage controls is chosen from them here.
    const AnalysisPaneServices &services = pane->controller().services();
    NuvraChatBackendClient *client =
        services.cloudAuthController ? services.cloudAuthController->client() : nuvraChatResolveSupabaseClient();
    installed.routines = new AiRoutineControls(pane, std::move(pickers));
    // The usage controls are made before the account controls, which take them and read their user
    // id in the constructor.
    installed.usage = new AiUsageControls(pane, client);
    installed.account = new AiAccountControls(pane, installed.usage);
    return installed;
}

} // namespace nuvra_chat
