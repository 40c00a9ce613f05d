/*
 * Supplies what the media tests share: a demo sidecar, a scriptable one on its own thread, a
 * widget stacking timeline rows, and a list of open spool descriptors. MediaServer answers lookups
 * from its loaded data, with addresses resolved against its own base URL. ThreadedSidecar reaches
 * its server only through blocking calls queued to an anchor object in the worker thread.
 */
#include "media_test_support.h"

#include "data/controller/nuvra_chat_avatar_resolver.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_renderer.h"
#include "support/nuvra_chat_screen_support.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace nuvra_chat::testing
{

MediaServer::MediaServer()
{
    // The PDF previews of these tests start the renderer that was built,
    // not one beside the test.
    setPdfRendererProgramForTesting(QStringLiteral(NUVRA_CHAT_PDF_RENDERER_BIN));
    const QString path =
        qEnvironmentVariable("NUVRA_CHAT_SOURCE_DIR") + QStringLiteral("/tools/fake_sidecar/demo/demo_data.json");
    server.data() = fake_sidecar::FakeSidecarData::loadDataSet(path);
    server.listen();
}

// Searches every message list in turn and returns the first match; an unknown id yields a default
// message, not a failure.
NuvraChatMessage MediaServer::message(const QString &id) const
{
    const NuvraChatAvatarResolver resolver(QUrl(server.baseUrl()), server.token());
    for (const Json &messages : server.data().messages) {
        for (const Json &json : messages) {
            if (fake_sidecar::textOf(json, "id") != id)
                continue;
            NuvraChatMessage message = NuvraChatMessage::fromJson(json);
            message.mediaJson = resolver.mediaJSONForMessage(message.mediaJson, message.id, message.type);
            return message;
        }
    }
    return {};
}

QString MediaServer::mediaUrl(const QString &id, bool thumbnail) const
{
    const NuvraChatAvatarResolver resolver(QUrl(server.baseUrl()), server.token());
    return thumbnail ? resolver.thumbnailURLForMessage(id) : resolver.mediaURLForMessage(id);
}

ThreadedSidecar::ThreadedSidecar() : m_anchor(std::make_unique<QObject>())
{
    // The thread must be running its event loop before the blocking call below, which would
    // otherwise wait forever.
    m_thread.start();
    m_anchor->moveToThread(&m_thread);
    QMetaObject::invokeMethod(
        m_anchor.get(),
        [this] {
            // Created in the worker, so QObjects made here belong to that thread. The caller stays
            // blocked until m_baseUrl is set, so baseUrl() needs no lock.
            m_server = new fake_sidecar::FakeSidecarServer(QStringLiteral("tok"));
            m_server->listen();
            m_baseUrl = m_server->baseUrl();
        },
        Qt::BlockingQueuedConnection);
}

ThreadedSidecar::~ThreadedSidecar()
{
    // The server is deleted in its own thread, before quit(): once the loop has ended, this call
    // would never return.
    QMetaObject::invokeMethod(
        m_anchor.get(), [this] { delete m_server; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void ThreadedSidecar::setReply(const QByteArray &method, const QString &path, const fake_sidecar::FakeReply &reply)
{
    QMetaObject::invokeMethod(
        m_anchor.get(), [&] { m_server->setReply(method, path, reply); }, Qt::BlockingQueuedConnection);
}

RowStack::RowStack(int width) : theme(TimelineTheme::current()), m_width(width)
{
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    resize(width, 10);
}

// Heights of 40 and 60 put the rows at 0 and 48 and leave the stack 116 high, the last gap of 8
// included.
MessageRowWidget *RowStack::add(const MessageTimelineRowEntry &entry, const ChatMessagesScope &scope)
{
    MessageRowInputs inputs;
    inputs.entry = &entry;
    auto layout = layoutMessageRow(inputs, scope, theme, m_width);
    auto *row = new MessageRowWidget(&theme, &handlers, this);
    row->setGeometry(0, m_height, m_width, layout->height);
    row->bind(layout);
    row->show();
    m_height += layout->height + 8;
    resize(m_width, m_height);
    layouts.append(layout);
    rows.append(row);
    return row;
}

// The entry points at the caller's message, which must outlive it.
MessageTimelineRowEntry rowEntry(const NuvraChatMessage &message, const MessagePointers &grouped)
{
    MessageTimelineRowEntry entry;
    entry.rowKey = message.chatId + u'/' + message.id;
    entry.detailsKey = entry.rowKey;
    entry.message = &message;
    entry.startsSenderGroup = true;
    entry.showsAvatar = true;
    entry.groupedMessages = grouped;
    return entry;
}

QStringList openSpoolFiles()
{
    // Links in /proc hold resolved paths, so the folder is resolved too; a folder that does not
    // exist gives an empty path.
    const QString canonical = QDir(media_files::spoolFolder()).canonicalPath();
    if (canonical.isEmpty())
        return {};
    // The slash keeps a sibling such as "spool2" from matching "spool".
    const QString folder = canonical + QLatin1Char('/');
    QStringList files;
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    // QDir counts dangling links as System entries, and the link of an unlinked file dangles.
    for (const QString &entry : descriptors.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        char target[4096];
        const QByteArray link = QFile::encodeName(descriptors.filePath(entry));
        // readlink adds no terminating null, so the length bounds the text.
        const ssize_t length = ::readlink(link.constData(), target, sizeof target);
        if (length <= 0)
            continue;
        // An unlinked file reads "<folder>/#<inode> (deleted)".
        if (QFile::decodeName(QByteArray(target, int(length))).startsWith(folder))
            files.append(descriptors.filePath(entry));
    }
    return files;
}

} // namespace nuvra_chat::testing
