/*
 * Turns a request for the table editor into a page over a window and a task that ends when the
 * page has closed. The draft a page saves is converted here into the plain data that the request's
 * save callback takes. For a pane, the launcher and a handler for its controller's disposing
 * signal share one list of opened pages, so pages still open can be told to leave in time.
 */
#include "nuvra_chat_table_editor_launcher.h"

#include "nuvra_chat_maintained_table_card.h"
#include "nuvra_chat_table_editor_page.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_markdown_body.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_analysis_pane.h"

#include <QPointer>

#include <memory>

namespace nuvra_chat
{

NuvraChatTableEditorDraftData tableEditorDraftData(const TableEditorDraft &draft)
{
    NuvraChatTableEditorDraftData data;
    // An empty text stands for a valid draft. The other forms are filled in either way, so the
    // receiver has to look at this one first.
    data.validationError = draft.validationError().value_or(QString());
    data.chatId = draft.chatId;
    data.tableNameForSave = draft.tableNameForSave();
    data.description = draft.description;
    data.columnDrafts = draft.toColumnDrafts();
    data.rows = draft.toRows();
    data.snapshot = draft.toSnapshot();
    return data;
}

namespace
{

using OpenPages = std::shared_ptr<QList<QPointer<MaintainedTableEditorPage>>>;

QCoro::Task<> nothingToOpen()
{
    co_return;
}

// Opens pages over `from`'s window and, when given a list, keeps them there.

NuvraChatTableEditorLauncher launcherKeeping(QWidget *from, OpenPages pages)
{
    QPointer<QWidget> anchor = from;
    // The lambda is not a coroutine itself but returns the tasks of named functions, so no
    // suspended frame depends on its captures.
    return [anchor, pages](NuvraChatTableEditorRequest request) -> QCoro::Task<> {
        if (!anchor)
            return nothingToOpen();
        auto onSave = std::move(request.onSave);
        auto *page = MaintainedTableEditorPage::push(
            anchor, std::move(request.table), std::move(request.chatId),
            [onSave](TableEditorDraft draft, std::optional<NuvraChatMaintainedTable> current) {
                return onSave(tableEditorDraftData(draft), std::move(current));
            },
            std::move(request.onDelete));
        if (pages) {
            // Entries turn null when their page is destroyed; clearing them at each opening keeps
            // the list from growing.
            pages->removeAll(nullptr);
            pages->append(page);
        }
        return MaintainedTableEditorPage::untilClosed(page);
    };
}

} // namespace

NuvraChatTableEditorLauncher tableEditorLauncher(QWidget *from)
{
    return launcherKeeping(from, nullptr);
}

void installMaintainedTableViews(AnalysisPane &pane)
{
    setAiTableCardFactory([](const NuvraChatAiTable &table, QWidget *parent) -> QWidget * {
        return new MaintainedTableCard(table, parent);
    });
    // Both lambdas below own the list, so it lives as long as either of them.
    const auto pages = std::make_shared<QList<QPointer<MaintainedTableEditorPage>>>();
    pane.controller().setTableEditorLauncher(launcherKeeping(&pane, pages));
    // An editor open over the window would outlive the pane that stores its
    // table (a new endpoint, quitting): it hands its edits over and closes
    // while the pane can still store them.
    QObject::connect(&pane.controller(), &AnalysisPaneController::disposing, &pane.controller(), [pages] {
        for (const auto &page : std::as_const(*pages)) {
            if (page)
                page->leave();
        }
    });
}

} // namespace nuvra_chat
