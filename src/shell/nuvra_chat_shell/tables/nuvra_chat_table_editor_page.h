#pragma once

#include "nuvra_chat_table_editor_draft.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_swipe_back_gesture.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QScrollArea;

namespace nuvra_chat
{

class AppActionButton;
class MaintainedTableEditorController;
class MaintainedTableInlineEditor;
class OverlayLayer;
class PreviewEditorPageShell;

// The full-page editor of one maintained table (none: a table not stored
// yet). It stores nothing itself: onSave validates and stores a draft and
// answers the stored table (none: nothing stored, the reason already shown),
// onDelete asks and deletes. The table of every save becomes the current
// one, so the first save of a new table creates it and later ones update it.
// Closing saves pending edits first and stays open when they cannot be
// stored; leaving any other way (the window closing, the page torn down)
// still hands pending edits to onSave.
class MaintainedTableEditorPage : public QWidget
{
    Q_OBJECT
public:
    using OnSave = std::function<QCoro::Task<std::optional<NuvraChatMaintainedTable>>(
        TableEditorDraft, std::optional<NuvraChatMaintainedTable>)>;
    using OnDelete = std::function<QCoro::Task<bool>(NuvraChatMaintainedTable)>;

    MaintainedTableEditorPage(std::optional<NuvraChatMaintainedTable> table, QString chatId, OnSave onSave,
                              OnDelete onDelete, QWidget *parent = nullptr);
    ~MaintainedTableEditorPage() override;

    // Pushes the page over `from`'s window, wrapped for the back swipe;
    // completes when the page has closed.
    static QCoro::Task<> open(QWidget *from, std::optional<NuvraChatMaintainedTable> table, QString chatId,
                              OnSave onSave, OnDelete onDelete);
    // The same in two steps, for an owner that keeps the page.
    static MaintainedTableEditorPage *push(QWidget *from, std::optional<NuvraChatMaintainedTable> table, QString chatId,
                                           OnSave onSave, OnDelete onDelete);
    static QCoro::Task<> untilClosed(QPointer<MaintainedTableEditorPage> page);

    MaintainedTableEditorController *controller() const { return m_controller; }
    MaintainedTableInlineEditor *grid() const { return m_grid; }
    PreviewEditorPageShell *shell() const { return m_shell; }
    const std::optional<NuvraChatMaintainedTable> &currentTable() const { return *m_currentTable; }

    // Whether the page closed.
    QCoro::Task<bool> close(bool haptic = true);
    // The page's owner is going away: pending edits are handed to onSave
    // now, while it can still store them, and the page closes whatever the
    // outcome (nobody would be left to store a retry).
    void leave();
    QCoro::Task<bool> deleteTable(NuvraChatMaintainedTable table);
    QCoro::Task<> showMetadataSheet();
    bool canStartBackGesture(NuvraChatSwipeBackDirection direction) const;
    void setSwipeBackScrollLock(bool locked);

private:
    QCoro::Task<std::optional<NuvraChatMaintainedTable>> save(TableEditorDraft draft);
    void refreshFrame();
    void restoreSwipeBackScroll();
    std::optional<double> currentHorizontalPixels() const;
    void closeLayer();

    // Shared with saves that outlive the page, so a save made on leaving
    // updates the table an earlier save created.
    std::shared_ptr<std::optional<NuvraChatMaintainedTable>> m_currentTable;
    QString m_chatId;
    OnSave m_onSave;
    OnDelete m_onDelete;
    MaintainedTableEditorController *m_controller;
    MaintainedTableInlineEditor *m_grid = nullptr;
    PreviewEditorPageShell *m_shell = nullptr;
    AppActionButton *m_exportButton = nullptr;
    QScrollArea *m_scroll = nullptr;
    bool m_scrollLocked = false;
    bool m_restoring = false;
    std::optional<double> m_lockedOffset;
    QMetaObject::Connection m_lockConnection;
};

} // namespace nuvra_chat
