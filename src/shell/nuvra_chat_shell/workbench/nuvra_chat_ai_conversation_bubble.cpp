/*
 * Builds one turn of an AI conversation as a widget whose header and outline are painted by hand
 * and whose body and action row are child widgets. The constructor calls build() once, which picks
 * the body by role, state and mode; the body builders fill m_footer on the way. Nothing is rebuilt
 * later, so a changed turn needs a new bubble. The owner first asks for a width, then for the
 * height at that width, and sets the geometry; the resize then places the children. Measuring,
 * placing, painting and hit testing each work out the header from the same helpers and gaps, so a
 * change to one has to be carried to the others.
 */
#include "nuvra_chat_ai_conversation_bubble.h"

#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "model/ai/nuvra_chat_ai_prompt.h"
#include "nuvra_chat_ai_markdown_body.h"
#include "nuvra_chat_ai_markdown_tables.h"
#include "nuvra_chat_ai_pane_widgets.h"
#include "nuvra_chat_ai_table_proposal_card.h"
#include "nuvra_chat_analysis_pane_controller.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <cmath>

namespace nuvra_chat
{

namespace
{

// The glyphs are code points of Unicode's private use area, so they have a shape only in the icon
// font.
constexpr char32_t kGlyphCopy = 0xE14D;
constexpr char32_t kGlyphInsert = 0xE890;
constexpr char32_t kGlyphOutput = 0xEAD3;
// Counted between header items in bubbleWidthFor(), outputButtonRect() and paintEvent(); the three
// have to agree, or the output icon is hit beside where it is drawn.
constexpr int kHeaderGap = 4;
constexpr int kBodyGap = 5;
constexpr int kFooterGap = 10;
// The least distance between the header items and what stands at the other end of the header. It
// enters the width calculation alone; painting simply aligns the label to the right edge.
constexpr int kTrailingGap = 20;

// Header text is measured and painted with this one style, so a change of font here moves the
// header height, the bubble width and the output icon's tap area together.
TextStyle metaStyle(const AppTheme &theme)
{
    return theme.text.labelSmall.withWeight(QFont::Medium).withColor(withOpacity(theme.colors.onSurface, 0.58));
}

TextStyle bodyStyle(const AppTheme &theme, bool user)
{
    return TextStyle{theme.text.bodyMedium.font, user ? theme.colors.onPrimaryContainer : theme.colors.onSurface, 1.42};
}

QString usagePercentLabel(const std::optional<NuvraChatAiResult> &result)
{
    // A missing result, a missing value, NaN, infinity and a negative number all give an empty
    // label, which the header treats as no label at all. A value of 3.5 becomes "3.50%".
    if (!result || !result->usagePercent || !std::isfinite(*result->usagePercent) || *result->usagePercent < 0)
        return {};
    return QString::number(*result->usagePercent, 'f', 2) + QLatin1Char('%');
}

QString htmlEscaped(const QString &text)
{
    // Escaping comes first: done after the replacement, it would turn the inserted line breaks
    // into visible text.
    return text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

// A line of text with tappable references to the turn's snapshots.
class AiInlineSegmentsText : public QLabel
{
public:
    // The segments are kept, not just the finished HTML, because the colours are written into the
    // HTML and it has to be made again for each theme.
    AiInlineSegmentsText(const QList<AiInlineSegment> &segments, std::function<void(AiSnapshotTarget)> onTap,
                         const QString &key, bool user)
        : m_segments(segments), m_user(user)
    {
        setObjectName(key);
        setWordWrap(true);
        setTextFormat(Qt::RichText);
        setTextInteractionFlags(Qt::TextBrowserInteraction);
        // With external opening off, QLabel reports a click through linkActivated instead of
        // handing the "ref:" link to the desktop.
        setOpenExternalLinks(false);
        // Tab stops here, on its references one by one.
        KeyboardFocusRing::attachOutside(this, 6, 3);
        // render() writes each link as "ref:" and the number of its target, so skipping four
        // characters leaves the number: "ref:2" gives target 2. Both places have to change
        // together.
        connect(this, &QLabel::linkActivated, this, [onTap = std::move(onTap)](const QString &link) {
            if (onTap)
                onTap(AiSnapshotTarget(link.mid(4).toInt()));
        });
        render();
        connect(&ThemeController::instance(), &ThemeController::changed, this, [this] { render(); });
    }

private:
    void render()
    {
        const AppTheme &theme = appTheme();
        const TextStyle style = bodyStyle(theme, m_user);
        setFont(style.font);
        QPalette palette = this->palette();
        palette.setColor(QPalette::WindowText, style.color);
        setPalette(palette);
        QString html;
        for (const auto &segment : m_segments) {
            // A segment without a target gets no link and keeps the body's colour, so it reads as
            // plain text within the line.
            const bool tappable = segment.target != AiSnapshotTarget::none;
            // The icon stands in a span of its own because it needs the icon font, and it lies
            // outside the link. The entity after it is a hair space that keeps it off the text.
            if (segment.icon) {
                html += QStringLiteral("<span style=\"font-family:'%1'; color:%2;\">%3</span>&#8202;")
                            .arg(iconFontFamily(), (tappable ? theme.colors.primary : style.color).name(),
                                 iconText(segment.icon).toHtmlEscaped());
            }
            QString text = htmlEscaped(segment.text);
            if (segment.semiBold)
                text = QStringLiteral("<b>") + text + QStringLiteral("</b>");
            // Colour and text go in through one arg() call, which fills both places in a single
            // pass. With separate calls, a "%3" inside the colour or text put in first would be
            // taken for a placeholder.
            if (tappable)
                text = QStringLiteral("<a href=\"ref:%1\" style=\"color:%2; text-decoration:none;\">%3</a>")
                           .arg(int(segment.target))
                           .arg(theme.colors.primary.name(), text);
            html += text;
        }
        setText(html);
    }

    QList<AiInlineSegment> m_segments;
    bool m_user;
};

} // namespace

// The actions are kept as a plain pointer and used by later clicks too, so they have to outlive
// the bubble; null is accepted. The controller is held by a QPointer and may go away earlier.
AiConversationBubble::AiConversationBubble(AnalysisPaneController *controller, const AiBubbleActions *actions,
                                           AiBubbleModel model, QWidget *parent)
    : QWidget(parent), m_controller(controller), m_actions(actions), m_model(std::move(model))
{
    setObjectName(m_model.turn.isAssistant() ? QStringLiteral("nuvra_chat-ai-assistant-bubble")
                                             : QStringLiteral("nuvra_chat-ai-user-bubble"));
    // Without tracking, move events come only while a button is held, and mouseMoveEvent() could
    // not change the cursor on hover.
    setMouseTracking(true);
    build();
    if (m_model.turn.isAssistant() && m_model.turn.processing) {
        // The elapsed time in the header advances every second.
        m_tick = new QTimer(this);
        m_tick->setInterval(1000);
        // A repaint is enough, since headerItems() reads the clock anew each time it is called.
        // The timer is never stopped here: a finished turn is a different model and gets a new
        // bubble without one.
        connect(m_tick, &QTimer::timeout, this, qOverload<>(&QWidget::update));
        m_tick->start();
    }
}

AiConversationBubble::~AiConversationBubble() = default;

// Runs once, from the constructor. The body comes first because userBody() and assistantBody()
// also collect the buttons in m_footer, from which the action row is made at the end.
void AiConversationBubble::build()
{
    m_body = m_model.turn.isAssistant() ? assistantBody() : userBody();
    // setParent() hides a widget, so each child taken over here has to be shown explicitly
    // afterwards.
    m_body->setParent(this);
    m_body->show();
    if (!m_model.turn.isAssistant() && m_actions && m_actions->userHeaderControl) {
        m_headerControl = m_actions->userHeaderControl(m_model.turn);
        // The callback may return null for a turn that needs no control; the header then keeps its
        // plain text height.
        if (m_headerControl) {
            m_headerControl->setParent(this);
            m_headerControl->show();
        }
    }
    if (!m_footer.isEmpty()) {
        m_footerRow = new AiActionRow(m_footer, this);
        m_footerRow->show();
    }
}

// Adds the two buttons for an answer whose text is fixed. The text is copied into both callbacks,
// so they give what was shown when the bubble was built, and they do nothing once the controller
// is gone.
void AiConversationBubble::addCopyInsert(const QString &text)
{
    QPointer<AnalysisPaneController> pane = m_controller;
    m_footer << new AiInlineActionButton(kGlyphCopy, QStringLiteral("Copy"), [pane, text] {
        if (pane)
            pane->copyText(text);
    });
    m_footer << new AiInlineActionButton(
        kGlyphInsert, QStringLiteral("Insert"),
        [pane, text] {
            if (pane)
                pane->insertComposer(text);
        },
        QStringLiteral("nuvra_chat-reply-insert-button"));
}

// Picks the parts of a request. An instruction line, split off the stored text, takes precedence
// over a snapshot reference line, so the two do not appear together; the table token is
// independent of both. When none of the three applies, the markdown body is returned without a
// column around it.
QWidget *AiConversationBubble::userBody()
{
    const AiConversationMessage &turn = m_model.turn;
    if (m_actions && m_actions->userFooterActions)
        m_footer << m_actions->userFooterActions(turn);
    const auto style = [](const AppTheme &theme) { return bodyStyle(theme, true); };
    const auto [input, instructionLine] = nuvraChatComposedMessageParts(toWire(turn.mode), turn.text);
    const AiBubbleActions *actions = m_actions;
    // The callback gets its own copy of the turn, as the local name is a reference into m_model.
    const AiConversationMessage copy = turn;
    const auto open = [actions, copy](AiSnapshotTarget target) {
        if (actions && actions->showSnapshot)
            actions->showSnapshot(copy, target);
    };
    QWidget *instruction = nullptr;
    QWidget *reference = nullptr;
    if (!instructionLine.isEmpty()) {
        instruction = new AiInlineSegmentsText(instructionLineSegments(turn, instructionLine), open,
                                               QStringLiteral("nuvra_chat-ai-user-instruction-line"), true);
    } else if (const auto segments = snapshotReferenceLineSegments(turn)) {
        reference = new AiInlineSegmentsText(*segments, open,
                                             QStringLiteral("nuvra_chat-ai-user-snapshot-reference-line"), true);
    }
    QWidget *token = nullptr;
    if (hasTableSnapshotToken(turn)) {
        token = new AiInlineSegmentsText({AiInlineSegment{QStringLiteral("Table snapshot"), AiSnapshotTarget::table}},
                                         open, QStringLiteral("nuvra_chat-ai-snapshot-token-table"), true);
    }
    if (!instruction && !reference && !token)
        return new AiMarkdownBody(turn.text, style, QStringLiteral("nuvra_chat-ai-markdown-body"));
    auto *column = new AiColumn;
    // Without an instruction line the whole stored text is shown. With one, the text is shown in
    // its two parts, so that the instruction does not appear twice.
    if (!instruction) {
        column->add(new AiMarkdownBody(turn.text, style, QStringLiteral("nuvra_chat-ai-markdown-body")));
    } else {
        if (!input.isEmpty())
            column->add(new AiMarkdownBody(input, style, QStringLiteral("nuvra_chat-ai-markdown-body")));
        // When the request had no input of its own, the instruction is the first thing in the
        // column and gets no gap above it.
        column->add(instruction, column->isEmpty() ? 0 : 8);
    }
    if (reference)
        column->add(reference, 8);
    if (token)
        column->add(token, 8, Qt::AlignLeft);
    return column;
}

// The order of the checks decides what wins: a running turn shows its progress, then a failed one
// its failure even if it carries a result, then a turn without a result its stored text. Only
// after that does the mode choose the body. Buttons are added to m_footer along the way, with the
// schedule actions in front.
QWidget *AiConversationBubble::assistantBody()
{
    const AiConversationMessage &turn = m_model.turn;
    if (m_actions && m_actions->assistantScheduleActions)
        m_footer << m_actions->assistantScheduleActions(turn);
    const auto markdownStyle = [](const AppTheme &theme) { return bodyStyle(theme, false); };
    const QString markdownKey = QStringLiteral("nuvra_chat-ai-markdown-body");
    if (turn.processing) {
        // Whether a table is being created or changed matters for the progress label alone;
        // without a controller the label is the one for not creating.
        const bool creates = m_controller && m_controller->tableModeForCurrentTable() == QLatin1String("create_table");
        return new AiProcessingIndicator(generationProgressLabel(turn.mode, creates) + QStringLiteral("..."));
    }
    if (isTerminalFailure(turn.status)) {
        return new AiStatusMessage(generationFailureTitle(turn.mode, turn.status),
                                   terminalStatusElapsedLabel(turn, appClock().now()), terminalStatusDetail(turn));
    }
    if (!turn.result)
        return new AiMarkdownBody(turn.text, markdownStyle, markdownKey);
    const NuvraChatAiResult &result = *turn.result;
    switch (turn.mode) {
    case AiWorkbenchMode::general: {
        // Trimming is just the test for blank markdown; the text itself is shown and copied with
        // its white space.
        const QString text = result.markdown.trimmed().isEmpty() ? result.body : result.markdown;
        addCopyInsert(text);
        return new AiMarkdownBody(text, markdownStyle, markdownKey);
    }
    case AiWorkbenchMode::summary: {
        // Falls back from markdown to body to title, each trimmed, so an answer that has nothing
        // but a title still shows something.
        QString text = result.markdown.trimmed();
        if (text.isEmpty())
            text = result.body.trimmed();
        if (text.isEmpty())
            text = result.title.trimmed();
        const QString shown = markdownWithTitle(result.title, text);
        // The buttons take the text as displayed, after markdownWithTitle(), and not the raw field
        // of the result.
        addCopyInsert(shown);
        return new AiAssistantMessage(QString(), new AiMarkdownBody(shown, aiMarkdownDefaultStyle, markdownKey));
    }
    case AiWorkbenchMode::reply:
    case AiWorkbenchMode::rephrase: {
        auto *column = new AiColumn;
        const QString reason = firstNonEmptyString({result.whyReplyTheContent, result.whyRephrase});
        if (!reason.isEmpty()) {
            auto *why = new AiText(reason, [](const AppTheme &t) {
                return TextStyle{t.text.bodySmall.font, withOpacity(t.colors.onSurfaceVariant, 0.8), 1.35};
            });
            why->setObjectName(QStringLiteral("nuvra_chat-reply-why"));
            column->add(why);
        }
        const QString suggestion = aiSuggestedText(result);
        QPointer<AnalysisPaneController> pane = m_controller;
        // The latest answer is editable, and its text lives in the controller, not in the result.
        // The editor reports typing and focus to the controller and takes replaced text back from
        // it. Older answers, or a bubble without a controller, show the result's suggestion as
        // fixed text.
        if (m_model.latestAssistant && pane) {
            auto *editor = new AiSuggestedReplyEditor;
            editor->setTextQuietly(pane->replyEditorText());
            connect(editor, &AiSuggestedReplyEditor::edited, editor, [pane](const QString &text) {
                if (pane)
                    pane->editReplyText(text);
            });
            connect(editor, &AiSuggestedReplyEditor::focusChanged, editor, [pane](bool focused) {
                if (pane)
                    pane->setReplyEditorFocused(focused);
            });
            // The pane is the sender of this signal, so it exists whenever the lambda runs. The
            // editor is the context object, which ends the connection when the bubble's widgets
            // are deleted.
            connect(pane.data(), &AnalysisPaneController::replyEditorTextReplaced, editor,
                    [pane, editor] { editor->setTextQuietly(pane->replyEditorText()); });
            column->add(editor, column->isEmpty() ? 0 : 8);
            // The text is read at the click and not captured, so what is copied includes the edits
            // made since the bubble was built.
            m_footer << new AiInlineActionButton(kGlyphCopy, QStringLiteral("Copy"), [pane] {
                if (pane)
                    pane->copyText(pane->replyEditorText());
            });
            // Created without an action; syncInsert sets it straight away and again on each change
            // of the controller.
            auto *insert = new AiInlineActionButton(kGlyphInsert, QStringLiteral("Insert"), {},
                                                    QStringLiteral("nuvra_chat-reply-insert-button"));
            const auto syncInsert = [pane, insert] {
                // White space alone counts as empty: the action is then replaced by an empty
                // function, so there is nothing to run. As soon as the editor holds text, the
                // action is put back, without rebuilding the bubble.
                const bool enabled = pane && !pane->replyEditorText().trimmed().isEmpty();
                insert->setAction(enabled ? std::function<void()>([pane] {
                    if (pane)
                        pane->insertComposer(pane->replyEditorText());
                })
                                          : std::function<void()>());
            };
            syncInsert();
            connect(pane.data(), &ChangeNotifier::changed, insert, syncInsert);
            m_footer << insert;
        } else {
            column->add(new AiMarkdownBody(suggestion, markdownStyle, markdownKey), column->isEmpty() ? 0 : 8);
            QPointer<AnalysisPaneController> copyPane = m_controller;
            m_footer << new AiInlineActionButton(kGlyphCopy, QStringLiteral("Copy"), [copyPane, suggestion] {
                if (copyPane)
                    copyPane->copyText(suggestion);
            });
            // An empty suggestion leaves the button without an action, in line with the editable
            // case above.
            m_footer << new AiInlineActionButton(kGlyphInsert, QStringLiteral("Insert"),
                                                 suggestion.isEmpty() ? std::function<void()>()
                                                                      : std::function<void()>([copyPane, suggestion] {
                                                                            if (copyPane)
                                                                                copyPane->insertComposer(suggestion);
                                                                        }),
                                                 QStringLiteral("nuvra_chat-reply-insert-button"));
        }
        const QString title = turn.mode == AiWorkbenchMode::reply ? QStringLiteral("Suggested Reply")
                                                                  : QStringLiteral("Suggested Rephrase");
        return new AiAssistantMessage(title, column);
    }
    // Leaves the switch for the code below, which is reached by table answers alone, since the
    // other modes return from their case.
    case AiWorkbenchMode::table:
        break;
    }
    // A table answer without a proposal (a question back, an explanation)
    // is shown as the text it is.
    if (!hasTableProposal(result)) {
        // An answer with neither a proposal nor any text does not stop here but goes on to the
        // table payload.
        const QString text = result.markdown.trimmed().isEmpty() ? result.body.trimmed() : result.markdown.trimmed();
        if (!text.isEmpty())
            return new AiMarkdownBody(text, markdownStyle, markdownKey);
    }
    // Makes bubbleWidthFor() give the card the full width. It is set after the text case has
    // returned, so a table answer that is just text still gets a bubble fitted to its content.
    m_fitContent = false;
    if (!m_controller)
        return new AiColumn;
    auto payload = tableAssistantPayload(m_controller, turn);
    // An empty column stands in for a missing payload, because build() uses the body without a
    // null check.
    if (!payload)
        return new AiColumn;
    m_footer << payload->actions;
    return payload->body;
}

// Gives the header items from left to right for measuring, painting and hit testing. The output
// icon has to stay last, as outputButtonRect() looks for it there. An answer carries its name at
// all times, a request just when expanded.
QList<AiConversationBubble::HeaderItem> AiConversationBubble::headerItems() const
{
    const AiConversationMessage &turn = m_model.turn;
    const bool assistant = turn.isAssistant();
    QList<HeaderItem> items;
    if (assistant || m_model.expanded) {
        QString name;
        if (!assistant && m_controller)
            name = m_controller->selfDisplayName();
        items.append({name.isEmpty() ? (assistant ? QStringLiteral("Nuvra Chat AI") : QStringLiteral("You")) : name,
                      QStringLiteral("nuvra_chat-ai-message-name")});
    }
    QString time;
    if (assistant && turn.processing) {
        // Clamped at zero for a creation time that lies ahead of the local clock. Whole seconds
        // are used: 65400 ms since creation count as 65.
        time = formatElapsedDuration(qMax<qint64>(0, turn.createdAt.msecsTo(appClock().now()) / 1000));
    } else {
        // A turn without a completion time shows when it was created. Expanded, it has the full
        // timestamp in place of the time of day.
        const QDateTime at = turn.completedAt.value_or(turn.createdAt);
        time = m_model.expanded ? detail::formatFullTimestamp(at) : detail::formatTimeOfDay(at);
    }
    if (!time.isEmpty())
        items.append({time, QStringLiteral("nuvra_chat-ai-message-time")});
    if (m_model.expanded && assistant && !turn.processing) {
        if (const QString duration = aiHeaderDurationLabel(turn); !duration.isEmpty())
            items.append({duration, QStringLiteral("nuvra_chat-ai-header-duration-label")});
    }
    // The icon is offered for an expanded answer whose raw output is not blank;
    // mouseReleaseEvent() opens that same text.
    if (m_model.expanded && assistant && turn.result && !turn.result->rawJson.trimmed().isEmpty())
        items.append({QString(), QStringLiteral("nuvra_chat-ai-output-button"), true});
    return items;
}

// Usage belongs to answers, so a request yields an empty label. The header control is made for
// requests alone, so control and label do not compete for the header.
QString AiConversationBubble::trailingLabel() const
{
    if (!m_model.turn.isAssistant() || m_headerControl)
        return {};
    return usagePercentLabel(m_model.turn.result);
}

int AiConversationBubble::headerHeight() const
{
    // Rounded up, so a line spacing of 15.4 takes 16 px and the text is not cut. A taller header
    // control raises the whole header, and with it everything below.
    int height = int(std::ceil(metaStyle(appTheme()).lineSpacing()));
    if (m_headerControl)
        height = qMax(height, m_headerControl->sizeHint().height());
    return height;
}

// Gives the width for a row, 24 px short of the row and at most 500: a row of 400 allows 376, a
// row of 600 allows 500, and a row under 24 gives 0. Within that, the widest of header, body and
// action row decides.
int AiConversationBubble::bubbleWidthFor(int rowWidth) const
{
    const int maxWidth = qMax(0, qMin(kMaxWidth, rowWidth - 24));
    const bool trailing = m_headerControl || !trailingLabel().isEmpty();
    // A body whose size hint is close to Qt's maximum widget size has no natural width and takes
    // all there is. If it also has a trailing part it passes through the sums below and ends at
    // the same width: for 376 the body counts 352, and 352 + 26 is cut back to 376.
    const bool fullWidth = !m_fitContent || m_body->sizeHint().width() >= QWIDGETSIZE_MAX / 8;
    if (fullWidth && !(trailing && m_fitContent))
        return maxWidth;
    // Otherwise the bubble is as wide as what it holds.
    const QFontMetrics meta(metaStyle(appTheme()).font);
    int header = 0;
    for (const auto &item : headerItems())
        header += (header ? kHeaderGap : 0) + (item.icon ? 14 : meta.horizontalAdvance(item.text));
    if (m_headerControl)
        header += kTrailingGap + m_headerControl->sizeHint().width();
    else if (const QString label = trailingLabel(); !label.isEmpty())
        header += kTrailingGap + meta.horizontalAdvance(label);
    int content = qMax(header, qMin(m_body->sizeHint().width(), maxWidth - 2 * kPadding));
    if (m_footerRow)
        content = qMax(content, m_footerRow->sizeHint().width());
    // A body of 200 px that is the widest part gives 200 + 24 + 2 = 226. The limit comes last, so
    // a long header or action row cannot push the bubble beyond the row.
    return qMin(maxWidth, content + 2 * kPadding + 2);
}

// Has to add up the same parts as layOut(). A header of 16 and a body of 40 give 12 + 16 + 5 + 40
// + 12 = 85; an action row of 24 adds 10 + 24, and two stacked layers add 14, making 133.
int AiConversationBubble::heightForBubbleWidth(int bubbleWidth) const
{
    const int inner = qMax(1, bubbleWidth - 2 * kPadding);
    int height = kPadding + headerHeight() + kBodyGap + childHeightFor(m_body, inner);
    if (m_footerRow)
        height += kFooterGap + m_footerRow->sizeHint().height();
    return height + kPadding + stackBand();
}

QRectF AiConversationBubble::bubbleRect() const
{
    // The widget is taller than the bubble itself: the band at the top is kept for the stacked
    // layers.
    return QRectF(0, stackBand(), width(), height() - stackBand());
}

// Repeats the walk of paintEvent() from the left padding, which fits because the icon occurs in
// answers alone and their header is left-aligned. Items of 80 and 40 px put the icon at 12 + 84 +
// 44 = 140. Without an icon the rectangle is null and contains no point.
QRectF AiConversationBubble::outputButtonRect() const
{
    const auto items = headerItems();
    if (items.isEmpty() || !items.last().icon)
        return {};
    const QFontMetrics meta(metaStyle(appTheme()).font);
    double x = kPadding;
    for (qsizetype i = 0; i + 1 < items.size(); ++i)
        x += meta.horizontalAdvance(items[i].text) + kHeaderGap;
    return QRectF(x, stackBand() + kPadding, 14, headerHeight());
}

void AiConversationBubble::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layOut();
}

// Places the children from the current size; the resize is its one caller. The header control goes
// to the left end, as a request's painted items stand at the right.
void AiConversationBubble::layOut()
{
    const int inner = qMax(1, width() - 2 * kPadding);
    const int top = stackBand() + kPadding;
    if (m_headerControl) {
        const QSize hint = m_headerControl->sizeHint();
        m_headerControl->setGeometry(kPadding, top, hint.width(), headerHeight());
    }
    const int bodyTop = top + headerHeight() + kBodyGap;
    // The same function and inner width as in heightForBubbleWidth(), so the action row ends where
    // the measured height expects it.
    const int bodyHeight = childHeightFor(m_body, inner);
    m_body->setGeometry(kPadding, bodyTop, inner, bodyHeight);
    if (m_footerRow)
        m_footerRow->setGeometry(kPadding, bodyTop + bodyHeight + kFooterGap, inner, m_footerRow->sizeHint().height());
}

void AiConversationBubble::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppTheme &theme = appTheme();
    const ColorScheme &colors = theme.colors;
    const bool user = !m_model.turn.isAssistant();
    // Moved in by half a pixel, so that the thin outline is centred on pixels and not cut at the
    // widget's edge.
    const QRectF box = bubbleRect().adjusted(0.5, 0.5, -0.5, -0.5);
    // Corners of 14 px, 4 px at the top corner of the writer's side.
    const auto bubblePath = [user](const QRectF &r) {
        const double big = 14;
        const double small = 4;
        const double topLeft = user ? big : small;
        const double topRight = user ? small : big;
        QPainterPath path;
        path.moveTo(r.left() + topLeft, r.top());
        path.lineTo(r.right() - topRight, r.top());
        // Each corner is one quadratic curve with its control point in the square corner of the
        // rectangle.
        path.quadTo(r.right(), r.top(), r.right(), r.top() + topRight);
        path.lineTo(r.right(), r.bottom() - big);
        path.quadTo(r.right(), r.bottom(), r.right() - big, r.bottom());
        path.lineTo(r.left() + big, r.bottom());
        path.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - big);
        path.lineTo(r.left(), r.top() + topLeft);
        path.quadTo(r.left(), r.top(), r.left() + topLeft, r.top());
        return path;
    };
    // The layers of a routine series, above the bubble.
    const int depth = m_model.stackDepth;
    // Drawn from the rearmost layer forward, each covering part of the one behind. For a depth of
    // 2 and a width of 300, layer 2 starts at (14, 0) and is 272 wide, and layer 1 starts at (7,
    // 7) and is 286 wide.
    for (int n = depth; n >= 1; --n) {
        const QRectF layer(7.0 * n, 7.0 * (depth - n), width() - 14.0 * n, 28 + 7.0 * depth);
        painter.save();
        // A layer is taller than the band it shows in; the clip cuts it where the bubble begins.
        painter.setClipRect(QRectF(0, 0, width(), stackBand()));
        painter.setPen(QPen(user ? withOpacity(colors.primary, 0.28) : colors.outlineVariant, 0.7));
        painter.setBrush(user ? colors.primaryContainer : colors.surface);
        painter.drawPath(bubblePath(layer.adjusted(0.5, 0.5, -0.5, -0.5)));
        painter.restore();
    }
    if (user) {
        // A request is told apart by its fill and needs an outline just when layers lie behind it
        // in the same colour. An answer has an outline and no fill.
        painter.setPen(depth > 0 ? QPen(withOpacity(colors.primary, 0.28), 0.7) : Qt::NoPen);
        painter.setBrush(colors.primaryContainer);
    } else {
        painter.setPen(QPen(colors.outlineVariant, 0.7));
        painter.setBrush(Qt::NoBrush);
    }
    painter.drawPath(bubblePath(box));

    // The header.
    const TextStyle meta = metaStyle(theme);
    const QFontMetrics metrics(meta.font);
    painter.setFont(meta.font);
    painter.setPen(meta.color);
    const auto items = headerItems();
    // Summed in the same way as in bubbleWidthFor(), with a gap before each item but the first.
    int itemsWidth = 0;
    for (const auto &item : items)
        itemsWidth += (itemsWidth ? kHeaderGap : 0) + (item.icon ? 14 : metrics.horizontalAdvance(item.text));
    const double top = stackBand() + kPadding;
    const double height = headerHeight();
    const QString trailing = trailingLabel();
    double x = kPadding;
    // A request's items end at the right padding, so the start follows from their total width.
    if (user)
        x = width() - kPadding - itemsWidth;
    for (const auto &item : items) {
        if (item.icon) {
            // The glyph is 12 px but takes a slot of 14, the width that the measuring code and the
            // tap area use.
            paintIcon(painter, QRectF(x, top + (height - 12) / 2, 12, 12), kGlyphOutput, meta.color, 12);
            x += 14 + kHeaderGap;
            continue;
        }
        const int width = metrics.horizontalAdvance(item.text);
        painter.drawText(QRectF(x, top, width + 1, height), Qt::AlignVCenter | Qt::AlignLeft, item.text);
        x += width + kHeaderGap;
    }
    if (!trailing.isEmpty()) {
        // Drawn across the full inner width, over the same line as the items; the gap counted in
        // bubbleWidthFor() keeps the two apart as long as the bubble is not cut to its maximum.
        painter.drawText(QRectF(kPadding, top, width() - 2 * kPadding, height), Qt::AlignVCenter | Qt::AlignRight,
                         trailing);
    }
}

void AiConversationBubble::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF at = event->position();
    // The header's area includes the padding above it, and has to match the areas tested in
    // mouseReleaseEvent(), so that the hand appears where a tap does something.
    const bool header = at.y() >= stackBand() && at.y() < stackBand() + kPadding + headerHeight();
    const bool band = at.y() < stackBand() && m_actions && m_actions->openRoutineSeries;
    setCursor(header || band ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QWidget::mouseMoveEvent(event);
}

void AiConversationBubble::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    const QPointF at = event->position();
    // The areas are tested from the special to the general. A tap on the layers ends here even
    // without a handler, so it does not expand the turn.
    if (at.y() < stackBand()) {
        if (m_actions && m_actions->openRoutineSeries)
            m_actions->openRoutineSeries(m_model.turn);
        return;
    }
    // Tested before the header, because the icon lies within it and a tap would otherwise flip the
    // expanded state.
    if (outputButtonRect().contains(at)) {
        if (m_actions && m_actions->showOutput && m_model.turn.result)
            m_actions->showOutput(m_model.turn.result->rawJson);
        return;
    }
    if (at.y() < stackBand() + kPadding + headerHeight())
        emit expandToggled();
}

} // namespace nuvra_chat
