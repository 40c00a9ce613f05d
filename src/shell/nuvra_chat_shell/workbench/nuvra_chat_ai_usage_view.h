#pragma once

#include "core/nuvra_chat_stream.h"
#include "model/ai/nuvra_chat_ai_records.h"
#include "model/ai/nuvra_chat_ai_usage.h"
#include "nuvra_chat_ai_usage_rules.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QTimer;

namespace nuvra_chat
{

class AnalysisPane;
class AnalysisPaneController;
class NuvraChatAiUsageSync;
class NuvraChatBackendClient;
class NuvraChatNavAiUsageStore;
class NuvraChatNavRepository;
class ThemedText;

// The columns of the usage chart: the request count, the share and a bar
// per task, standing on one baseline, with the task names below.
class AiUsageTaskBarChart : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kAreaHeight = 144;
    explicit AiUsageTaskBarChart(QList<AiUsageTaskSegment> segments, QWidget *parent = nullptr);
    const QList<AiUsageTaskSegment> &segments() const { return m_segments; }
    // The bar heights, in the order of the segments.
    QList<int> barHeights() const;
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int labelsHeight(int width) const;
    QList<AiUsageTaskSegment> m_segments;
};

// The usage dialog's content: the chart when tasks were used, then the
// period's total share.
class AiUsageSummaryContent : public QWidget
{
    Q_OBJECT
public:
    explicit AiUsageSummaryContent(QWidget *parent = nullptr);
    void setSummary(const std::optional<NuvraChatAiUsageSummary> &summary);
    AiUsageTaskBarChart *chart() const { return m_chart; }
    QString totalText() const;

private:
    QWidget *m_chartHolder = nullptr;
    AiUsageTaskBarChart *m_chart = nullptr;
    ThemedText *m_total = nullptr;
};

// The usage side of the AI pane: the latest stored usage of the signed-in
// cloud user, the pulls that refresh it (at start, every five minutes while
// the app is in front, on resume, on sign-in and when the dialog opens) and
// the "AI Usage" dialog.
class AiUsageControls : public QObject
{
    Q_OBJECT
public:
    static constexpr int kPullIntervalMs = 300 * 1000;

    // The backend client whose session names the user; none: the app has no
    // cloud, and the stored usage of any user is shown.
    AiUsageControls(AnalysisPane *pane, NuvraChatBackendClient *client);
    ~AiUsageControls() override;

    const std::optional<NuvraChatAiUsageSummary> &usage() const { return m_usage; }
    QString cloudUserId() const;
    bool hasUsageSync() const { return m_sync != nullptr; }
    bool pullTimerActive() const;

    // The cloud user changed: the shown usage is cleared at once and the new
    // user's usage followed (and pulled when someone signed in).
    void handleCloudUserChanged();
    // Another backend client (the pane was given another cloud sign-in).
    void setClient(NuvraChatBackendClient *client);
    void setPullTimerActive(bool active);
    QCoro::Task<> showUsageDialog();
    // The composer's usage button.
    QAbstractButton *createUsageButton(QWidget *parent = nullptr);

signals:
    void usageChanged();

private:
    void syncServices();
    void syncSubscription();
    void syncUsageSync();
    void pull(NuvraChatAiUsagePullType kind);
    void setUsage(std::optional<NuvraChatAiUsageSummary> usage);

    QPointer<AnalysisPane> m_pane;
    QPointer<NuvraChatBackendClient> m_client;
    bool m_hasClient = false;
    NuvraChatNavRepository *m_nav = nullptr;
    std::optional<NuvraChatAiUsageSummary> m_usage;
    Subscription m_subscription;
    std::unique_ptr<NuvraChatNavAiUsageStore> m_store;
    std::unique_ptr<NuvraChatAiUsageSync> m_sync;
    QTimer *m_timer = nullptr;
};

} // namespace nuvra_chat
