/*
 * Builds the contents of two sheets for the table editor: one collects how many rows and columns
 * to add, the other edits the table's name and description. In the first, a change of text or
 * toggle runs refresh, which decides what is enabled and whether Add has a handler; Add and the
 * Return key both end in submit, which reads the counts afresh and passes them to the callback.
 * The second has no submit step, since each change goes straight to the controller. Handlers that
 * may bring down their own sheet work on local copies.
 */
#include "nuvra_chat_table_editor_sheets.h"

#include "nuvra_chat_table_editor_controller.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QFrame>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpressionValidator>

#include <algorithm>

namespace nuvra_chat
{

namespace
{

// Dense, filled and outlined with an 8 px radius.
void styleInput(QWidget *field)
{
    // The colours are read once per call, so an open sheet keeps them when the theme changes.
    const ColorScheme &c = appTheme().colors;
    field->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 8px; padding: 6px;")
                             .arg(c.surfaceContainerLow.name(), c.outlineVariant.name()));
}

// Adding the field to the column reparents it to the new box, which owns it from then on, whatever
// parent it was created with.
QWidget *labelled(const QString &label, QWidget *field, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto *caption = new QLabel(label, box);
    column->addWidget(caption);
    column->addWidget(field);
    return box;
}

} // namespace

// Surrounding blanks are ignored and the result is clamped: " 7 " gives 7, "250" gives 99, "-3"
// gives 0, and an empty or non-numeric text gives 0.
int parseTableAddCount(const QString &text)
{
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok);
    if (!ok) {
        // Digits beyond what a number holds are still "a lot".
        const QString trimmed = text.trimmed();
        // Twenty nines overflow toLongLong and land here, giving 99 rather than 0. The isEmpty
        // test is needed because all_of is true for an empty range.
        const bool digits =
            !trimmed.isEmpty() && std::all_of(trimmed.begin(), trimmed.end(), [](QChar c) { return c.isDigit(); });
        return digits ? 99 : 0;
    }
    // Clamped while still 64 bits wide; narrowing to int first could turn a huge value into an
    // arbitrary one.
    return int(std::clamp<qlonglong>(value, 0, 99));
}

TableAddItemsSheet::TableAddItemsSheet(Submit onSubmit, QWidget *parent)
    : QWidget(parent), m_onSubmit(std::move(onSubmit)), m_rowsToggle(new QCheckBox(QStringLiteral("Rows"), this)),
      m_columnsToggle(new QCheckBox(QStringLiteral("Columns"), this)),
      m_rowsField(new QLineEdit(QStringLiteral("1"), this)), m_columnsField(new QLineEdit(QStringLiteral("1"), this)),
      m_controls(new QWidget(this)), m_add(nullptr)
{
    // As wide as the sheet may be, so the two counts stand side by side
    // wherever the window allows.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_rowsToggle->setObjectName(QStringLiteral("nuvra_chat-table-add-rows-toggle"));
    m_columnsToggle->setObjectName(QStringLiteral("nuvra_chat-table-add-columns-toggle"));
    m_rowsField->setObjectName(QStringLiteral("nuvra_chat-table-add-rows-count-field"));
    m_columnsField->setObjectName(QStringLiteral("nuvra_chat-table-add-columns-count-field"));
    // The toggles get their first state before toggled is connected, because refresh uses m_add,
    // which is still null at this point.
    m_rowsToggle->setChecked(true);
    m_columnsToggle->setChecked(false);
    for (QLineEdit *field : {m_rowsField, m_columnsField}) {
        // The pattern also accepts an empty text, so a field can be cleared while typing; it then
        // counts as 0.
        field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), field));
        field->setInputMethodHints(Qt::ImhDigitsOnly);
        styleInput(field);
        connect(field, &QLineEdit::textChanged, this, &TableAddItemsSheet::refresh);
    }
    connect(m_columnsField, &QLineEdit::returnPressed, this, &TableAddItemsSheet::submit);
    // Return walks through the fields: from the rows count to the columns count, and from there to
    // submit.
    connect(m_rowsField, &QLineEdit::returnPressed, m_columnsField, [this] { m_columnsField->setFocus(); });
    connect(m_rowsToggle, &QCheckBox::toggled, this, &TableAddItemsSheet::refresh);
    connect(m_columnsToggle, &QCheckBox::toggled, this, &TableAddItemsSheet::refresh);

    auto *controls = new QBoxLayout(QBoxLayout::LeftToRight, m_controls);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(16);
    // Each toggle sits above its own count field, and the equal stretch gives both pairs the same
    // share of the width.
    for (auto [toggle, field] : {std::pair{m_rowsToggle, m_rowsField}, std::pair{m_columnsToggle, m_columnsField}}) {
        auto *box = new QWidget(m_controls);
        auto *column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(toggle);
        column->addWidget(labelled(QStringLiteral("Count"), field, box));
        controls->addWidget(box, 1);
    }

    // Built in two steps because the tap handler captures the button itself, which has to exist
    // first.
    auto *cancel = new AppActionButton({.label = QStringLiteral("Cancel")});
    cancel->setOptions(
        {.label = QStringLiteral("Cancel"), .onTap = [cancel] { OverlayHost::close(cancel); }, .transparent = true});
    m_add = new AppActionButton({.label = QStringLiteral("Add")});
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(m_add);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    layout->addWidget(m_controls);
    layout->addLayout(buttons);
    // This first call disables the columns field and gives Add its icon, key and handler.
    refresh();
}

