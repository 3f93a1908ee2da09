#pragma once

#include <QByteArray>
#include <QHash>
#include <QPixmap>
#include <QTextDocument>
#include <QUrl>

class QTextFrame;

// Bounds on what the messages view lays out, decided on the document that
// Qt's reader built (before any layout). The layout's time grows about twice
// with each level of table nesting, so every block counts its characters and
// every table its grid positions (each at a fixed cost) times 2 to the power
// of their nesting; a body past a bound is shown as plain text, so no message
// can freeze the window. The costs are fitted to measured layout times
// (docs/benchmarks.md).
inline constexpr int MSGDOC_MAX_FRAME_NESTING = 8;
inline constexpr qint64 MSGDOC_MAX_TABLE_CELLS = 4000;
inline constexpr int MSGDOC_MAX_CHARACTERS = 1024 * 1024;
// Each block costs as many characters as this beside its own text, each
// position of a table's grid this many.
inline constexpr int MSGDOC_BLOCK_COST = 40;
inline constexpr int MSGDOC_CELL_COST = 60;
// About half a second of layout on the reference machine (docs/benchmarks.md).
inline constexpr double MSGDOC_MAX_LAYOUT_WORK = 200000;
inline constexpr double MSGDOC_NESTING_FACTOR = 2;
// Pictures embedded in a message: each one and all of them together are
// decoded only up to these numbers of pixels; past them the placeholder shows,
// so a message with many pictures cannot take gigabytes.
inline constexpr qint64 MSGDOC_MAX_PICTURE_PIXELS = 4096 * 4096;
inline constexpr qint64 MSGDOC_MAX_MESSAGE_PIXELS = 4096 * 4096;
// Side of the box drawn in place of a picture that is not shown.
inline constexpr int MSGDOC_PLACEHOLDER_SIDE = 16;

// The document of the messages view. It loads nothing from files, devices or
// the network: pictures come only from data: URLs in the message, decoded by
// a format that the URL names from an allow-list of raster formats (never
// guessed from the bytes, never one that can refer to other files), and every
// picture of the laid-out document is renamed to a key of its own, so no name
// from the message ever reaches a file loader.
class CMessageDocument : public QTextDocument
{
    Q_OBJECT

public:
    explicit CMessageDocument(QObject* parent = nullptr);

    // Reads the body as HTML (after CHtmlSanitizer) and checks what the reader
    // built. False when it is past a bound: then the document is not to be laid
    // out, and SetPlainBody shows the body instead.
    bool SetHtmlBody(const QString& body);
    void SetPlainBody(const QString& body);

    // What the last SetHtmlBody found.
    int frameNesting = 0;
    qint64 tableCells = 0;
    double layoutWork = 0;
    // Pixels of the pictures decoded so far.
    qint64 decodedPixels = 0;

    // The allow-listed format of a data: URL's media type ("png", "jpeg",
    // "gif", "bmp"); empty for any other type.
    static QByteArray PictureFormat(const QByteArray& mediaType);
    // The picture of a data: URL, or a null pixmap when it is none, is not of
    // its allowed format, or is past the bounds left.
    QPixmap DecodePicture(const QUrl& url);

    // Every resource the document asks for: a picture from this message or
    // the placeholder, an empty text for anything else. Never empty, so Qt
    // never looks for the name itself.
    QVariant loadResource(int type, const QUrl& name) override;

private:
    QHash<QUrl, QPixmap> pictures;
    QPixmap placeholder;

    bool CheckFrame(QTextFrame* frame, int nesting);
    QPixmap PictureFor(const QUrl& url);
    void RenamePictures();
};
