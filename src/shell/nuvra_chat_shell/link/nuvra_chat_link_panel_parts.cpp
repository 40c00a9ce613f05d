/*
 * Builds the column, title and note for a link panel, each created with the panel as parent, so Qt
 * deletes them with it.
 */
#include "nuvra_chat_link_panel_parts.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"

#include <QLabel>
#include <QVBoxLayout>

namespace nuvra_chat
{

QVBoxLayout *linkPanelColumn(QWidget *panel)
{
    // Installs itself on the panel, which must not have a layout yet.
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    return layout;
}

ThemedText *linkPanelTitle(int maxLines, QWidget *panel)
{
    // Starts empty and is not yet in a layout; the caller does both.
    auto *title = new ThemedText(
        QString(), [](const AppTheme &t) { return t.text.titleMedium.withWeight(QFont::Bold); }, panel);
    title->setMaxLines(maxLines);
    title->setAlignment(Qt::AlignHCenter);
    return title;
}

QLabel *linkPanelNote(QWidget *panel)
{
    auto *note = new QLabel(panel);
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignHCenter);
    // Markup in a failure text is shown as typed, not rendered.
    note->setTextFormat(Qt::PlainText);
    note->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    followTextStyle(note, [](const AppTheme &t) { return t.text.bodySmall.withColor(t.colors.onSurfaceVariant); });
    return note;
}

} // namespace nuvra_chat
