#pragma once

#include "model/ai/nuvra_chat_ai_records.h"
#include "theme/nuvra_chat_app_theme.h"

#include <QTextBrowser>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace nuvra_chat
{

class AiColumn;

// Markdown text as rich text: selectable, links opened through the app's
// link opener, images shown by their description and never fetched.
class AiMarkdownText : public QTextBrowser
{
    Q_OBJECT
public:
    using StyleOf = std::function<TextStyle(const AppTheme &)>;
    AiMarkdownText(const QString &markdown, StyleOf style, QWidget *parent = nullptr);

    const QString &markdown() const { return m_markdown; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    QVariant loadResource(int type, const QUrl &name) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();

    QString m_markdown;
    StyleOf m_style;
    std::unique_ptr<QTextDocument> m_measure;
};

// The read-only card of a table inside an AI text. The maintained-table
// editors bring the full card; until one is installed a plain grid stands in.
using AiTableCardFactory = std::function<QWidget *(const NuvraChatAiTable &table, QWidget *parent)>;
void setAiTableCardFactory(AiTableCardFactory factory);
QWidget *makeAiTableCard(const NuvraChatAiTable &table, QWidget *parent);

// Every markdown of the AI pane: the text with each markdown table lifted
// out into a table card. An empty text shows nothing.
class AiMarkdownBody : public QWidget
{
    Q_OBJECT
public:
    AiMarkdownBody(const QString &text, AiMarkdownText::StyleOf style, const QString &key, QWidget *parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    AiColumn *m_column = nullptr;
};

// The default style of AI markdown: the medium body text in the muted
// colour, line height 1.45.
TextStyle aiMarkdownDefaultStyle(const AppTheme &theme);

} // namespace nuvra_chat
