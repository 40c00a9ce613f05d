#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;

namespace nuvra_chat
{

class AppActionButton;
class MaintainedTableEditorController;

// A count typed into the add sheet: an integer from 0 to 99; anything
// unreadable counts as 0.
int parseTableAddCount(const QString &text);

// The content of the "Add rows and columns" sheet: two counts, each behind a
// toggle (rows on, columns off at first), and an Add button enabled while a
// count is at least 1. It does not close itself: onSubmit gets the sheet.
class TableAddItemsSheet : public QWidget
{
    Q_OBJECT
public:
    using Submit = std::function<void(QWidget *sheet, int rows, int columns)>;

    explicit TableAddItemsSheet(Submit onSubmit, QWidget *parent = nullptr);

    int rowsCount() const;
    int columnsCount() const;
    bool canAdd() const { return rowsCount() >= 1 || columnsCount() >= 1; }
    void submit();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();

    Submit m_onSubmit;
    QCheckBox *m_rowsToggle;
    QCheckBox *m_columnsToggle;
    QLineEdit *m_rowsField;
    QLineEdit *m_columnsField;
    QWidget *m_controls;
    AppActionButton *m_add;
};

// The content of the "Table name and description" sheet: every keystroke
// goes to the controller, so the grid stores it like any other edit.
class TableMetadataSheet : public QWidget
{
    Q_OBJECT
public:
    TableMetadataSheet(MaintainedTableEditorController *controller, std::function<void()> onDelete,
                       QWidget *parent = nullptr);

private:
    QPointer<MaintainedTableEditorController> m_controller;
    QLineEdit *m_name;
    QPlainTextEdit *m_description;
};

} // namespace nuvra_chat
