// About box: texts, icon, the link line's hand cursor and click, centring;
// the web cabinet address; Qt's own translations for Russian.

#include "CAboutDlg.h"
#include "CQtTranslations.h"
#include "CWebCabinet.h"
#include "ClientSettings.h"
#include "DesktopGeometry.h"
#include "StringTable.h"
#include "WindowsTestSupport.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QUrl>

#include <fstream>
#include <memory>

namespace
{
// Receives every URL that QDesktopServices::openUrl hands on for the schemes registered in
// initTestCase, so link tests can count opens without starting a browser.
class CUrlRecorder : public QObject
{
    Q_OBJECT

public:
    // Each URL passed to Open, in arrival order; init clears it, so each test starts counting from
    // zero.
    QList<QUrl> opened;

public slots:
    // setUrlHandler names this slot by the string "Open", so the slot must keep that name for the
    // registration to reach it.
    void Open(const QUrl& url) { opened.append(url); }
};
} // namespace

// Each test slot runs after init has reloaded the shipped English strings, so a file written by
// LoadStrings in one test never reaches the next.
class AboutDlgTests : public QObject
{
    Q_OBJECT

private:
    // Lives for the whole run; initTestCase registers it for http and https and cleanupTestCase
    // unregisters it.
    CUrlRecorder recorder;
    // Holds the generated strings file; the directory and its contents go away with the test
    // object.
    QTemporaryDir dir;

    // Aborts the run with qFatal instead of returning null, so a renamed label fails at once
    // rather than crashing later on a null dereference.
    QLabel* Label(CAboutDlg& dlg, const char* name)
    {
        auto* label = dlg.findChild<QLabel*>(QString::fromLatin1(name));
        if (label == nullptr)
            qFatal("no label %s", name);
        return label;
    }

