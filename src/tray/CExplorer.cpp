#include "CExplorer.h"

#include "CMessageContent.h"

#include <QBuffer>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QImage>
#include <QImageReader>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>

namespace
{
// Side of the box drawn in place of an image that is not loaded.
constexpr int MSGDLG_PLACEHOLDER_SIDE = 16;

QImage MakePlaceholder()
{
    QImage image(MSGDLG_PLACEHOLDER_SIDE, MSGDLG_PLACEHOLDER_SIDE, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setPen(QColor(128, 128, 128));
    p.drawRect(0, 0, MSGDLG_PLACEHOLDER_SIDE - 1, MSGDLG_PLACEHOLDER_SIDE - 1);
    return image;
}
} // namespace

CExplorer::CExplorer(QWidget* parent) : QTextBrowser(parent)
{
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    // Lines break between words only, as in a web browser: a long word
    // scrolls sideways. Breaking anywhere inside long words costs time that
    // grows with the square of their length.
    setWordWrapMode(QTextOption::WordWrap);
    connect(this, &QTextBrowser::anchorClicked, this, &CExplorer::OnAnchorClicked);
}

void CExplorer::ShowBody(const QString& html)
{
    if (CMessageContent::IsRenderableHtml(html))
        setHtml(html);
    else
        setPlainText(CMessageContent::PlainFallback(html));
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
}

QVariant CExplorer::loadResource(int type, const QUrl& name)
{
    if (CMessageContent::IsLoadableResource(name) && type == QTextDocument::ImageResource)
    {
        // The picture's size is read from its header before it is decoded.
        QByteArray bytes;
        if (CMessageContent::DecodeDataUrl(name, bytes))
        {
            QBuffer buffer(&bytes);
            QImageReader reader(&buffer);
            QSize size = reader.size();
            QImage image;
            if (size.isValid() && qint64{size.width()} * size.height() <= MSGDLG_MAX_IMAGE_PIXELS &&
                reader.read(&image))
                return QVariant(image);
        }
        return QVariant(MakePlaceholder());
    }
    if (CMessageContent::IsLoadableResource(name))
        return QVariant(); // the document decodes other data: URLs itself
    // Anything else gets a harmless stand-in. An empty answer would let the
    // document try the name as a local file.
    if (type == QTextDocument::ImageResource)
        return QVariant(MakePlaceholder());
    if (type == QTextDocument::StyleSheetResource)
        return QVariant(QString(QLatin1String("")));
    return QVariant(QByteArray(""));
}

void CExplorer::contextMenuEvent(QContextMenuEvent* event)
{
    // The standard menu with only its copying commands, so their texts and
    // shortcuts are Qt's own (and translated with Qt's translations).
    QMenu* menu = createStandardContextMenu(event->pos());
    for (QAction* action : menu->actions())
    {
        const QString name = action->objectName();
        if (name != QLatin1String("edit-copy") && name != QLatin1String("select-all"))
            menu->removeAction(action);
    }
    if (!menu->actions().isEmpty())
        menu->exec(event->globalPos());
    delete menu;
}

void CExplorer::OnAnchorClicked(const QUrl& url)
{
    if (CMessageContent::IsOpenableLink(url))
        QDesktopServices::openUrl(url);
}
