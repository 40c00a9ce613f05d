/*
 * Builds the widgets for a table answer and paints the two that draw themselves. The pane
 * controller supplies a view of the turn; a proposal becomes a column of description, markdown,
 * change lines, preview and status, and each button of the view becomes a decision button that
 * starts work on the controller. The change box and the status line read the theme both when they
 * are measured and when they paint, so the two calculations have to stay in step, or text is cut
 * off or leaves gaps.
 */
#include "nuvra_chat_ai_table_proposal_card.h"

#include "core/nuvra_chat_async.h"
#include "nuvra_chat_ai_markdown_body.h"
#include "nuvra_chat_ai_pane_widgets.h"
#include "nuvra_chat_analysis_pane_controller.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <cmath>

namespace nuvra_chat
{

namespace
{

// heightForWidth counts this gap before each line but the first, while paintEvent steps over it
// after each line.
constexpr int kLineGap = 7;
constexpr int kBoxPadding = 10;

TextStyle lineStyle(const AppTheme &theme)
{
    return theme.text.bodySmall.withWeight(QFont::DemiBold);
}

} // namespace

// Lines past the limit are dropped here, once, so measuring and painting work on the same list.
AiProposalActionBox::AiProposalActionBox(QList<ProposalActionLine> lines, QWidget *parent)
    : QWidget(parent), m_lines(lines.mid(0, kMaxProposalActionLines))
{
    setObjectName(QStringLiteral("nuvra_chat-table-proposal-action-code"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Lines wrap, so the layout has to ask for the height that goes with the width it gives.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The whole line as one string, used to measure it and to draw it when it wraps.
QString AiProposalActionBox::lineText(const ProposalActionLine &line) const
{
    return line.detail.isEmpty() ? line.text : line.text + QStringLiteral(" \u00B7 ") + line.detail;
}

// The 24 is the 16 pixel icon and an 8 pixel gap. At width 400 the text gets 400 - 20 - 24 = 356
// pixels, and two lines no taller than their icons need 20 + 16 + 7 + 16 = 59. Keep the sums equal
// to those in paintEvent.
int AiProposalActionBox::heightForWidth(int width) const
{
    const TextStyle style = lineStyle(appTheme());
    int height = 2 * kBoxPadding;
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        const TextBlock block(lineText(m_lines[i]), style, qMax(1, width - 2 * kBoxPadding - 24));
        height += qMax(16, int(std::ceil(block.size().height()))) + (i ? kLineGap : 0);
    }
    return height;
}

QSize AiProposalActionBox::sizeHint() const
{
    // The huge width asks for whatever room the layout has; the height is only an estimate for a
    // width of 400, as heightForWidth answers for the real one.
    return {QWIDGETSIZE_MAX / 4, heightForWidth(400)};
}

void AiProposalActionBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppTheme &theme = appTheme();
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(theme.colors.primaryContainer, 0.45));
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
    const TextStyle style = lineStyle(theme);
    const TextStyle detailStyle = theme.text.bodySmall;
    double y = kBoxPadding;
    for (const auto &line : std::as_const(m_lines)) {
        const QColor glyph = line.destructive ? theme.colors.error : theme.colors.primary;
        const QColor text = line.destructive ? theme.colors.error : theme.colors.onSurface;
        const double textWidth = qMax(1, width() - 2 * kBoxPadding - 24);
        // Measured with title and detail together, even when they are drawn apart below, so that
        // the step to the next line matches heightForWidth.
        const TextBlock block(lineText(line), style, textWidth);
        paintIcon(painter, QRectF(kBoxPadding, y, 16, 16), line.glyph, glyph, 16);
        // The title in the line's colour, the detail muted behind it.
        const TextBlock title(line.text, style, textWidth);
        // Two colours work only while everything fits on one line, since the detail starts at the
        // title's right edge. A wrapped line is drawn as one block in one colour.
        if (block.lineCount() == 1 && !line.detail.isEmpty()) {
            title.draw(painter, QPointF(kBoxPadding + 24, y), textWidth, Qt::AlignLeft, text);
            const double offset = title.size().width();
            TextBlock(QStringLiteral(" \u00B7 ") + line.detail, detailStyle, textWidth - offset)
                .draw(painter, QPointF(kBoxPadding + 24 + offset, y), textWidth - offset, Qt::AlignLeft,
                      withOpacity(theme.colors.onSurfaceVariant, 0.8));
        } else {
            block.draw(painter, QPointF(kBoxPadding + 24, y), textWidth, Qt::AlignLeft, text);
        }
        y += qMax(16, int(std::ceil(block.size().height()))) + kLineGap;
    }
}

AiProposalStatusLine::AiProposalStatusLine(const QString &status, std::optional<QDateTime> time, QWidget *parent)
    : QWidget(parent), m_status(status), m_time(std::move(time))
{
    setObjectName(QStringLiteral("nuvra_chat-table-proposal-status"));
    // Without a time a click changes nothing, so the hand is shown only with one.
    if (m_time)
        setCursor(Qt::PointingHandCursor);
}

// Empty when there is no time; sizeHint and paintEvent then leave out the time and the gap before
// it.
QString AiProposalStatusLine::timeText() const
{
    if (!m_time)
        return {};
    return m_fullTime ? detail::formatFullTimestamp(*m_time) : detail::formatTimeOfDay(*m_time);
}

// An empty status takes no room, even with a time set. Otherwise a status of 80 pixels and a time
// of 40 give a width of 80 + 8 + 40 + 2 = 130.
QSize AiProposalStatusLine::sizeHint() const
{
    if (m_status.isEmpty())
        return {0, 0};
    // Measured in the fonts it is painted in: the status in DemiBold.
    const QFont font = appTheme().text.labelMedium.font;
    QFont statusFont = font;
    statusFont.setWeight(QFont::DemiBold);
    const QFontMetrics metrics(font);
    const QFontMetrics statusMetrics(statusFont);
    const QString time = timeText();
    const int width =
        statusMetrics.horizontalAdvance(m_status) + (time.isEmpty() ? 0 : 8 + metrics.horizontalAdvance(time));
    return {width + 2, std::max(metrics.height(), statusMetrics.height()) + 8};
}

void AiProposalStatusLine::paintEvent(QPaintEvent *)
{
    if (m_status.isEmpty())
        return;
    QPainter painter(this);
    const AppTheme &theme = appTheme();
    QFont font = theme.text.labelMedium.font;
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(theme.colors.onSurfaceVariant);
    // The top 8 pixels are the extra height from sizeHint and set the line off from what is above
    // it.
    const QRectF area(0, 8, width(), height() - 8);
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, m_status);
    const QString time = timeText();
    if (time.isEmpty())
        return;
    // Taken while font is still DemiBold, the weight the status was drawn in; the regular weight
    // would misplace the time.
    const int offset = QFontMetrics(font).horizontalAdvance(m_status) + 8;
    painter.setFont(theme.text.labelMedium.font);
    painter.setPen(withOpacity(theme.colors.onSurfaceVariant, 0.72));
    painter.drawText(area.adjusted(offset, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, time);
}

void AiProposalStatusLine::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_time && event->button() == Qt::LeftButton) {
        m_fullTime = !m_fullTime;
        // The full date has another width than the time of day, so the layout must ask for the
        // size again before the repaint.
        updateGeometry();
        update();
    }
}