    // A strings file that differs from the shipped one in the given lines.
    void LoadStrings(const std::map<int, std::string>& lines)
    {
        // Every call writes the same file name, so each load replaces the strings of the previous
        // call.
        std::string path = dir.filePath(QStringLiteral("language_test.msd")).toStdString();
        std::ofstream out(path);
        // One line per id from 0 to STR_COUNT-1, the line index being the id; ids missing from
        // lines get a distinct filler, e.g. id 7 becomes "text 7", so every id still has its own
        // text.
        for (int id = 0; id < STR_COUNT; ++id)
            out << (lines.count(id) ? lines.at(id) : "text " + std::to_string(id)) << "\n";
        // Closed before loading, so the buffered lines are on disk when LoadStringsFile opens the
        // path.
        out.close();
        QVERIFY(StringTable::Instance().LoadStringsFile(path));
    }

private slots:
    // Loads the English strings and routes http and https to the recorder for the whole run, so no
    // test opens a real browser.
    void initTestCase()
    {
        QVERIFY(StringTable::Instance().LoadStringsFile(ZV_RESOURCES_DIR "/language_eng.msd"));
        for (const char* scheme : {"http", "https"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "Open");
    }

    // Removes the handlers and puts Qt's own translations back to English, because qtTranslations
    // installs other languages for the whole process.
    void cleanupTestCase()
    {
        for (const char* scheme : {"http", "https"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        CQtTranslations::Install("eng");
    }

    // Reloading here undoes any strings file a previous test loaded through LoadStrings.
    void init()
    {
        recorder.opened.clear();
        QVERIFY(StringTable::Instance().LoadStringsFile(ZV_RESOURCES_DIR "/language_eng.msd"));
    }

    void texts()
    {
        // Overrides only the menu caption and the OK text; every other id gets filler text.
        LoadStrings({{STR_MENU_ABOUT, "About the client"}, {STR_SET_OK, "Okay"}});
        CAboutDlg dlg;
        QCOMPARE(dlg.windowTitle(), QStringLiteral("About the client"));
        // Only the caption comes from the strings file.
        QCOMPARE(Label(dlg, "productLabel")->text(), QStringLiteral("Korvan Zerkon Vistel"));
        // The version line is a fixed text, unaffected by the loaded strings file.
        QCOMPARE(Label(dlg, "versionLabel")->text(), QStringLiteral("Version 5.1.11"));
        QVERIFY(Label(dlg, "versionLabel")->alignment() & Qt::AlignRight);
        QVERIFY(!Label(dlg, "noticeLabel")->text().isEmpty());
        QVERIFY(Label(dlg, "linkLabel")->alignment() & Qt::AlignRight);
        // STR_SET_OK was set to "Okay" above, yet the button reads "OK", so the button's text does
        // not come from that string id.
        QCOMPARE(dlg.findChild<QPushButton*>("okButton")->text(), QStringLiteral("OK"));
        // Building the dialog does not show it.
        QVERIFY(!dlg.isVisible());
    }

    // The icon label is framed as a box and holds a pixmap of exactly ABOUT_ICON_SIZE by
    // ABOUT_ICON_SIZE.
    void programIcon()
    {
        CAboutDlg dlg;
        QLabel* icon = Label(dlg, "iconLabel");
        QCOMPARE(icon->frameShape(), QFrame::Box);
        QVERIFY(!icon->pixmap().isNull());
        QCOMPARE(icon->pixmap().size(), QSize(ABOUT_ICON_SIZE, ABOUT_ICON_SIZE));
    }

    // Only the link label shows the pointing hand; every other label and the dialog itself keep
    // the arrow.
    void handOverTheLinkOnly()
    {
        CAboutDlg dlg;
        dlg.show();
        QCOMPARE(Label(dlg, "linkLabel")->cursor().shape(), Qt::PointingHandCursor);
        for (const char* other : {"productLabel", "versionLabel", "noticeLabel", "iconLabel"})
            QCOMPARE(Label(dlg, other)->cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(dlg.cursor().shape(), Qt::ArrowCursor);
    }

    // Rows show that the link opens when the release lands on it, wherever the press was, and not
    // when the press on the link ends elsewhere.
    void linkClick_data()
    {
        QTest::addColumn<QString>("pressOn");
        QTest::addColumn<QString>("releaseOn");
        QTest::addColumn<bool>("opened");
        QTest::newRow("click on the link") << "linkLabel"
                                           << "linkLabel" << true;
        QTest::newRow("press elsewhere, release on the link") << "noticeLabel"
                                                              << "linkLabel" << true;
        QTest::newRow("press on the link, release elsewhere") << "linkLabel"
                                                              << "productLabel" << false;
        QTest::newRow("click on the icon") << "iconLabel"
                                           << "iconLabel" << false;
        QTest::newRow("click on the product line") << "productLabel"
                                                   << "productLabel" << false;
        QTest::newRow("click on the version") << "versionLabel"
                                              << "versionLabel" << false;
    }

    void linkClick()
    {
        QFETCH(QString, pressOn);
        QFETCH(QString, releaseOn);
        QFETCH(bool, opened);
        CAboutDlg dlg;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QLabel* press = Label(dlg, pressOn.toLatin1().constData());
        QLabel* release = Label(dlg, releaseOn.toLatin1().constData());
        // Converted to dialog coordinates because the release below is sent to the dialog rather
        // than to the label under that point.
        QPoint releaseAt = release->mapTo(&dlg, release->rect().center());
        // The labels pass the buttons on to the box, which keeps them.
        QTest::mousePress(press, Qt::LeftButton, {}, press->rect().center());
        // Since the box keeps the buttons, it is the release position in the dialog that decides
        // whether the link opens.
        QTest::mouseRelease(&dlg, Qt::LeftButton, {}, releaseAt);
        if (opened)
        {
            // Exactly one open, and its URL is the text of STR_ABOUT_LINK, read through the local
            // 8-bit codec as the dialog's link.
            QCOMPARE(recorder.opened.size(), 1);
            QCOMPARE(recorder.opened.first(),
                     QUrl(QString::fromLocal8Bit(LoadText(STR_ABOUT_LINK))));
        }
        else
            QCOMPARE(recorder.opened.size(), 0);
        // Opening the link leaves the box on screen.
        QVERIFY(dlg.isVisible());
    }

    // Only the link's own text is the link: beside it on the bottom row the
    // arrow shows and a click does nothing.
    void linkIsItsTextOnly()
    {
        CAboutDlg dlg;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QLabel* link = Label(dlg, "linkLabel");
        // Pixel width of the link text in the label's own font.
        const int textWidth = link->fontMetrics().horizontalAdvance(link->text());
        // Allows 4 px over the text width, so the label spans only its text; on failure the actual
        // width is printed.
        QVERIFY2(link->width() <= textWidth + 4, qPrintable(QString::number(link->width())));
        // The link stays at the right of the row.
        QLabel* notice = Label(dlg, "noticeLabel");
        // Right edges within 4 px: the link sits at the right end of the notice row.
        QVERIFY(link->geometry().right() >= notice->geometry().right() - 4);
        const int y = link->geometry().center().y();
        // Two probes on the link's row: 2 px inside the notice's left edge and 3 px left of the
        // link, both outside the link.
        for (int x : {notice->geometry().left() + 2, link->geometry().left() - 3})
        {
            const QPoint at(x, y);
            QVERIFY(dlg.childAt(at) != link);
            QWidget* under = dlg.childAt(at);
            // childAt gives null over bare dialog area, so the dialog's own cursor is checked
            // there.
            QCOMPARE((under != nullptr ? under : &dlg)->cursor().shape(), Qt::ArrowCursor);
            QTest::mousePress(&dlg, Qt::LeftButton, {}, at);
            QTest::mouseRelease(&dlg, Qt::LeftButton, {}, at);
        }
        QCOMPARE(recorder.opened.size(), 0);
        // A click 2 px inside the link opens it once, showing the earlier clicks missed only
        // because of where they landed.
        QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(2, link->height() / 2));
        QCOMPARE(recorder.opened.size(), 1);
    }

    // Return and Space are the two keys that press a focused push button.
    void keyboardOk_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }

    void keyboardOk()
    {
        QFETCH(int, key);
        CAboutDlg dlg;
        dlg.show();
        // Activating the window lets setFocus below take effect, so the button receives the key as
        // the focused widget.
        QApplication::setActiveWindow(&dlg);
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        auto* ok = dlg.findChild<QPushButton*>("okButton");
        ok->setFocus(Qt::TabFocusReason);
        QTest::keyClick(ok, Qt::Key(key));
        // Either key on the focused OK hides the box and opens nothing.
        QVERIFY(!dlg.isVisible());
        QCOMPARE(recorder.opened.size(), 0);
    }

    // A mouse click on OK hides the box without opening the link.
    void okHidesTheBox()
    {
        CAboutDlg dlg;
        dlg.show();
        QTest::mouseClick(dlg.findChild<QPushButton*>("okButton"), Qt::LeftButton);
        QVERIFY(!dlg.isVisible());
        QCOMPARE(recorder.opened.size(), 0);
    }

    // The frame is expected centred on the desktop with integer division, e.g. desktop 0 to 800
    // and a 300 px frame give x = 0 + (800 - 0 - 300) / 2 = 250.
    void centredOnTheDesktop()
    {
        // Never shown: the dialog is expected to be centred already after construction.
        CAboutDlg dlg;
        DesktopRect desktop = GetDesktopRect();
        QRect frame = dlg.frameGeometry();
        QCOMPARE(frame.x(), desktop.left + (desktop.right - desktop.left - frame.width()) / 2);
        QCOMPARE(frame.y(), desktop.top + (desktop.bottom - desktop.top - frame.height()) / 2);
    }

    void webCabinet_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("address");
        QTest::newRow("host and path") << "cabinet.example.net"
                                       << "/cabinet/"
                                       << "https://cabinet.example.net/cabinet/";
        QTest::newRow("empty server") << ""
                                      << "/cabinet/"
                                      << "https:///cabinet/";
        QTest::newRow("nothing inserted or trimmed") << " host:8443"
                                                     << "path?a=1 "
                                                     << "https:// host:8443path?a=1 ";
    }

    void webCabinet()
    {
        QFETCH(QString, server);
        QFETCH(QString, path);
        QFETCH(QString, address);
        // The path comes from the strings file, so it is set through LoadStrings.
        LoadStrings({{STR_CABINET_PATH, path.toStdString()}});
        ClientSettings s;
        s.WebServerAddress = server.toStdString();
        QCOMPARE(CWebCabinet::Address(s), address);
        // Url is expected to parse the same text as the address in tolerant mode.
        QCOMPARE(CWebCabinet::Url(s), QUrl(address, QUrl::TolerantMode));
    }

    // Uses the shipped English strings reloaded by init, whose cabinet path gives the expected URL
    // below.
    void webCabinetOpensInTheBrowser()
    {
        ClientSettings s;
        s.WebServerAddress = "cabinet.example.net";
        CWebCabinet::Open(s);
        QCOMPARE(recorder.opened, (QList<QUrl>{QUrl("https://cabinet.example.net/cabinet/")}));
    }

    // An unknown suffix gets Qt's English texts, the same as "eng".
    void qtTranslations_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("cancel");
        QTest::addColumn<QString>("copy");
        QTest::newRow("Russian") << "rus"
                                 << QString::fromUtf8(
                                        "\xd0\x9e\xd1\x82\xd0\xbc\xd0\xb5\xd0\xbd\xd0\xb0")
                                 << QString::fromUtf8("&\xd0\x9a\xd0\xbe\xd0\xbf\xd0\xb8\xd1\x80"
                                                      "\xd0\xbe\xd0\xb2\xd0\xb0\xd1\x82\xd1\x8c");
        QTest::newRow("English") << "eng"
                                 << "Cancel"
                                 << "&Copy";
        QTest::newRow("unknown") << "xyz"
                                 << "Cancel"
                                 << "&Copy";
    }

