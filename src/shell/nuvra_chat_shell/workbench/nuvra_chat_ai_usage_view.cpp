/*
 * Shows the AI usage dialog and keeps its numbers current. AiUsageControls subscribes to the
 * stored summary of the cloud user, keeps the latest in m_usage and emits usageChanged when it
 * differs; pulls run beside this, and their results are not read here but reach the display
 * through the subscription. Subscription, store and sync hang on the nav repository and the
 * client, so they are rebuilt when either is replaced. An open dialog follows the signal, hides a
 * period that has ended and passes the rest to AiUsageSummaryContent, which rebuilds its chart
 * only when the segments differ.
 */
#include "nuvra_chat_ai_usage_view.h"

#include "config/nuvra_chat_backend_client.h"
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_time.h"
#include "data/ai/nuvra_chat_ai_usage_sync.h"
#include "data/nav/nuvra_chat_nav_ai_usage_store.h"
#include "nuvra_chat_analysis_pane.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace nuvra_chat
{

namespace
{

constexpr char32_t kGlyphUsage = 0xE26B;
constexpr int kBarWidth = 28;
constexpr int kBarMax = 100;
constexpr int kLabelsGap = 8;

TextStyle countStyle(const AppTheme &theme)
{
    return theme.text.labelMedium.withWeight(QFont::Bold).withColor(theme.colors.onSurface);
}
TextStyle percentStyle(const AppTheme &theme)
{
    return theme.text.labelSmall.withColor(theme.colors.onSurfaceVariant);
}
TextStyle labelStyle(const AppTheme &theme)
{
    return theme.text.labelSmall.withColor(theme.colors.onSurfaceVariant);
}

// The compact symbol button of the prompt composer. A tap takes no focus,
// so it leaves the keyboard focus in the prompt field.
class AiUsageButton : public QAbstractButton
{
public:
    explicit AiUsageButton(QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("nuvra_chat-ai-usage-button"));
        setToolTip(QStringLiteral("AI usage"));
        setAccessibleName(QStringLiteral("AI usage"));
        setCursor(Qt::PointingHandCursor);
        // Tab reaches it; a click leaves the keyboard in the prompt.
        setFocusPolicy(Qt::TabFocus);
        setFixedSize(28, 28);
        KeyboardFocusRing::attach(this, -1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ColorScheme &colors = appTheme().colors;
        if (underMouse())
            painter.fillRect(rect(), withOpacity(colors.onSurface, 0.06));
        paintIcon(painter, QRectF(4, 4, 20, 20), kGlyphUsage, withOpacity(colors.onSurfaceVariant, 0.8), 20);
    }
};

// The total line, centred and scrolling sideways when it is wider than the
// dialog.
class UsageTotalLine : public QScrollArea
{
public:
    explicit UsageTotalLine(ThemedText *text)
    {
        setObjectName(QStringLiteral("nuvra_chat-ai-usage-total-line-scroll"));
        setFrameShape(QFrame::NoFrame);
        // A container only: the keyboard's Tab passes it by.
        setFocusPolicy(Qt::NoFocus);
        // Lets the row fill the viewport, which gives the text room to be centred; a row that
        // needs more width scrolls instead.
        setWidgetResizable(true);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setAutoFillBackground(false);
        viewport()->setAutoFillBackground(false);
        setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("nuvra_chat-ai-usage-total-line"));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(text, 0, Qt::AlignCenter);
        setWidget(row);
        // setWidget turns the fill on: the line lies on the dialog's surface.
        row->setAutoFillBackground(false);
        m_text = text;
    }
    // The height follows the text with 4 px to spare. The same size is the minimum, so a tight
    // layout cannot cut the line, which has no vertical scroll bar to reach the rest.
    QSize sizeHint() const override { return {200, m_text->sizeHint().height() + 4}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    ThemedText *m_text;
};

} // namespace

// --- AiUsageTaskBarChart ---

AiUsageTaskBarChart::AiUsageTaskBarChart(QList<AiUsageTaskSegment> segments, QWidget *parent)
    : QWidget(parent), m_segments(std::move(segments))
{
    setObjectName(QStringLiteral("nuvra_chat-ai-usage-task-chart"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The names below the bars wrap in their columns, so a narrower chart can need more height.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
}

// Heights are relative to the largest share, not to 100 percent: shares of 40 and 10 give 100 and
// 25 px. If no task has a share, all heights are 0.
QList<int> AiUsageTaskBarChart::barHeights() const
{
    double largest = 0;
    for (const auto &segment : m_segments)
        largest = std::max(largest, segment.usagePercent);
    QList<int> heights;
    for (const auto &segment : m_segments)
        heights.append(aiUsageBarHeight(segment.usagePercent, largest));
    return heights;
}

// Height of the tallest name at this width. The column less 4 px and the limit of two lines must
// match the label in paintEvent, or names would be cut or leave a gap. At 320 px, four segments
// give columns of 80 px and 76 px for each name.
int AiUsageTaskBarChart::labelsHeight(int width) const
{
    if (m_segments.isEmpty())
        return 0;
    const double column = double(width) / m_segments.size();
    double tallest = 0;
    for (const auto &segment : m_segments)
        tallest = std::max(tallest, TextBlock(segment.label, labelStyle(appTheme()), column - 4, 2).size().height());
    return int(std::ceil(tallest));
}

int AiUsageTaskBarChart::heightForWidth(int width) const
{
    return kAreaHeight + kLabelsGap + labelsHeight(width);
}

QSize AiUsageTaskBarChart::sizeHint() const
{
    // Before the first layout the width says little, so the height is worked out for at least 320
    // px.
    return {320, heightForWidth(std::max(width(), 320))};
}

void AiUsageTaskBarChart::paintEvent(QPaintEvent *)
{
    if (m_segments.isEmpty())
        return;
    const AppTheme &theme = appTheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double column = double(width()) / m_segments.size();
    const QList<int> heights = barHeights();
    const TextStyle count = countStyle(theme);
    const TextStyle percent = percentStyle(theme);
    const double countHeight = count.lineSpacing();
    const double percentHeight = percent.lineSpacing();
    for (qsizetype i = 0; i < m_segments.size(); ++i) {
        const AiUsageTaskSegment &segment = m_segments[i];
        const double left = column * i;
        // Bars end just above the 1 px baseline at the bottom of the area. With kAreaHeight at
        // 144, a bar of 100 px starts at 43 and its percent text ends at 37, which leaves 37 px
        // for the two lines of text. A bar of height 0 puts the texts right above the baseline.
        const double barTop = kAreaHeight - 1 - heights[i];
        if (heights[i] > 0) {
            QPainterPath bar;
            const QRectF box(left + (column - kBarWidth) / 2, barTop, kBarWidth, heights[i]);
            // Half the shorter side rounds the ends fully: 14 px for a tall bar, 2 px for the
            // lowest one of 4 px.
            bar.addRoundedRect(box, std::min(box.width(), box.height()) / 2, std::min(box.width(), box.height()) / 2);
            painter.fillPath(bar, segment.color);
        }
        // The texts are stacked upwards from the bar's top, first the percent and then the count,
        // so they move with the height of the bar.
        const double percentTop = barTop - 6 - percentHeight;
        painter.setFont(percent.font);
        painter.setPen(percent.color);
        painter.drawText(QRectF(left, percentTop, column, percentHeight), Qt::AlignCenter,
                         formatAiUsagePercent(segment.usagePercent));
        painter.setFont(count.font);
        painter.setPen(count.color);
        painter.drawText(QRectF(left, percentTop - countHeight, column, countHeight), Qt::AlignCenter,
                         QString::number(segment.requestCount));
        const TextBlock label(segment.label, labelStyle(theme), column - 4, 2);
        label.draw(painter, QPointF(left + 2, kAreaHeight + kLabelsGap), column - 4, Qt::AlignHCenter,
                   labelStyle(theme).color);
    }
    // The baseline the columns stand on.
    painter.fillRect(QRectF(0, kAreaHeight - 1, width(), 1), withOpacity(theme.colors.outline, 0.2));
}

// --- AiUsageSummaryContent ---

AiUsageSummaryContent::AiUsageSummaryContent(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("nuvra_chat-ai-usage-summary"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The holder keeps the chart's place above the total while the chart itself is replaced. Its
    // bottom margin is the gap between the two and goes away when the holder is hidden.
    m_chartHolder = new QWidget;
    auto *holder = new QVBoxLayout(m_chartHolder);
    holder->setContentsMargins(0, 0, 0, 28);
    column->addWidget(m_chartHolder);
    m_total = new ThemedText(QStringLiteral("0.00%"), [](const AppTheme &theme) {
        return theme.text.headlineMedium.withWeight(QFont::Bold).withColor(theme.colors.onSurface);
    });
    m_total->setObjectName(QStringLiteral("nuvra_chat-ai-usage-total"));
    m_total->setMaxLines(1);
    column->addWidget(new UsageTotalLine(m_total));
    // Starts in the state without usage: no chart and a total of 0.00%. It needs m_chartHolder and
    // m_total, so it comes last.
    setSummary(std::nullopt);
}

QString AiUsageSummaryContent::totalText() const
{
    return m_total->text();
}

void AiUsageSummaryContent::setSummary(const std::optional<NuvraChatAiUsageSummary> &summary)
{
    const QList<AiUsageTaskSegment> segments = aiUsageTaskSegments(summary, appTheme().colors);
    // The comparison includes the colours, so a call after a theme change can rebuild the chart
    // even if the numbers are the same. An update that changes no segment keeps the widget.
    if (!m_chart || m_chart->segments() != segments) {
        delete m_chart;
        // Cleared at once because no new chart follows when there are no segments, and chart() and
        // the visibility below read the pointer.
        m_chart = nullptr;
        if (!segments.isEmpty()) {
            m_chart = new AiUsageTaskBarChart(segments);
            m_chartHolder->layout()->addWidget(m_chart);
            // A child added to a shown holder stays hidden without this.
            m_chart->show();
        }
    }
    m_chartHolder->setVisible(m_chart != nullptr);
    m_total->setText(aiUsageTotalLabel(summary));
    // The chart may have come, gone or changed its height, so the layout around has to ask for the
    // size again.
    updateGeometry();
}

// --- AiUsageControls ---

AiUsageControls::AiUsageControls(AnalysisPane *pane, NuvraChatBackendClient *client)
    : QObject(pane), m_pane(pane), m_client(client), m_hasClient(client != nullptr),
      m_nav(pane->controller().services().navRepository)
{
    // Listening starts before the first pull, which syncUsageSync sends.
    syncSubscription();
    syncUsageSync();
    // A cache that opens after the pane brings the store of the usage.
    connect(&pane->controller(), &ChangeNotifier::changed, this, [this] { syncServices(); });
    // Pulls run while the app is in front; coming back pulls at once.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            // Does nothing without a sync. The new timer first fires after a full interval, hence
            // the separate pull.
            setPullTimerActive(true);
            pull(NuvraChatAiUsagePullType::resume);
        } else {
            setPullTimerActive(false);
        }
    });
}

AiUsageControls::~AiUsageControls()
{
    m_subscription.cancel();
}

QString AiUsageControls::cloudUserId() const
{
    // Empty both without a client and without a session; syncSubscription tells the two apart by
    // m_hasClient.
    if (!m_client)
        return {};
    const auto session = m_client->currentSession();
    return session ? session->user.id : QString();
}

bool AiUsageControls::pullTimerActive() const
{
    return m_timer && m_timer->isActive();
}

void AiUsageControls::setUsage(std::optional<NuvraChatAiUsageSummary> usage)
{
    // The subscription may deliver an equal summary again; only a real change reaches the
    // listeners.
    if (usage == m_usage)
        return;
    m_usage = std::move(usage);
    emit usageChanged();
}

void AiUsageControls::syncServices()
{
    // The controller may be disposed while the pane still exists, so this is checked before its
    // services are read.
    if (!m_pane || m_pane->controller().isDisposed())
        return;
    NuvraChatNavRepository *nav = m_pane->controller().services().navRepository;
    // The controller reports other changes too. Without this test each of them would clear the
    // usage and start a new pull.
    if (nav == m_nav)
        return;
    m_nav = nav;
    // The old summary came from the other repository and must not stay visible until the new one
    // answers, or for good if there is none.
    setUsage(std::nullopt);
    syncSubscription();
    syncUsageSync();
}

void AiUsageControls::setClient(NuvraChatBackendClient *client)
{
    // The pointer alone is not enough: after a client was destroyed m_client reads null while
    // m_hasClient is still true, and setClient(nullptr) must then still switch to the mode without
    // a cloud.
    if (client == m_client.data() && m_hasClient == (client != nullptr))
        return;
    m_client = client;
    m_hasClient = client != nullptr;
    setUsage(std::nullopt);
    syncSubscription();
    syncUsageSync();
}

void AiUsageControls::syncSubscription()
{
    // Cancelled before any early return, so that a previous user or repository can no longer set
    // the usage.
    m_subscription.cancel();
    NuvraChatNavRepository *nav = m_nav;
    if (!m_pane || !nav)
        return;
    const QString userId = cloudUserId();
    // With a client but no user nothing is shown. m_hasClient remembers that a client was given
    // even after it was destroyed, so its loss does not fall through to the query with an empty
    // user, which is meant for an app without a cloud.
    if (m_hasClient && userId.isEmpty()) {
        setUsage(std::nullopt);
        return;
    }
    m_subscription = nav->watchLatestAiUsageSummary(userId).listen(
        this, [this](const std::optional<NuvraChatAiUsageSummary> &summary) { setUsage(summary); });
}

void AiUsageControls::syncUsageSync()
{
    // Teardown runs from the user to the used: the timer calls into the sync, and the sync was
    // given a plain pointer to the store.
    setPullTimerActive(false);
    m_sync.reset();
    m_store.reset();
    NuvraChatNavRepository *nav = m_nav;
    if (!m_pane || !nav || !m_client)
        return;
    m_store = std::make_unique<NuvraChatNavAiUsageStore>(*nav);
    m_sync = std::make_unique<NuvraChatAiUsageSync>(m_client, m_store.get());
    // Must follow the creation of m_sync, since the timer is refused without one.
    setPullTimerActive(true);
    pull(NuvraChatAiUsagePullType::periodic);
}

void AiUsageControls::setPullTimerActive(bool active)
{
    if (!active) {
        delete m_timer;
        m_timer = nullptr;
        return;
    }
    // A second activation keeps the running timer and so does not push back its next pull.
    if (!m_sync || m_timer)
        return;
    m_timer = new QTimer(this);
    m_timer->setInterval(kPullIntervalMs);
    connect(m_timer, &QTimer::timeout, this, [this] { pull(NuvraChatAiUsagePullType::periodic); });
    m_timer->start();
}

void AiUsageControls::pull(NuvraChatAiUsagePullType kind)
{
    if (!m_sync)
        return;
    // The sync and the kind are passed as parameters, not captured: parameters are kept with the
    // coroutine, while the lambda is a temporary that is gone once this statement ends. The
    // QPointer covers a sync replaced before the body runs.
    detach(
        [](QPointer<NuvraChatAiUsageSync> sync, NuvraChatAiUsagePullType kind) -> QCoro::Task<> {
            if (sync)
                co_await sync->pull(kind);
        }(m_sync.get(), kind),
        QStringLiteral("pulling the AI usage"));
}

void AiUsageControls::handleCloudUserChanged()
{
    // Cleared first so that the previous user's numbers disappear even if the new user has none
    // stored. After a sign-out the usage stays empty and no pull is sent.
    setUsage(std::nullopt);
    syncSubscription();
    if (!cloudUserId().isEmpty())
        pull(NuvraChatAiUsagePullType::signIn);
}

QCoro::Task<> AiUsageControls::showUsageDialog()
{
    if (!m_pane)
        co_return;
    // The dialog does not wait for this pull: it opens with the stored usage and changes when a
    // newer summary arrives.
    pull(NuvraChatAiUsagePullType::sheetOpen);
    auto *description = new ThemedText(QString(), [](const AppTheme &theme) {
        return theme.text.bodyMedium.withColor(theme.colors.onSurfaceVariant);
    });
    description->setObjectName(QStringLiteral("nuvra_chat-ai-usage-description"));
    auto *content = new AiUsageSummaryContent;
    // The connection below ends with content, but the description is a separate widget that may go
    // earlier, so it is checked on its own.
    const QPointer<ThemedText> shownDescription = description;
    const auto follow = [this, shownDescription, content] {
        // The clock is read on each update. A summary whose period has ended gives none here,
        // which shows as 0 requests and 0.00%.
        const auto shown = displayAiUsageSummary(m_usage, appClock().nowUtc());
        if (shownDescription)
            shownDescription->setText(formatAiUsageDialogDescription(shown));
        content->setSummary(shown);
    };
    // Fills both widgets before the overlay is shown, as the signal only reports later changes.
    follow();
    // Whatever arrives while the dialog is open shows at once.
    const QMetaObject::Connection connection = connect(this, &AiUsageControls::usageChanged, content, follow);
    UnifiedOverlay::Options dialog;
    dialog.title = QStringLiteral("AI Usage");
    dialog.descriptionWidget = description;
    dialog.content = content;
    dialog.asDialog = true;
    dialog.key = QStringLiteral("nuvra_chat-ai-usage-dialog");
    // The controls may be destroyed while the dialog is open, so no member is touched after the
    // wait without this check.
    QPointer<AiUsageControls> self = this;
    co_await UnifiedOverlay::show(m_pane, dialog);
    if (self)
        disconnect(connection);
}

QAbstractButton *AiUsageControls::createUsageButton(QWidget *parent)
{
    auto *button = new AiUsageButton(parent);
    QPointer<AiUsageControls> self = this;
    // The button is the context, so the connection ends with it. It belongs to its own parent and
    // may outlive the controls; a click then does nothing.
    connect(button, &QAbstractButton::clicked, button, [self] {
        if (self)
            detach(self->showUsageDialog(), QStringLiteral("showing the AI usage"));
    });
    return button;
}

} // namespace nuvra_chat