// The controller is used unchecked once the turn has a payload, so it must not be null then. Body
// and buttons are made without a parent, and the caller has to take them over. An answer with raw
// output but no proposal gets an empty column as its body.
std::optional<AiTablePayload> tableAssistantPayload(AnalysisPaneController *controller,
                                                    const AiConversationMessage &turn)
{
    if (!turn.result || !tableTurnHasPayload(*turn.result))
        return std::nullopt;
    const NuvraChatAiResult &result = *turn.result;
    const TableTurnView view = controller->tableTurnView(turn);
    AiTablePayload payload;

    auto *card = new AiColumn;
    card->setObjectName(QStringLiteral("nuvra_chat-table-proposal-card"));
    if (view.review.hasProposal) {
        const auto &evaluation = view.review.evaluation;
        const QString description = tableProposalStructuredDescription(evaluation);
        const QString markdown = result.markdown.trimmed();
        if (!description.isEmpty()) {
            auto *text = new AiText(
                description, [](const AppTheme &t) { return t.text.bodyMedium.withColor(t.colors.onSurfaceVariant); });
            text->setObjectName(QStringLiteral("nuvra_chat-table-proposal-description"));
            card->add(text);
        }
        // Skipped when it equals the description, which would otherwise appear twice.
        if (!markdown.isEmpty() && markdown != description)
            card->add(
                new AiMarkdownBody(markdown, aiMarkdownDefaultStyle, QStringLiteral("nuvra_chat-ai-markdown-body")), 8);
        const auto lines = proposalActionLinesForStatus(evaluation, turn.status);
        if (!lines.isEmpty())
            card->add(new AiProposalActionBox(lines), 10);
        const NuvraChatAiTable preview = tableProposalPreviewTable(evaluation);
        if (!preview.columns.isEmpty())
            card->add(makeAiTableCard(preview, nullptr), 10);
        // Added for an undecided turn too: its status text is empty, so the line has no size and
        // paints nothing.
        auto *status = new AiProposalStatusLine(tableProposalStatusText(turn.status, view.keptSame), view.statusTime);
        card->add(status, 0, Qt::AlignLeft);
        // A blank title leaves the bare card as the body. The casts give both branches the same
        // pointer type.
        payload.body = view.cardTitle.trimmed().isEmpty()
                           ? static_cast<QWidget *>(card)
                           : static_cast<QWidget *>(new AiAssistantMessage(view.cardTitle, card));
    } else {
        payload.body = card;
    }

    // A button can outlive the controller; its press then does nothing.
    QPointer<AnalysisPaneController> pane = controller;
    for (const TableTurnButton &button : view.buttons) {
        // The closures run after this call has returned, so they keep a copy of the turn and not
        // the reference.
        const AiConversationMessage target = turn;
        std::function<void()> act;
        switch (button.action) {
        case TableTurnAction::update:
            act = [pane, target] {
                if (pane)
                    detach(pane->applyTableProposal(target), QStringLiteral("applying a table proposal"));
            };
            break;
        case TableTurnAction::createTable:
            act = [pane, target] {
                // The result can be dereferenced because the check at the top turned away turns
                // without one.
                if (pane)
                    detach(pane->confirmTableSchemaProposal(target.id, *target.result),
                           QStringLiteral("creating a table"));
            };
            break;
        // Both buttons cancel the proposal; only the status text tells them apart later, through
        // keptSame.
        case TableTurnAction::cancel:
        case TableTurnAction::keepSame:
            act = [pane, target] {
                if (pane)
                    detach(pane->cancelTableProposal(target), QStringLiteral("cancelling a table proposal"));
            };
            break;
        case TableTurnAction::polishSchema:
            act = [pane] {
                if (pane)
                    detach(pane->polishTableSchemaProposal(), QStringLiteral("polishing a table schema"));
            };
            break;
        }
        const auto look = button.look == TableButtonLook::tonal      ? AiDecisionButton::Look::tonal
                          : button.look == TableButtonLook::outlined ? AiDecisionButton::Look::outlined
                                                                     : AiDecisionButton::Look::text;
        auto *widget = new AiDecisionButton(button.label, button.glyph, look, act);
        widget->setObjectName(button.key);
        payload.actions << widget;
    }
    return payload;
}

} // namespace nuvra_chat
