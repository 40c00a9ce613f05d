/*
 * Keeps the flags, name and description that an editor page's frame shows, and forwards the
 * frame's calls to the operations a grid has attached. setState() writes this state and emits
 * changed() at once when something differs; a first attach without differences and a detach put
 * the signal off to a later turn of the event loop. Each forwarded operation is copied before it
 * runs, because detach() may empty the member while the operation is still going.
 */
#include "nuvra_chat_table_editor_controller.h"

#include "core/nuvra_chat_strings.h"
#include "nuvra_chat_table_editor_draft.h"

#include <QPointer>
#include <QTimer>

namespace nuvra_chat
{

MaintainedTableEditorController::MaintainedTableEditorController(QString name, QString description, QObject *parent)
    : QObject(parent), m_name(std::move(name)), m_description(std::move(description))
{
}

MaintainedTableEditorController::~MaintainedTableEditorController() = default;

QString MaintainedTableEditorController::displayTitle() const
{
    const QString trimmed = trimWs(m_name);
    return trimmed.isEmpty() ? QString::fromLatin1(untitledTableName) : trimmed;
}

void MaintainedTableEditorController::attach(Flush flush, Export exportExcel, Metadata metadata, const QString &name,
                                             const QString &description, bool dirty, bool saving)
{
    // Read before the members are replaced, so that attaching again with equal values stays
    // silent.
    const bool wasAttached = m_flush && m_export;
    m_flush = std::move(flush);
    m_export = std::move(exportExcel);
    m_metadata = std::move(metadata);
    // The frame must learn that Export is available even when no flag moved.
    if (!setState(dirty, saving, m_exporting, name, description) && !wasAttached)
        notifyAfterBuild();
}

void MaintainedTableEditorController::detach()
{
    if (!m_flush && !m_export)
        return;
    // The name and description stay, so displayTitle() still answers with the last title. The
    // flags are cleared directly instead of through setState(), which would signal at once.
    m_flush = {};
    m_export = {};
    m_metadata = {};
    m_dirty = false;
    m_saving = false;
    m_exporting = false;
    notifyAfterBuild();
}

bool MaintainedTableEditorController::setState(bool dirty, bool saving, bool exporting,
                                               const std::optional<QString> &name,
                                               const std::optional<QString> &description)
{
    const QString newName = name.value_or(m_name);
    const QString newDescription = description.value_or(m_description);
    if (dirty == m_dirty && saving == m_saving && exporting == m_exporting && newName == m_name &&
        newDescription == m_description)
        return false;
    // Every member is set before the signal, so a slot that reads the getters sees the new state
    // as a whole.
    m_dirty = dirty;
    m_saving = saving;
    m_exporting = exporting;
    m_name = newName;
    m_description = newDescription;
    emit changed();
    return true;
}

QCoro::Task<bool> MaintainedTableEditorController::flush()
{
    if (!m_flush)
        co_return true;
    const auto flush = m_flush;
    co_return co_await flush();
}

QCoro::Task<> MaintainedTableEditorController::exportExcel()
{
    if (!m_export || m_exporting)
        co_return;
    QPointer<MaintainedTableEditorController> self = this;
    const auto run = m_export;
    // Raising the flag before the first suspension is what turns away a second call at the check
    // above.
    setState(m_dirty, m_saving, true);
    std::exception_ptr failure;
    try {
        co_await run();
    } catch (...) {
        // Held back until the flag is cleared, so that success and failure leave by the same path.
        failure = std::current_exception();
    }
    // The controller may be gone after the await. The dirty and saving flags are read afresh
    // because they may have changed during the export.
    if (self)
        self->setState(self->m_dirty, self->m_saving, false);
    if (failure)
        std::rethrow_exception(failure);
}

void MaintainedTableEditorController::updateMetadata(const QString &name, const QString &description)
{
    if (m_metadata) {
        const auto metadata = m_metadata;
        metadata(name, description);
    }
}

void MaintainedTableEditorController::notifyAfterBuild()
{
    QPointer<MaintainedTableEditorController> self = this;
    QTimer::singleShot(0, this, [self] {
        if (self)
            emit self->changed();
    });
}

} // namespace nuvra_chat
