#include "CExplorer.h"

#include "CMessageContent.h"
#include "CMessageDocument.h"

#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QScrollBar>

CExplorer::CExplorer(QWidget* parent) : QTextBrowser(parent)
{
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    setSearchPaths({});
    // Lines break between words only (each message's document keeps that).
    setWordWrapMode(QTextOption::WordWrap);
    connect(this, &QTextBrowser::anchorClicked, this, &CExplorer::OnAnchorClicked);
}

void CExplorer::ShowBody(const QString& html)
{
    // A new document each time: the pictures and their budget belong to one
    // message. The old document is the view's child and goes with the switch.
    auto* document = new CMessageDocument(this);
    document->setDefaultFont(font());
    if (!document->SetHtmlBody(html))
    {
        // A fresh document, so nothing decoded for the refused body stays.
        delete document;
        document = new CMessageDocument(this);
        document->setDefaultFont(font());
        document->SetPlainBody(html);
    }
    setDocument(document);
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
}

QVariant CExplorer::loadResource(int type, const QUrl& name)
{
    if (auto* document = qobject_cast<CMessageDocument*>(this->document()))
        return document->loadResource(type, name);
    CMessageDocument empty;
    return empty.loadResource(type, name);
}

void CExplorer::doSetSource(const QUrl& /*name*/, QTextDocument::ResourceType /*type*/) {}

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
