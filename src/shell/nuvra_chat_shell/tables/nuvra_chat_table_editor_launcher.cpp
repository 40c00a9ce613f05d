#include "nuvra_chat_table_editor_launcher.h"

#include "nuvra_chat_maintained_table_card.h"
#include "nuvra_chat_table_editor_page.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_markdown_body.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_analysis_pane.h"

#include <QPointer>

namespace nuvra_chat
{

namespace
{

QCoro::Task<> nothingToOpen()
{
    co_return;
}

} // namespace

NuvraChatTableEditorDraftData tableEditorDraftData(const TableEditorDraft &draft)
{
    NuvraChatTableEditorDraftData data;
    data.validationError = draft.validationError().value_or(QString());
    data.chatId = draft.chatId;
    data.tableNameForSave = draft.tableNameForSave();
    data.description = draft.description;
    data.columnDrafts = draft.toColumnDrafts();
    data.rows = draft.toRows();
    data.snapshot = draft.toSnapshot();
    return data;
}

NuvraChatTableEditorLauncher tableEditorLauncher(QWidget *from)
{
    QPointer<QWidget> anchor = from;
    return [anchor](NuvraChatTableEditorRequest request) -> QCoro::Task<> {
        if (!anchor)
            return nothingToOpen();
        auto onSave = std::move(request.onSave);
        return MaintainedTableEditorPage::open(
            anchor, std::move(request.table), std::move(request.chatId),
            [onSave](TableEditorDraft draft, std::optional<NuvraChatMaintainedTable> current) {
                return onSave(tableEditorDraftData(draft), std::move(current));
            },
            std::move(request.onDelete));
    };
}

void installMaintainedTableViews(AnalysisPane &pane)
{
    setAiTableCardFactory(
        [](const NuvraChatAiTable &table, QWidget *parent) -> QWidget * { return new MaintainedTableCard(table, parent); });
    pane.controller().setTableEditorLauncher(tableEditorLauncher(&pane));
}

} // namespace nuvra_chat