    void qtTranslations()
    {
        QFETCH(QString, suffix);
        QFETCH(QString, cancel);
        QFETCH(QString, copy);
        // Installs for the whole process; reset to "eng" at the end so later tests see English Qt
        // texts.
        CQtTranslations::Install(suffix.toStdString());
        // What Qt draws itself: a message box's and a button box's buttons,
        // the copy command of a text view's menu.
        QMessageBox box(QMessageBox::Question, "t", "x", QMessageBox::Yes | QMessageBox::Cancel);
        QCOMPARE(box.button(QMessageBox::Cancel)->text(), cancel);
        QDialogButtonBox buttons(QDialogButtonBox::Cancel);
        QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text(), cancel);
        QTextBrowser view;
        view.setPlainText(QStringLiteral("text"));
        view.selectAll();
        // createStandardContextMenu gives the caller ownership of the menu; unique_ptr deletes it.
        std::unique_ptr<QMenu> menu(view.createStandardContextMenu());
        // Found by object name, which stays the same whatever language the action text is in.
        QAction* copyAction = menu->findChild<QAction*>(QStringLiteral("edit-copy"));
        QVERIFY(copyAction != nullptr);
        // Qt appends the shortcut after a tab, so only the part before the first tab is compared.
        QCOMPARE(copyAction->text().section(QLatin1Char('\t'), 0, 0), copy);
        CQtTranslations::Install("eng");
    }

    // The suffix is matched without regard to case; "eng" and an empty suffix both give an empty
    // locale.
    void qtLocaleFor()
    {
        QCOMPARE(CQtTranslations::QtLocaleFor("rus"), std::string("ru"));
        QCOMPARE(CQtTranslations::QtLocaleFor("RUS"), std::string("ru"));
        QCOMPARE(CQtTranslations::QtLocaleFor("eng"), std::string());
        QCOMPARE(CQtTranslations::QtLocaleFor(""), std::string());
    }

    // Not a check: pictures for the README (scripts/screenshots-windows).
    void screenshots()
    {
        // Skipped unless ZV_SCREENSHOT_DIR is set, so a normal run does not save pictures.
        if (ScreenshotDir().isEmpty())
            QSKIP("ZV_SCREENSHOT_DIR is not set");
        // One picture per language, each of a freshly built dialog in that language.
        for (const char* language : {"eng", "rus"})
        {
            QVERIFY(UseScreenshotLanguage(language));
            CAboutDlg dlg;
            dlg.show();
            QVERIFY(SaveScreenshot(&dlg, QStringLiteral("about-") + language));
        }
        // Returns to English so any later slot sees the default language.
        QVERIFY(UseScreenshotLanguage("eng"));
    }
};

// QTEST_MAIN creates the QApplication and runs the private slots in declaration order.
QTEST_MAIN(AboutDlgTests)
#include "AboutDlgTests.moc"
