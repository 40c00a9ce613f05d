#pragma once

#include "model/nuvra_chat_chat_records.h"
#include "nuvra_chat_fake_sidecar_server.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_chat_messages_scope.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_row_layout.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_row_widget.h"

#include <QThread>
#include <QWidget>

#include <memory>

namespace nuvra_chat::testing
{

// The fake sidecar on loopback serving the demo data set's pictures, clip,
// voice notes and PDFs; messages come with the addresses the data
// controller would add.
class MediaServer
{
public:
    MediaServer();
    QString baseUrl() const { return server.baseUrl(); }
    // A demo message by id, its media JSON carrying addresses.
    NuvraChatMessage message(const QString &id) const;
    // The address of a media id (the token in the query).
    QString mediaUrl(const QString &id, bool thumbnail = false) const;

    fake_sidecar::FakeSidecarServer server{QStringLiteral("tok")};
};

// The fake sidecar on a thread of its own, serving what the test sets: what
// it paces (a trickle) keeps its pace however long the test's own thread is
// held off, as a separate sidecar would.
class ThreadedSidecar
{
public:
    ThreadedSidecar();
    ~ThreadedSidecar();
    QString baseUrl() const { return m_baseUrl; }
    void setReply(const QByteArray &method, const QString &path, const fake_sidecar::FakeReply &reply);

private:
    QThread m_thread;
    std::unique_ptr<QObject> m_anchor;
    fake_sidecar::FakeSidecarServer *m_server = nullptr;
    QString m_baseUrl;
};

// Rows of the timeline stacked in one widget, for screens of bubbles.
class RowStack : public QWidget
{
public:
    explicit RowStack(int width);
    // Lays the row out at the stack's width and adds its widget.
    MessageRowWidget *add(const MessageTimelineRowEntry &entry, const ChatMessagesScope &scope = {});

    TimelineTheme theme;
    MessageRowHandlers handlers;
    QList<std::shared_ptr<const MessageRowLayout>> layouts;
    QList<MessageRowWidget *> rows;

private:
    int m_width;
    int m_height = 0;
};

MessageTimelineRowEntry rowEntry(const NuvraChatMessage &message, const MessagePointers &grouped = {});

// The descriptors this process holds on files of the media spool folder, as
// "/proc/self/fd/<n>" (which opens the file, unlinked or not).
QStringList openSpoolFiles();

} // namespace nuvra_chat::testing
