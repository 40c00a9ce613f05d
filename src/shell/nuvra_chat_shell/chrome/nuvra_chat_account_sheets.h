#pragma once

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

namespace nuvra_chat
{

// The maker's legal pages, on the web site the build names.
QUrl nuvraChatWebsiteUrl();
QUrl nuvraChatPrivacyPageUrl();
QUrl nuvraChatTermsPageUrl();
// Opens a page in the browser when the link opener lets it out.
void openLegalPage(const QUrl &url);

// "Device ID: <id>"; none for a blank id.
std::optional<QString> moreActionsDescription(const QString &deviceId);
QString aiSessionDescription(const QString &email);
QString aiSessionLogoutDescription(const QString &email);

enum class AiSessionAction { privacy, terms, logout };

// What the WhatsApp account sheets read and call.
struct WhatsAppAccountIo {
    std::function<bool()> busy{};
    std::function<QString()> deviceId{};
    // The account's operations never throw: a failure becomes its error text.
    std::function<QCoro::Task<>()> logout{};
    std::function<QString()> error{};
    std::function<QCoro::Task<>()> clearLocalArchive{};
    std::function<QCoro::Task<>()> reloadChats{};
};

// What the AI session sheets read and call.
struct AiSessionIo {
    std::function<QString()> signedInEmail{};
    std::function<QCoro::Task<>()> signOut{};
    // The attached AI pane's handlers answer false when no pane is attached.
    std::function<QCoro::Task<bool>()> openPrivacy{};
    std::function<QCoro::Task<bool>()> openTerms{};
    std::function<QCoro::Task<bool>()> showUsage{};
};

// A row of the AI session sheet: an icon tile, a title and a subtitle.
class AiSessionMenuRow : public QAbstractButton
{
    Q_OBJECT
public:
    AiSessionMenuRow(char32_t icon, const QString &title, const QString &subtitle, bool destructive, const QString &key,
                     QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    char32_t m_icon;
    QString m_title;
    QString m_subtitle;
    bool m_destructive;
};

// A title and subtitle beside a switch.
class SwitchRow : public QAbstractButton
{
    Q_OBJECT
public:
    SwitchRow(const QString &title, const QString &subtitle, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_title;
    QString m_subtitle;
};

// "More Actions" for the linked WhatsApp account, then the log-out
// confirmation when asked for. Runs its next step only while `from` is shown.
QCoro::Task<> runWhatsAppAccountSheet(QPointer<QWidget> from, WhatsAppAccountIo io);
// The log-out confirmation with its "Remove local WhatsApp data" switch. The
// local archive is removed only after the log-out succeeded; a failed
// log-out keeps the data and says so.
QCoro::Task<> confirmWhatsAppLogout(QPointer<QWidget> from, WhatsAppAccountIo io);

QCoro::Task<> runAiSessionSheet(QPointer<QWidget> from, AiSessionIo io);
// True only when the user confirmed.
QCoro::Task<bool> confirmAiSessionLogout(QPointer<QWidget> from, QString email);
QCoro::Task<> runAiUsage(QPointer<QWidget> from, AiSessionIo io);
QCoro::Task<> showPrivacySheet(QPointer<QWidget> from);

} // namespace nuvra_chat
