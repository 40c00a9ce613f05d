#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>

namespace nuvra_chat
{

// How the editor page's frame and its grid talk: the grid attaches its
// flush, export and metadata operations and mirrors its flags and the
// draft's name and description here; the frame shows them and calls in.
class MaintainedTableEditorController : public QObject
{
    Q_OBJECT
public:
    using Flush = std::function<QCoro::Task<bool>()>;
    using Export = std::function<QCoro::Task<>()>;
    using Metadata = std::function<void(const QString &name, const QString &description)>;

    MaintainedTableEditorController(QString name, QString description, QObject *parent = nullptr);
    ~MaintainedTableEditorController() override;

    const QString &name() const { return m_name; }
    const QString &description() const { return m_description; }
    bool isDirty() const { return m_dirty; }
    bool isSaving() const { return m_saving; }
    bool isExporting() const { return m_exporting; }
    bool canExport() const { return bool(m_export); }
    // The trimmed name, or "Untitled table" when blank.
    QString displayTitle() const;

    void attach(Flush flush, Export exportExcel, Metadata metadata, const QString &name, const QString &description,
                bool dirty, bool saving);
    void detach();
    // Notifies only when something changed; answers whether it did.
    bool setState(bool dirty, bool saving, bool exporting, const std::optional<QString> &name = std::nullopt,
                  const std::optional<QString> &description = std::nullopt);

    // Saves pending edits at once; true when nothing is left unsaved (or no
    // grid is attached).
    QCoro::Task<bool> flush();
    // Ignored while an export runs or without a grid; a failure passes on
    // after the exporting flag is cleared.
    QCoro::Task<> exportExcel();
    void updateMetadata(const QString &name, const QString &description);

signals:
    void changed();

private:
    void notifyAfterBuild();

    Flush m_flush;
    Export m_export;
    Metadata m_metadata;
    QString m_name;
    QString m_description;
    bool m_dirty = false;
    bool m_saving = false;
    bool m_exporting = false;
};

} // namespace nuvra_chat
