// The messages window's view of hostile bodies: pictures that point at files
// or at the client's own descriptors, the budget of decoded pixels, and the
// bounds on what Qt's reader builds, whatever the spelling of the markup.

#include "CExplorer.h"
#include "CHtmlSanitizer.h"
#include "CMessageContent.h"
#include "CMessageDlg.h"
#include "CMessageDocument.h"
#include "CMessageStore.h"
#include "ClientSettings.h"
#include "StringTable.h"
#include "WindowsTestSupport.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextFragment>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
// Reads ZV_SLOWDOWN as a factor that stretches every watchdog limit. A value that is not a number,
// or is below 1, gives 1.0. For example, "2.5" gives 2.5, while "0.5" or "abc" gives 1.0.
double Slowdown()
{
    bool ok = false;
    double f = qEnvironmentVariable("ZV_SLOWDOWN").toDouble(&ok);
    return ok && f >= 1 ? f : 1.0;
}

// Ends the test program when a step does not finish in time: a step that
// blocks on a descriptor or freezes in the layout would otherwise hang until
// ctest's own time-out.
class CWatchdog
{
public:
    // The watchdog thread starts at construction and waits up to the limit for the destructor's
    // signal. If the limit passes first, it prints the step and ends the whole process with
    // std::_Exit(3), which runs no destructors or exit handlers. So a step stuck inside Qt cannot
    // hold the test open.
    CWatchdog(const char* what, int seconds) : step(what)
    {
        // seconds * 1000 is an int before it meets the double factor. For example, 20 seconds with
        // ZV_SLOWDOWN=3 gives 60000 ms.
        const auto limit =
            std::chrono::milliseconds(static_cast<long long>(seconds * 1000 * Slowdown()));
        thread = std::thread(
            [this, limit]
            {
                std::unique_lock<std::mutex> lock(mutex);
                // The predicate form of wait_for sleeps again after spurious wake-ups. It returns
                // false only when the time ran out while finished was still false.
                if (!done.wait_for(lock, limit, [this] { return finished; }))
                {
                    fprintf(stderr, "FAIL: %s did not finish in time\n", step);
                    fflush(stderr);
                    std::_Exit(3);
                }
            });
    }
    // Setting finished under the mutex means the waiting thread cannot check the flag and then
    // sleep past the notify. The join keeps the thread from touching members after they are
    // destroyed. So a watchdog guards exactly the scope it lives in.
    ~CWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        done.notify_all();
        thread.join();
    }

private:
    // Kept as a pointer, not a copy, so the text must outlive the watchdog. Both uses pass string
    // literals.
    const char* step;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread thread;
};

