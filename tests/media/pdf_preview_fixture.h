#pragma once

// The PDF preview against the fake sidecar and the real page renderer,
// shared by the test_pdf_preview* executables. They are several so that
// ctest runs them side by side: every case starts the renderer, which runs
// below the window's priority and, on a busy machine, at a small fraction
// of a processor, so one executable of all of them took twenty minutes.

#include "media_test_support.h"

#include "nuvra_chat_fake_sidecar_media.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_rules.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_preview_editor_page_shell.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_pages_view.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_preview.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_renderer.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_snack_bars.h"
#include "utils/nuvra_chat_url_opener.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <ostream>

// A failed comparison names the state ("failed") instead of printing the
// enum's bytes; GoogleTest finds these by argument-dependent lookup, so they
// live in the enums' namespace. No other test prints these enums.
namespace nuvra_chat
{
inline void PrintTo(PdfPreviewScreen::State state, std::ostream *out)
{
    switch (state) {
    case PdfPreviewScreen::State::loading:
        *out << "loading";
        return;
    case PdfPreviewScreen::State::viewer:
        *out << "viewer";
        return;
    case PdfPreviewScreen::State::error:
        *out << "error";
        return;
    }
    *out << "State(" << int(state) << ")";
}

inline void PrintTo(PdfPagesView::PageState state, std::ostream *out)
{
    switch (state) {
    case PdfPagesView::PageState::waiting:
        *out << "waiting";
        return;
    case PdfPagesView::PageState::shown:
        *out << "shown";
        return;
    case PdfPagesView::PageState::failed:
        *out << "failed";
        return;
    }
    *out << "PageState(" << int(state) << ")";
}
} // namespace nuvra_chat

namespace nuvra_chat::testing
{
namespace
{

using fake_sidecar::FakeReply;
using fake_sidecar::RecordedRequest;

const QString pdfId = QStringLiteral("491555010003-m010");

class PdfPreviewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useTestTheme();
        UrlOpener::shared().setSidecar(QUrl(server.baseUrl()), QStringLiteral("tok"));
        window.resize(800, 700);
        window.show();
    }
    void TearDown() override
    {
        UrlOpener::shared().setSidecar(QUrl(), QString());
        UrlOpener::shared().setLauncher({});
        UrlOpener::shared().setHandlerLookup({});
        setPdfRendererArgumentsForTesting({});
        setPdfRendererWorkLimitForTesting({});
        media_files::setStallTimeoutForTesting(std::chrono::seconds(30));
        media_files::setMaxDownloadBytesForTesting(512LL * 1024 * 1024);
    }

    // The page has faded in fully (screens show what the user sees).
    static bool shown(QWidget *page)
    {
        const OverlayLayer *layer = OverlayHost::layerOf(page);
        return layer && layer->presence() >= 1.0;
    }

    std::optional<RecordedRequest> lastMediaRequest() const
    {
        const QList<RecordedRequest> requests = server.server.requestsTo(QStringLiteral("/media/") + pdfId);
        if (requests.isEmpty())
            return std::nullopt;
        return requests.back();
    }

    // Some pixels are white paper and some dark print.
    static bool showsText(const QImage &image)
    {
        if (image.isNull())
            return false;
        bool paper = false;
        bool print = false;
        for (int y = 0; y < image.height(); y += 2) {
            for (int x = 0; x < image.width(); x += 2) {
                const QColor colour = image.pixelColor(x, y);
                paper = paper || colour == QColor(Qt::white);
                print = print || colour.lightness() < 100;
            }
        }
        return paper && print;
    }

    // The process ended (a zombie not yet reaped has ended too).
    static bool processEnded(qint64 pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        const qsizetype state = line.lastIndexOf(')') + 2;
        return state >= 2 && state < line.size() && line.at(state) == 'Z';
    }

    // The process's processor time so far, in clock ticks (0 once it is gone).
    static qint64 processorTicks(qint64 pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (pid == 0 || !stat.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        return fields.size() < 13 ? 0 : fields.at(11).toLongLong() + fields.at(12).toLongLong();
    }

    void serve(const QByteArray &pdf)
    {
        server.server.setReply("GET", QStringLiteral("/media/") + pdfId, {200, "application/pdf", pdf, false, {}});
    }

    // The preview of the served document once its pages show; null (and a
    // failure) when they do not.
    PdfPreviewScreen *openShownPages()
    {
        PdfPreviewScreen *screen = openPdfPreview(&window, server.message(pdfId), QString(), QStringLiteral("tok"));
        if (!screen || !waitUntil([&] { return screen->view() && shown(screen); })) {
            ADD_FAILURE() << "no pages shown: " << (screen ? screen->errorText().toStdString() : std::string());
            return nullptr;
        }
        return screen;
    }

    MediaServer server;
    QWidget window;
};

} // namespace
} // namespace nuvra_chat::testing
