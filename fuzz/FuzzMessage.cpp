// A message body as the messages window shows it: rebuilt by CHtmlSanitizer,
// read by Qt into a CMessageDocument, checked against the view's bounds, laid
// out at the window's width and painted, or shown as plain text. What is laid
// out must be within the bounds, the rebuilt markup must read back to itself,
// and (with libFuzzer's -timeout) no body may take long.
#include "CHtmlSanitizer.h"
#include "CMessageDocument.h"

#include <QAbstractTextDocumentLayout>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
constexpr int FUZZ_VIEW_WIDTH = 480;
constexpr int FUZZ_VIEW_HEIGHT = 330;

void Check(bool ok, const char* what)
{
    if (!ok)
    {
        std::fprintf(stderr, "fuzz_message: %s\n", what);
        std::abort();
    }
}

void LayOutAndPaint(CMessageDocument& document)
{
    document.setTextWidth(FUZZ_VIEW_WIDTH);
    document.documentLayout()->documentSize();
    QImage view(FUZZ_VIEW_WIDTH, FUZZ_VIEW_HEIGHT, QImage::Format_ARGB32_Premultiplied);
    view.fill(Qt::white);
    QPainter painter(&view);
    document.drawContents(&painter, QRectF(0, 0, FUZZ_VIEW_WIDTH, FUZZ_VIEW_HEIGHT));
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Fonts and pixmaps need the application object; no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString body =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    const QString markup = CHtmlSanitizer::Sanitize(body);
    Check(CHtmlSanitizer::Sanitize(markup) == markup, "the rebuilt markup changes when rebuilt");

    CMessageDocument document;
    if (document.SetHtmlBody(body))
    {
        Check(document.frameNesting <= MSGDOC_MAX_FRAME_NESTING, "frames nest too deep");
        Check(document.tableCells <= MSGDOC_MAX_TABLE_CELLS, "too many table cells");
        Check(document.layoutWork <= MSGDOC_MAX_LAYOUT_WORK, "too much layout work");
        Check(document.decodedPixels <= MSGDOC_MAX_MESSAGE_PIXELS, "pictures past the budget");
        LayOutAndPaint(document);
        return 0;
    }
    CMessageDocument plain;
    plain.SetPlainBody(body);
    LayOutAndPaint(plain);
    return 0;
}
