/*
 * Builds the messages view's document from a body and serves its pictures. SetHtmlBody sanitizes
 * and parses the body, then CheckFrame walks the frame tree to total nesting, table cells and a
 * weighted layout cost, refusing the body once any bound is passed; only then does RenamePictures
 * give every picture an internal key. PictureFor decodes each URL at most once through
 * DecodePicture and keeps the result, or the placeholder, in the pictures hash, and loadResource
 * answers every request from that cache or with an empty value of the requested kind. SetHtmlBody
 * resets the three layout counters but neither decodedPixels nor the pictures cache, so the pixel
 * budget spans every picture this document has decoded.
 */
#include "CMessageDocument.h"

#include "CHtmlSanitizer.h"
#include "CMessageContent.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QList>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFragment>
#include <QTextFrame>
#include <QTextTable>

#include <cmath>

namespace
{
// One allow-listed media type, the reader format it maps to and the bytes its data must begin
// with; the length is carried separately so the QByteArray built from it takes exactly that many
// bytes.
struct PictureType
{
    const char* mediaType;
    const char* format;
    const char* signature;
    int signatureLength;
};

// Self-contained raster formats only: none of them can name another file.
constexpr PictureType MSGDOC_PICTURE_TYPES[] = {
    {"image/png", "png", "\x89PNG\r\n\x1a\n", 8},
    {"image/jpeg", "jpeg", "\xff\xd8\xff", 3},
    {"image/jpg", "jpeg", "\xff\xd8\xff", 3},
    {"image/gif", "gif", "GIF8", 4},
    {"image/bmp", "bmp", "BM", 2},
};

// Names the laid-out document gives its pictures. Should Qt ever fall back to
// loading one of these names itself, "qrc:" reaches only the program's own
// compiled-in resources, never a file.
const QLatin1String MSGDOC_PICTURE_KEY("qrc:/zv-message/picture/");
// One fixed key shared by every picture that is refused, so all of them resolve to the single
// placeholder resource.
const QLatin1String MSGDOC_PLACEHOLDER_KEY("qrc:/zv-message/placeholder");

// A transparent square with a one-pixel grey outline: with side 16 the rectangle runs from 0 to
// 15, since drawRect with a thin pen covers one pixel more than its width.
QPixmap MakePlaceholder()
{
    QImage image(MSGDOC_PLACEHOLDER_SIDE, MSGDOC_PLACEHOLDER_SIDE, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setPen(QColor(128, 128, 128));
    p.drawRect(0, 0, MSGDOC_PLACEHOLDER_SIDE - 1, MSGDOC_PLACEHOLDER_SIDE - 1);
    p.end();
    return QPixmap::fromImage(image);
}
} // namespace

CMessageDocument::CMessageDocument(QObject* parent)
    : QTextDocument(parent), placeholder(MakePlaceholder())
{
    // Neither each setHtml nor the format changes that RenamePictures makes leave an undo history
    // behind.
    setUndoRedoEnabled(false);
    // Lines break between words only, as in a web browser: a long word
    // scrolls sideways. Breaking anywhere inside long words costs time that
    // grows with the square of their length.
    QTextOption option = defaultTextOption();
    option.setWrapMode(QTextOption::WordWrap);
    setDefaultTextOption(option);
    // Registered once under its fixed key; a registered resource is found before loadResource is
    // asked, so renamed placeholder fragments never reach it.
    addResource(ImageResource, QUrl(MSGDOC_PLACEHOLDER_KEY), placeholder);
}

// Trims and lowercases first, so " Image/PNG " gives "png"; both jpeg spellings give "jpeg".
QByteArray CMessageDocument::PictureFormat(const QByteArray& mediaType)
{
    const QByteArray type = mediaType.trimmed().toLower();
    for (const PictureType& t : MSGDOC_PICTURE_TYPES)
    {
        if (type == t.mediaType)
            return t.format;
    }
    return {};
}

QPixmap CMessageDocument::DecodePicture(const QUrl& url)
{
    QByteArray bytes;
    QByteArray mediaType;
    if (!CMessageContent::DecodeDataUrl(url, bytes, &mediaType))
        return {};
    const QByteArray type = mediaType.trimmed().toLower();
    const PictureType* picture = nullptr;
    for (const PictureType& t : MSGDOC_PICTURE_TYPES)
    {
        if (type == t.mediaType)
            picture = &t;
    }
    // The declared type must agree with the leading bytes: an "image/gif" URL whose data begins
    // with "BM" is refused, not read as a bitmap.
    if (picture == nullptr ||
        !bytes.startsWith(QByteArray(picture->signature, picture->signatureLength)))
        return {};
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // The named format's reader alone: no guessing from the content.
    QImageReader reader(&buffer, picture->format);
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    // The size comes from the header, before anything is decoded.
    const QSize size = reader.size();
    // isEmpty also refuses a header that gives zero width or height.
    if (!size.isValid() || size.isEmpty())
        return {};
    // Widened before multiplying so sizes such as 65535 × 65535 do not overflow int.
    const qint64 pixels = qint64{size.width()} * size.height();
    // Both bounds are 4096 × 4096 = 16,777,216 pixels, so one picture of that size uses the whole
    // message budget and every later picture gets the placeholder.
    if (pixels > MSGDOC_MAX_PICTURE_PIXELS || decodedPixels + pixels > MSGDOC_MAX_MESSAGE_PIXELS)
        return {};
    // Four bytes a pixel at most, so a header that lies about the size cannot
    // make the reader allocate more.
    reader.setAllocationLimit(static_cast<int>((pixels * 4) / (1024 * 1024) + 1));
    QImage image;
    // A decoded image larger than its header announced is dropped, so the bound checked above
    // still holds.
    if (!reader.read(&image) || image.isNull() || qint64{image.width()} * image.height() > pixels)
        return {};
    // Counted only after a successful decode; refused pictures spend none of the budget.
    decodedPixels += pixels;
    return QPixmap::fromImage(std::move(image));
}

// Every URL is cached, failures included, so a picture named many times is decoded and counted
// once, and a refused one is never retried.
QPixmap CMessageDocument::PictureFor(const QUrl& url)
{
    auto found = pictures.constFind(url);
    if (found != pictures.constEnd())
        return *found;
    // Only URLs that CMessageContent accepts are decoded; any other URL shows the placeholder.
    QPixmap pixmap = CMessageContent::IsLoadableResource(url) ? DecodePicture(url) : QPixmap();
    if (pixmap.isNull())
        pixmap = placeholder;
    pictures.insert(url, pixmap);
    return pixmap;
}

// Text resources get an empty QString, every other kind an empty QByteArray.
QVariant CMessageDocument::loadResource(int type, const QUrl& name)
{
    // Never an empty answer: QTextDocument would then try the name as a file.
    if (type == ImageResource)
        return QVariant(PictureFor(name));
    if (type == StyleSheetResource || type == HtmlResource || type == MarkdownResource)
        return QVariant(QString());
    return QVariant(QByteArray());
}

bool CMessageDocument::SetHtmlBody(const QString& body)
{
    // Reset before any early return, so a body refused for its length reports zeros, not the
    // previous message's figures.
    frameNesting = 0;
    tableCells = 0;
    layoutWork = 0;
    // Checked before sanitizing, so an oversized body is never parsed.
    if (body.size() > MSGDLG_MAX_BODY_CHARS)
        return false;
    setHtml(CHtmlSanitizer::Sanitize(body));
    // The whole tree is checked from the root frame at nesting 0, after Qt's reader has built it
    // but before any layout.
    if (characterCount() > MSGDOC_MAX_CHARACTERS || !CheckFrame(rootFrame(), 0))
        return false;
    // Done only for an accepted body; a refused one is replaced through SetPlainBody.
    RenamePictures();
    return true;
}

void CMessageDocument::SetPlainBody(const QString& body)
{
    setPlainText(CMessageContent::PlainFallback(body));
}

// Depth-first; each item costs 2 to the power of its nesting. A 10 × 10 table at nesting 2 adds
// 100 × 60 × 4 = 24,000; a 100-character block at nesting 0 adds (100 + 40) × 1 = 140.
bool CMessageDocument::CheckFrame(QTextFrame* frame, int nesting)
{
    // Records the deepest level reached, even when that level is then refused.
    if (nesting > frameNesting)
        frameNesting = nesting;
    if (nesting > MSGDOC_MAX_FRAME_NESTING)
        return false;
    const double weight = std::pow(MSGDOC_NESTING_FACTOR, nesting);
    // A table's grid counts against both tableCells and layoutWork before its contents are
    // visited.
    if (auto* table = qobject_cast<QTextTable*>(frame))
    {
        const qint64 cells = qint64{table->rows()} * table->columns();
        tableCells += cells;
        layoutWork += static_cast<double>(cells) * MSGDOC_CELL_COST * weight;
        if (tableCells > MSGDOC_MAX_TABLE_CELLS || layoutWork > MSGDOC_MAX_LAYOUT_WORK)
            return false;
    }
    for (QTextFrame::iterator it = frame->begin(); !it.atEnd(); ++it)
    {
        if (QTextFrame* child = it.currentFrame())
        {
            if (!CheckFrame(child, nesting + 1))
                return false;
            continue;
        }
        // A block's length includes its separator, so even an empty block costs 1 + 40.
        layoutWork += (it.currentBlock().length() + MSGDOC_BLOCK_COST) * weight;
        if (layoutWork > MSGDOC_MAX_LAYOUT_WORK)
            return false;
    }
    return true;
}

// Collects all changes first and applies them afterwards, because changing formats while iterating
// could split or merge the fragments under the iterators.
void CMessageDocument::RenamePictures()
{
    struct Rename
    {
        int position;
        int length;
        QTextImageFormat format;
    };
    QList<Rename> renames;
    // Original name to new key: a picture used twice shares one key and one decode. Keys are
    // numbered by keys.size(), which placeholder entries also raise, so numbers may skip.
    QHash<QString, QString> keys;
    for (QTextBlock block = begin(); block.isValid(); block = block.next())
    {
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it)
        {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid() || !fragment.charFormat().isImageFormat())
                continue;
            QTextImageFormat format = fragment.charFormat().toImageFormat();
            const QString name = format.name();
            auto key = keys.constFind(name);
            if (key == keys.constEnd())
            {
                const QPixmap pixmap = PictureFor(QUrl(name));
                QString newKey = MSGDOC_PLACEHOLDER_KEY;
                // For failures PictureFor returns the stored placeholder, which keeps its cache
                // key; those fragments point to the placeholder key and add no resource.
                if (pixmap.cacheKey() != placeholder.cacheKey())
                {
                    newKey = MSGDOC_PICTURE_KEY + QString::number(keys.size());
                    addResource(ImageResource, QUrl(newKey), pixmap);
                }
                key = keys.insert(name, newKey);
            }
            format.setName(*key);
            renames.append({fragment.position(), fragment.length(), format});
        }
    }
    for (const Rename& r : renames)
    {
        QTextCursor cursor(this);
        cursor.setPosition(r.position);
        cursor.setPosition(r.position + r.length, QTextCursor::KeepAnchor);
        // Replaces the character format of exactly the recorded fragment's range.
        cursor.setCharFormat(r.format);
    }
}