// Writes the image in the named format into an in-memory byte array, using QBuffer over the
// returned QByteArray.
QByteArray Encode(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Format_RGB32 has no alpha, so every pixel is exactly the fill colour before encoding.
QImage Filled(int w, int h, QColor colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Builds "data:<type>;base64,<payload>" with the type as given. An empty type yields
// "data:;base64,…" for the untyped row, and "IMAGE/BMP" keeps its capitals.
QString DataUrl(const char* mediaType, const QByteArray& bytes)
{
    return QStringLiteral("data:") + QLatin1String(mediaType) + QStringLiteral(";base64,") +
           QString::fromLatin1(bytes.toBase64());
}

// An SVG whose one picture is the file (or descriptor) at href.
QByteArray SvgReferring(const QString& href)
{
    // The target goes into both xlink:href and plain href, so a reader honouring either spelling
    // sees the same file or descriptor. href is inserted without escaping.
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" "
                          "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"120\" "
                          "height=\"120\"><image xlink:href=\"%1\" href=\"%1\" x=\"0\" y=\"0\" "
                          "width=\"120\" height=\"120\"/></svg>")
        .arg(href)
        .toUtf8();
}

// The names of the pictures the laid-out document holds, in order.
QStringList PictureNames(QTextDocument* document)
{
    // Walks every block and every fragment in it. Each image fragment adds its format name, so a
    // picture used twice in the body appears twice in the list.
    QStringList names;
    for (QTextBlock b = document->begin(); b.isValid(); b = b.next())
    {
        for (auto it = b.begin(); !it.atEnd(); ++it)
        {
            if (it.fragment().charFormat().isImageFormat())
                names << it.fragment().charFormat().toImageFormat().name();
        }
    }
    return names;
}

QSize PictureSize(QTextDocument* document, const QString& name)
{
    // Asks the document for the resource stored under that name, which may be a QPixmap or a
    // QImage. Anything else yields an invalid QSize, which matches neither a decoded size nor the
    // placeholder.
    QVariant v = document->resource(QTextDocument::ImageResource, QUrl(name));
    if (v.typeId() == QMetaType::QPixmap)
        return v.value<QPixmap>().size();
    if (v.typeId() == QMetaType::QImage)
        return v.value<QImage>().size();
    return QSize();
}

// A pixel counts when each channel differs from the target by less than 16. For example, against
// pure red, (250,10,5) counts but (230,0,0) does not.
int CountNear(const QImage& shot, QColor colour)
{
    int count = 0;
    for (int y = 0; y < shot.height(); ++y)
    {
        for (int x = 0; x < shot.width(); ++x)
        {
            QColor c = shot.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) < 16 &&
                std::abs(c.green() - colour.green()) < 16 &&
                std::abs(c.blue() - colour.blue()) < 16)
                ++count;
        }
    }
    return count;
}
} // namespace

class MessageViewTests : public QObject
{
    Q_OBJECT

private:
    // Holds every message store file and picture file the tests write. The directory is removed
    // with the test object.
    QTemporaryDir dir;
    std::unique_ptr<ClientSettings> settings;
    std::unique_ptr<CMessageStore> store;
    std::unique_ptr<CMessageDlg> dlg;
    // Numbers the store files messages1.msd, messages2.msd and so on. This gives each Show a fresh
    // store holding only its own message.
    int fileNumber = 0;

    // Finds the browser by its object name. Every caller assumes the dialog created a child with
    // that name.
    CExplorer* Browser() { return dlg->findChild<CExplorer*>(QStringLiteral("messageBrowser")); }

    // The messages window showing one message with this body, laid out and
    // painted.
    void Show(const QString& body)
    {
        // The old dialog was attached to the old store and settings. Destroying it first means it
        // is gone before those objects are replaced below.
        dlg.reset();
        std::string path =
            dir.filePath(QStringLiteral("messages%1.msd").arg(++fileNumber)).toStdString();
        store = std::make_unique<CMessageStore>(path);
        store->Add("subject", body.toStdString(), "01.01.2026 10:00");
        // An 800 by 600 desktop, with the window placed at 10,10–490,340, which is 480 by 330
        // pixels.
        settings = std::make_unique<ClientSettings>(DesktopRect{0, 0, 800, 600});
        settings->MessageDlgLeft = 10;
        settings->MessageDlgTop = 10;
        settings->MessageDlgRight = 490;
        settings->MessageDlgBottom = 340;
        dlg = std::make_unique<CMessageDlg>();
        dlg->Attach(settings.get(), store.get());
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
        // Forces layout and a synchronous paint now. Work done while laying out or painting the
        // body then happens inside the calling test, under any watchdog it holds, not later in the
        // event loop.
        Browser()->document()->documentLayout()->documentSize();
        Browser()->viewport()->repaint();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // Loads the English string table that the dialog's texts come from. If it fails to load,
        // the whole run stops here.
        QVERIFY(StringTable::Instance().LoadStringsFile(ZV_RESOURCES_DIR "/language_eng.msd"));
    }

