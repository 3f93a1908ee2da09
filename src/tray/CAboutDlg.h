#pragma once

#include <QDialog>

#include <memory>

class QMouseEvent;

namespace Ui
{
class CAboutDlg;
}

inline constexpr const char* ABOUT_ICON_PATH = ":/icons/zerkon_vistel.svg";
inline constexpr int ABOUT_ICON_SIZE = 32;

// The about box: program icon, product line, version, the maker's notice and a
// link line. Only the caption comes from the strings file; a click on the link
// line opens text 2 in the default browser. Modeless; created hidden.
class CAboutDlg : public QDialog
{
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

protected:
    // The labels leave mouse buttons to the box: only the release counts, so a
    // press elsewhere and a release over the link opens it as well.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::unique_ptr<Ui::CAboutDlg> ui;

    bool IsOverLink(const QPoint& pos) const;
};