// A toggle that is off yields 0 but leaves the typed text alone, so a "5" counts again once the
// toggle is back on.
int TableAddItemsSheet::rowsCount() const
{
    return m_rowsToggle->isChecked() ? parseTableAddCount(m_rowsField->text()) : 0;
}

int TableAddItemsSheet::columnsCount() const
{
    return m_columnsToggle->isChecked() ? parseTableAddCount(m_columnsField->text()) : 0;
}

void TableAddItemsSheet::submit()
{
    const int rows = rowsCount();
    const int columns = columnsCount();
    // Return in the columns field gets here without passing the Add button, so the counts have to
    // be checked again.
    if (rows == 0 && columns == 0)
        return;
    if (m_onSubmit) {
        // The callback may close the sheet and destroy m_onSubmit with it, so a local copy is what
        // runs.
        const auto onSubmit = m_onSubmit;
        onSubmit(this, rows, columns);
    }
}

void TableAddItemsSheet::refresh()
{
    m_rowsField->setEnabled(m_rowsToggle->isChecked());
    m_columnsField->setEnabled(m_columnsToggle->isChecked());
    QPointer<TableAddItemsSheet> self = this;
    AppActionButton::Options options{.label = QStringLiteral("Add"),
                                     .icon = icons::add,
                                     .primary = true,
                                     .showIcon = true,
                                     .key = QStringLiteral("nuvra_chat-table-add-items-submit-button")};
    // The options are built from scratch on every refresh, so a handler from an earlier state does
    // not linger. With rows at "0" and columns off, onTap stays empty.
    if (canAdd())
        options.onTap = [self] {
            if (self)
                self->submit();
        };
    m_add->setOptions(options);
}

void TableAddItemsSheet::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The cast holds because the constructor gives m_controls a QBoxLayout; replacing that layout
    // means changing this line too.
    auto *controls = static_cast<QBoxLayout *>(m_controls->layout());
    // At a width of 420 the two counts stand side by side, at 419 they are stacked.
    controls->setDirection(width() >= 420 ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

// Both fields receive their text before any signal is connected, so opening the sheet does not
// count as an edit. Without a controller they start empty and edits go nowhere.
TableMetadataSheet::TableMetadataSheet(MaintainedTableEditorController *controller, std::function<void()> onDelete,
                                       QWidget *parent)
    : QWidget(parent), m_controller(controller),
      m_name(new QLineEdit(controller ? controller->name() : QString(), this)),
      m_description(new QPlainTextEdit(controller ? controller->description() : QString(), this))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_name->setObjectName(QStringLiteral("nuvra_chat-table-metadata-name-field"));
    m_description->setObjectName(QStringLiteral("nuvra_chat-table-metadata-description-field"));
    // Tab leaves the description instead of inserting a tab character.
    m_description->setTabChangesFocus(true);
    // Room for two to four lines plus 16 px: a line spacing of 18 gives a height between 52 and
    // 88.
    const int line = m_description->fontMetrics().lineSpacing();
    m_description->setMinimumHeight(2 * line + 16);
    m_description->setMaximumHeight(4 * line + 16);
    styleInput(m_name);
    styleInput(m_description);
    // Both texts are sent on each change, whichever field was edited. The guarded pointer turns
    // null if the controller is destroyed while the sheet is open.
    auto push = [this] {
        if (m_controller)
            m_controller->updateMetadata(m_name->text(), m_description->toPlainText());
    };
    connect(m_name, &QLineEdit::textChanged, this, push);
    connect(m_description, &QPlainTextEdit::textChanged, this, push);
    connect(m_name, &QLineEdit::returnPressed, m_description, [this] { m_description->setFocus(); });

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(labelled(QStringLiteral("Table name"), m_name, this));
    layout->addWidget(labelled(QStringLiteral("Description"), m_description, this));
    // Without a delete callback, both the divider and the button are left out.
    if (onDelete) {
        auto *divider = new QFrame(this);
        divider->setFrameShape(QFrame::HLine);
        divider->setFrameShadow(QFrame::Plain);
        QPalette line = divider->palette();
        line.setColor(QPalette::WindowText, appTheme().colors.outlineVariant);
        divider->setPalette(line);
        layout->addWidget(divider);
        auto *remove = new AppActionButton({.label = QStringLiteral("Delete table")});
        remove->setOptions({.label = QStringLiteral("Delete table"),
                            .icon = icons::deleteItem,
                            .onTap =
                                [remove, onDelete] {
                                    // Closing may destroy the button along with this closure, so
                                    // the callback is copied first and runs after the close
                                    // request.
                                    const auto run = onDelete;
                                    OverlayHost::close(remove);
                                    run();
                                },
                            .foregroundColor = appTheme().colors.error,
                            .transparent = true,
                            .showIcon = true,
                            .key = QStringLiteral("nuvra_chat-table-metadata-delete-table-button")});
        layout->addWidget(remove, 0, Qt::AlignLeft);
    }
}

} // namespace nuvra_chat