    // Only the allow-listed raster formats, each by the name the URL gives
    // and only with that format's own signature.
    void pictureFormats_data()
    {
        QTest::addColumn<QString>("url");
        // decoded: whether the picture should come out at its own size rather than the placeholder
        // square.
        QTest::addColumn<bool>("decoded");
        // Qt writes no GIF: the smallest one, 1 by 1 pixels, by hand.
        const QByteArray gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9"
                             "\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00"
                             "\x02\x02\x44\x01\x00;",
                             43);
        // A 7 by 5 picture differs in size from the 1 by 1 GIF and from the square placeholder, so
        // the size alone shows which path was taken.
        const QImage blue = Filled(7, 5, Qt::blue);
        const QByteArray png = Encode(blue, "PNG");
        // A well-formed SVG that refers to x.png. It is tried under its own type and under the PNG
        // type, and both are expected to be refused.
        const QByteArray svg = SvgReferring(QStringLiteral("x.png"));
        QTest::newRow("png") << DataUrl("image/png", png) << true;
        QTest::newRow("jpeg") << DataUrl("image/jpeg", Encode(blue, "JPEG")) << true;
        QTest::newRow("gif") << DataUrl("image/gif", gif) << true;
        // The capitalised media type is expected to decode, so the test requires the type to match
        // regardless of case.
        QTest::newRow("bmp") << DataUrl("IMAGE/BMP", Encode(blue, "BMP")) << true;
        QTest::newRow("svg") << DataUrl("image/svg+xml", svg) << false;
        QTest::newRow("svg named png") << DataUrl("image/png", svg) << false;
        QTest::newRow("png named svg") << DataUrl("image/svg+xml", png) << false;
        QTest::newRow("png without a type") << DataUrl("", png) << false;
        QTest::newRow("png named jpeg") << DataUrl("image/jpeg", png) << false;
        QTest::newRow("xpm") << DataUrl("image/x-xpixmap", Encode(blue, "XPM")) << false;
        QTest::newRow("ico") << DataUrl("image/x-icon", Encode(blue, "ICO")) << false;
        // A percent-encoded payload without ";base64" is still expected to decode.
        QTest::newRow("png, percent-encoded")
            << QStringLiteral("data:image/png,") + QString::fromLatin1(png.toPercentEncoding())
            << true;
    }

    void pictureFormats()
    {
        QFETCH(QString, url);
        QFETCH(bool, decoded);
        CMessageDocument document;
        QVERIFY(document.SetHtmlBody(QStringLiteral("<p><img src=\"%1\"></p>").arg(url)));
        const QStringList names = PictureNames(&document);
        QCOMPARE(names.size(), 1);
        const QSize size = PictureSize(&document, names[0]);
        // GIF rows expect 1 by 1, the other decoded rows 7 by 5, and refused rows a square of side
        // MSGDOC_PLACEHOLDER_SIDE.
        if (decoded)
            QCOMPARE(size,
                     url.startsWith(QLatin1String("data:image/gif")) ? QSize(1, 1) : QSize(7, 5));
        else
            QCOMPARE(size, QSize(MSGDOC_PLACEHOLDER_SIDE, MSGDOC_PLACEHOLDER_SIDE));
        // The laid-out document never names what the message named.
        QVERIFY(names[0].startsWith(QLatin1String("qrc:/zv-message/")));
    }

    // A picture of a known colour on disk: no SVG or address in a message
    // brings one pixel of it on screen.
    void noFileReachesTheScreen()
    {
        // 200 by 200 pure red pixels. If any part of this file were drawn, CountNear would find
        // it.
        const QString red = dir.filePath(QStringLiteral("red.png"));
        QVERIFY(Filled(200, 200, QColor(255, 0, 0)).save(red));
        // Makes the relative spelling "red.png" resolve to this very file if anything tried to
        // open it.
        QVERIFY(QDir::setCurrent(dir.path()));
        QString body = QStringLiteral("<p>pictures</p>");
        for (const QString& href :
             {red, QStringLiteral("file://") + red, QStringLiteral("red.png")})
        {
            const QByteArray svg = SvgReferring(href);
            // Each spelling is used three ways: inside an SVG data URL, inside an SVG labelled as
            // PNG, and directly. It is also used as a CSS background on a paragraph and as a table
            // and cell background attribute.
            body += QStringLiteral("<img src=\"%1\"><img src=\"%2\"><img src=\"%3\">")
                        .arg(DataUrl("image/svg+xml", svg), DataUrl("image/png", svg), href);
            body += QStringLiteral("<p style=\"background-image:url('%1')\">x</p>"
                                   "<table background=\"%1\"><tr><td background=\"%1\" "
                                   "style=\"background-image:url(%2)\">y</td></tr></table>")
                        .arg(href, DataUrl("image/svg+xml", svg));
        }
        Show(body);
        // Not one red pixel may appear anywhere in the grabbed window.
        QCOMPARE(CountNear(dlg->grab().toImage(), QColor(255, 0, 0)), 0);

        // The same window does show a red picture the message itself holds.
        Show(QStringLiteral("<img src=\"%1\">")
                 .arg(DataUrl("image/png", Encode(Filled(40, 40, QColor(255, 0, 0)), "PNG"))));
        // At least 1600 red pixels, which is the whole 40 by 40 picture. This shows that the
        // window and CountNear can see red, so the zero above has meaning.
        QVERIFY(CountNear(dlg->grab().toImage(), QColor(255, 0, 0)) >= 40 * 40);
    }

    // Whatever a message names, nothing in the window opens it: a FIFO under
    // every such name would block the opener until the watchdog ends the test.
    void nothingOpensAFile()
    {
        // Relative names in the body resolve inside the temporary directory where the FIFOs live.
        QVERIFY(QDir::setCurrent(dir.path()));
        const QString fifo = dir.filePath(QStringLiteral("fifo.png"));
        // Opening a FIFO that has no writer blocks, so any open of these names stalls until the
        // watchdog kills the run. A second FIFO takes the @2x spelling of the picture name, and a
        // third the style sheet name.
        QVERIFY(mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        QVERIFY(mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo@2x.png"))).constData(),
                       0600) == 0);
        QVERIFY(mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo.css"))).constData(),
                       0600) == 0);
        // The read end of a pipe nobody writes to: reading it blocks for good.
        int fds[2];
        // fds[0] is the read end. With fds[1] kept open and never written, a read on it waits
        // forever.
        QVERIFY(pipe(fds) == 0);
        QString body;
        QStringList names = {fifo, QStringLiteral("file://") + fifo, QStringLiteral("fifo.png"),
                             QStringLiteral("./fifo.png")};
        // Descriptors 0 to 40 cover the process's low descriptors. The pipe's read end follows in
        // case it lies above 40, along with /dev/zero, which never ends.
        for (int fd = 0; fd <= 40; ++fd)
            names << QStringLiteral("/proc/self/fd/%1").arg(fd);
        names << QStringLiteral("/proc/self/fd/%1").arg(fds[0]) << QStringLiteral("/dev/zero");
        for (const QString& name : names)
        {
            const QByteArray svg = SvgReferring(name);
            body += QStringLiteral("<img src=\"%1\"><img src=\"%2\"><img src=\"%3\">"
                                   "<p style=\"background-image:url(%1)\">x</p>")
                        .arg(name, DataUrl("image/svg+xml", svg), DataUrl("image/png", svg));
        }
        // Names the style sheet FIFO through a link element and through @import, and names the
        // picture FIFO through a CSS rule and through the body background attribute.
        body += QStringLiteral("<link rel=\"stylesheet\" href=\"fifo.css\">"
                               "<style>@import url(fifo.css); p { background-image: "
                               "url(fifo.png) }</style><body background=\"fifo.png\"><p>end</p>");
        {
            // The 60-second limit covers Show and the direct browser calls that follow.
            CWatchdog watchdog("showing a message that names files and descriptors", 60);
            Show(body);
            // Calls the browser's own loading entry points directly. Each must return rather than
            // open the named FIFO.
            Browser()->setSource(QUrl(QStringLiteral("fifo.png")));
            Browser()->loadResource(QTextDocument::ImageResource, QUrl::fromLocalFile(fifo));
            Browser()->loadResource(QTextDocument::StyleSheetResource, QUrl("fifo.css"));
            Browser()->loadResource(QTextDocument::HtmlResource, QUrl("fifo.png"));
            // The client keeps running: its timers still fire.
            bool ticked = false;
            // A single-shot timer that fires proves the event loop still runs. qWaitFor keeps
            // processing events for up to 5 seconds while waiting.
            QTimer::singleShot(50, this, [&ticked] { ticked = true; });
            QVERIFY(QTest::qWaitFor([&ticked] { return ticked; }, 5000));
        }
        // The body's last paragraph reached the browser, so rendering went through to the end.
        QCOMPARE(Browser()->toPlainText().contains(QLatin1String("end")), true);
        ::close(fds[0]);
        ::close(fds[1]);
    }

    // The pixels of all pictures of one message together stay within the
    // budget: the first that would pass it and all after it that do not fit
    // show the placeholder; a picture used twice counts once.
    void pictureBudget()
    {
        // The first 3000 by 3000 picture is all zeros and the second all ones. Their PNG bytes
        // differ, so the second is a distinct picture rather than a repeat of the first.
        const QByteArray big = Encode(QImage(3000, 3000, QImage::Format_Mono), "PNG");
        QImage other(3000, 3000, QImage::Format_Mono);
        other.fill(1);
        const QByteArray big2 = Encode(other, "PNG");
        const QString small = DataUrl("image/png", Encode(Filled(10, 10, Qt::green), "PNG"));
        // Order: the big picture twice, then the second big one, then the small green one.
        const QString body = QStringLiteral("<img src=\"%1\"><img src=\"%1\"><img src=\"%2\">"
                                            "<img src=\"%3\">")
                                 .arg(DataUrl("image/png", big), DataUrl("image/png", big2), small);
        CMessageDocument document;
        QVERIFY(document.SetHtmlBody(body));
        const QStringList names = PictureNames(&document);
        QCOMPARE(names.size(), 4);
        // The first use decodes in full: 9,000,000 pixels.
        QCOMPARE(PictureSize(&document, names[0]), QSize(3000, 3000));
        // Both uses carry one name, which is what lets the budget count them once.
        QCOMPARE(names[1], names[0]);
        // The second big picture is refused and shows the placeholder. The small one after it
        // still decodes, so a refusal does not stop later pictures that fit.
        QCOMPARE(PictureSize(&document, names[2]),
                 QSize(MSGDOC_PLACEHOLDER_SIDE, MSGDOC_PLACEHOLDER_SIDE));
        QCOMPARE(PictureSize(&document, names[3]), QSize(10, 10));
        // 9,000,000 + 100 = 9,000,100. Neither the repeat nor the refused picture added pixels,
        // and the placeholder adds none.
        QCOMPARE(document.decodedPixels, qint64{3000 * 3000 + 10 * 10});
        QVERIFY(document.decodedPixels <= MSGDOC_MAX_MESSAGE_PIXELS);
    }

    // Whatever the spelling, what is laid out stays within the bounds; each
    // body is shown in the real window within a time the layout of the bounds
    // allows many times over.
    void nestingGuard_data()
    {
        QTest::addColumn<QString>("body");
        // asHtml: whether SetHtmlBody is expected to return true for this body.
        QTest::addColumn<bool>("asHtml");
        // Repeats the unit n times. For example, rows("<p>x", 2000) is 8000 characters.
        auto rows = [](const char* unit, int n) { return QString::fromLatin1(unit).repeated(n); };
        // The same 22-deep table nesting in many spellings: blanks after "<", capitals, tabs,
        // attributes, comments, stray closing tags, quoted brackets and self-closing forms.
        QTest::newRow("22 tables with blanks") << rows("< table>< tr>< td>", 22) << true;
        QTest::newRow("22 tables in capitals") << rows("<TABLE><TR><TD>", 22) << true;
        QTest::newRow("blanks and tabs in the tags") << rows("<table\n ><tr\t><td >", 30) << true;
        QTest::newRow("attributes")
            << rows("<table border=1 width='100%'><tr><td colspan=\"1\">", 30) << true;
        QTest::newRow("comments between") << rows("<table><!-- c --><tr><!----><td>", 30) << true;
        QTest::newRow("closing tags that close nothing")
            << rows("<table><tr><td></div></span></x>", 30) << true;
        QTest::newRow("quoted angle brackets")
            << rows("<table title='</table>'><tr><td title=\"</td></tr></table>\">", 30) << true;
        QTest::newRow("self-closing spelling") << rows("<table/><tr/><td/>", 30) << true;
        // Escaped brackets are text, so the expected result is that no table is built from them.
        QTest::newRow("tables in entities are text") << rows("&lt;table&gt;", 30) << true;
        QTest::newRow("16 levels") << rows("< table>< tr>< td>", 16) << true;
        // Deep non-table nesting, many spans and unclosed paragraphs test depth and element count
        // rather than table levels.
        QTest::newRow("20000 nested divs") << rows("<div>", 20000) << true;
        QTest::newRow("nested spans and unknown tags") << rows("<span><x-y><font>", 5000) << true;
        QTest::newRow("unclosed paragraphs") << rows("<p>x", 2000) << true;
        // 4000 twelve-part selector rules against 1500 nested spans make style matching expensive.
        QTest::newRow("style sheet with many rules")
            << "<style>" + rows("* * * * * * * * * * * * {color:red}", 4000) + "</style>" +
                   rows("<span>", 1500)
            << true;
        // Each of the 50 rows asks for 20000 columns.
        QTest::newRow("wide spans") << "<table>" + rows("<tr><td colspan=20000>x", 50) << true;
        // One 32-column row followed by 200 narrow rows is expected to make SetHtmlBody return
        // false.
        QTest::newRow("one wide row widens every row")
            << "<table><tr><td colspan=32>x</td></tr>" + rows("<tr><td>y</td></tr>", 200) << false;
        QTest::newRow("text deep in tables")
            << rows("<table><tr><td>", 8) + rows("<p>Some words of text in a cell</p>", 500)
            << false;
        QTest::newRow("100000 cells") << "<table><tr>" + rows("<td>a</td>", 100000) << false;
        QTest::newRow("1 MB of paragraphs")
            << rows("<p>Paragraph <b>bold</b> <a href='http://example.com/'>link</a> text</p>",
                    15000)
            << false;
        // One character over MSGDLG_MAX_BODY_CHARS, expected to return false.
        QTest::newRow("over the length bound")
            << QString(MSGDLG_MAX_BODY_CHARS + 1, QLatin1Char('a')) << false;
    }

    void nestingGuard()
    {
        QFETCH(QString, body);
        QFETCH(bool, asHtml);
        CMessageDocument document;
        {
            // The inner scope ends this watchdog before the next one starts, so each limit times
            // one step.
            CWatchdog watchdog("reading a hostile body", 20);
            QCOMPARE(document.SetHtmlBody(body), asHtml);
        }
        // The bounds are checked only for bodies accepted as HTML.
        if (asHtml)
        {
            QVERIFY(document.frameNesting <= MSGDOC_MAX_FRAME_NESTING);
            QVERIFY(document.tableCells <= MSGDOC_MAX_TABLE_CELLS);
            QVERIFY(document.layoutWork <= MSGDOC_MAX_LAYOUT_WORK);
        }
        // This watchdog lives until the test function returns and covers Show and the visibility
        // check.
        CWatchdog watchdog("showing a hostile body", 30);
        Show(body);
        QVERIFY(dlg->isVisible());
    }

    // The markup Qt's reader gets: one spelling, only known elements and
    // attributes, every element closed in order.
    void sanitizer_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("markup");
        // Each row gives an input body and the exact markup the sanitizer must produce.
        QTest::newRow("blanks and case") << "< TABLE  Border = 1 >< tr >< Td>x"
                                         << "<table border=\"1\"><tr><td>x</td></tr></table>";
        // The single-quoted value keeps its double quotes as &quot; inside a double-quoted href,
        // so onclick stays part of the href value.
        QTest::newRow("quotes") << "<a href='x\" onclick=\"y'>l</a>"
                                << "<a href=\"x&quot; onclick=&quot;y\">l</a>";
        QTest::newRow("unknown elements and attributes dropped")
            << "<blink onmouseover=x>a<img src=a.png onerror=y></blink>"
            << "a<img src=\"a.png\">";
        QTest::newRow("style, script and comments dropped")
            << "<style>p{}</style><script>x</script><!-- <b> -->t"
            << "t";
        QTest::newRow("stray closing tags") << "</b>a</table>"
                                            << "a";
        QTest::newRow("a style sheet that never ends keeps the text") << "<style>a<head>b<style>c"
                                                                      << "abc";
        QTest::newRow("table parts outside a table") << "<td>a<tr>b"
                                                     << "ab";
        // Brackets that start no tag become &lt; and &gt;.
        QTest::newRow("lone brackets") << "1 < 2 > 0 <3"
                                       << "1 &lt; 2 &gt; 0 &lt;3";
        QTest::newRow("an unterminated tag is text") << "a <b title='x>y"
                                                     << "a &lt;b title='x&gt;y";
        // colspan 99999 comes out as 32, and rowspan 0 as 1.
        QTest::newRow("spans clamped") << "<table><tr><td colspan=99999 rowspan=0>x"
                                       << "<table><tr><td colspan=\"32\" rowspan=\"1\">x</td></tr>"
                                          "</table>";
        QTest::newRow("paragraphs close each other") << "<p>a<p>b"
                                                     << "<p>a</p><p>b</p>";
        // The </b> inside the cell does not close the outer b, which ends after the table.
        QTest::newRow("a table's end closes nothing outside") << "<b><table><tr><td></b>x"
                                                              << "<b><table><tr><td>x</td></tr>"
                                                                 "</table></b>";
    }

    void sanitizer()
    {
        QFETCH(QString, body);
        QFETCH(QString, markup);
        QCOMPARE(CHtmlSanitizer::Sanitize(body), markup);
    }

    void sanitizerBounds()
    {
        // Of 1000 nested divs, exactly HTML_MAX_NESTING survive.
        const QString deep = CHtmlSanitizer::Sanitize(QStringLiteral("<div>").repeated(1000));
        QCOMPARE(deep.count(QLatin1String("<div>")), HTML_MAX_NESTING);
        const QString tables =
            CHtmlSanitizer::Sanitize(QStringLiteral("<table><tr><td>").repeated(30));
        // Of 30 nested tables, exactly HTML_MAX_TABLE_NESTING survive.
        QCOMPARE(tables.count(QLatin1String("<table>")), HTML_MAX_TABLE_NESTING);
        // 20000 sibling b elements with no nesting at all: the cap counts elements, not depth.
        const QString many = CHtmlSanitizer::Sanitize(QStringLiteral("<b>x</b>").repeated(20000));
        QCOMPARE(many.count(QLatin1String("<b>")), HTML_MAX_ELEMENTS);
    }
};

// Creates the Qt application and runs each private slot as a test. The moc include supplies the
// Q_OBJECT code for a class declared in a .cpp file.
QTEST_MAIN(MessageViewTests)
#include "MessageViewTests.moc"
