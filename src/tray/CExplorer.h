#pragma once

#include <QTextBrowser>

// The view of a message's HTML body in the messages window. It shows what the
// window writes into it and nothing else: it loads no resource from the
// network or from files (only data: URLs embedded in the message), never
// navigates, and hands a clicked http, https or mailto link to the default
// browser while it keeps the message. Its context menu only copies.
class CExplorer : public QTextBrowser
{
    Q_OBJECT

public:
    explicit CExplorer(QWidget* parent = nullptr);

    // Replaces the document with the body, shown from its top.
    void ShowBody(const QString& html);

    QVariant loadResource(int type, const QUrl& name) override;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private slots:
    void OnAnchorClicked(const QUrl& url);
};
