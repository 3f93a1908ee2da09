#pragma once

#include <QTextBrowser>

// The view of a message's HTML body in the messages window. It shows what the
// window writes into it and nothing else: its document (CMessageDocument)
// loads no resource from files, devices or the network (only pictures
// embedded in the message), it never navigates, and it hands a clicked http,
// https or mailto link to the default browser while it keeps the message. Its
// context menu only copies.
class CExplorer : public QTextBrowser
{
    Q_OBJECT

public:
    explicit CExplorer(QWidget* parent = nullptr);

    // Replaces the document with the body, shown from its top: as HTML when
    // what Qt's reader builds of it is within the document's bounds, else as
    // plain text.
    void ShowBody(const QString& html);

    // Answered by the message's document, so nothing is looked up by name.
    QVariant loadResource(int type, const QUrl& name) override;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    // The view has no source of its own: setSource, history and the
    // navigation keys load nothing.
    void doSetSource(const QUrl& name, QTextDocument::ResourceType type) override;

private slots:
    void OnAnchorClicked(const QUrl& url);
};
