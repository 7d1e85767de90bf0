// Inside the dialog framework: how windows map onto Qt widgets. Not for user-interface code.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialog/backend.h"
#include "platform/win32/messaging.h"

class QPainter;

namespace korvane::dialog::detail {

enum class WindowKind { Dialog, Button, Edit, ComboBox, Static, Icon, ListView, Chart };

inline QString ToQ(const char* text) {
    return QString::fromUtf8(text ? text : "");
}
inline std::string FromQ(const QString& text) {
    return text.toUtf8().toStdString();
}

// The messaging registry's view of a window: posted work goes through Qt's event queue of
// the window's widget, so nested modal loops dispatch it too.
class WindowReceiver : public korvane::platform::MessageReceiver {
public:
    WindowReceiver(CWnd* window, QObject* context);
    bool PostTask(std::function<void()> task) override;
    LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam) override;
    DWORD ThreadId() const override { return m_threadId; }
    // The window is going: later posts fail and queued work is dropped.
    void Detach();

private:
    std::mutex m_mutex;
    CWnd* m_window;
    QObject* m_context;
    DWORD m_threadId;
};

struct WindowImpl {
    WindowImpl(CWnd* owner, WindowKind kind, QWidget* widget, int id);
    ~WindowImpl();

    // Gives window its Qt side (and a window handle) or takes it away.
    static void Attach(CWnd* window, std::unique_ptr<WindowImpl> impl, CWnd* parent);
    static void Detach(CWnd* window);

    CWnd* owner;
    WindowKind kind;
    QPointer<QWidget> widget;
    int id;
    std::shared_ptr<WindowReceiver> receiver;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    std::unique_ptr<CMenu> systemMenu;
    int modalBlocks = 0;  // > 0 while a modal window owned by this one is shown
    QSize baseUnits;      // dialogs: dialog base units of their font
    int defaultButtonId = IDOK;
    std::map<UINT_PTR, QTimer*> timers;  // SetTimer's, by id; stopped and freed with the window

    // Painting: the painter of the paint in progress; test overrides of the window state.
    QPainter* painter = nullptr;
    bool forcedIconic = false;
    std::optional<QSize> forcedClientSize;
    std::vector<hooks::DrawIconCall>* drawLog = nullptr;
};

// A drop-down list that tells its dialog before it opens (CBN_DROPDOWN), as the Windows
// control does, so the dialog can refill it first. Its opened list is as wide as its
// widest item (within the screen), and the box's tool tip shows the selected item whole,
// with that item's own tool tip below it, when the box cuts the text or the item has one.
class ComboWidget : public QComboBox {
public:
    using QComboBox::QComboBox;
    std::function<void()> aboutToDropDown;
    void showPopup() override;
    // The tool tip of the box as it stands; empty when there is nothing more to tell.
    QString SelectionToolTip() const;
    // The width the opened list needs to show every item whole, at most the screen's.
    int ListWidthNeeded() const;

protected:
    bool event(QEvent* event) override;
};

// Runs a message through the window's procedure for the event loop: a framework exception
// ends the handler with the framework's error report instead of unwinding through Qt.
LRESULT DispatchFromLoop(CWnd* window, UINT message, WPARAM wParam, LPARAM lParam);

CWnd* WindowFromWidget(const QWidget* widget);
void BindWidget(QWidget* widget, CWnd* window);

// Template font "宋体" and the like mapped to an installed Song-style CJK font.
QFont MapTemplateFont(const char* faceName, int pointSize);
// The Latin user-interface font the English window draws "宋体" in, at pointSize.
QFont MapLatinFont(int pointSize);
// Moves a top-level window, frame and all, onto the primary screen's work area where it
// runs off it.
void KeepOnScreen(QWidget* window);
// Windows-style dialog base units of a font.
QSize DialogBaseUnits(const QFont& font);

QIcon IconOf(HICON icon);
void FillBackground(HDC dc, const RECT& rect, QWidget* widget);
QPixmap IconPixmap(HICON icon, int size);

// A list view for a template's control (list_view.cpp); window is the CListCtrl it becomes.
QWidget* CreateListView(const ControlTemplate& control, QWidget* parent, CWnd* window);
// A chart for a template's control (chart.cpp).
QWidget* CreateChart(QWidget* parent);
// List view messages (LVM_*); handled is false for any other message.
LRESULT ListViewMessage(WindowImpl& impl, UINT message, WPARAM wParam, LPARAM lParam,
                        bool* handled);

// The modifiers of the key message being handled, for GetKeyState.
void SetKeyModifiers(Qt::KeyboardModifiers modifiers);

// Message boxes (ShowMessageBox: backend.h) and the system menu.
bool CloseInnermostMessageBox();
// Ends the innermost open message box with one of its buttons (IDOK, IDYES, IDNO,
// IDCANCEL); false when none is open or it has no such button.
bool AnswerInnermostMessageBox(int id);
QWidget* InnermostMessageBox();
// Room for a window's caption: the label of the style's title bar, for a frame of the given
// width with every button a frame can have; the caption's width in the window's font, bold
// and scaled; and the width a window needs for its frame to show the caption whole.
int TitleBarLabelWidth(QWidget& window, int width);
int CaptionTextWidth(QWidget& window, double scale);
// What a title bar takes besides the caption's label, at least, whatever the style says.
int TitleBarRest(QWidget& window);
int CaptionWidth(QWidget& window);
// Shows the file chooser (or asks the test hook); the path chosen, or empty.
QString RunFileDialog(CFileDialog& request, CWnd* owner);
void ShowSystemMenu(CWnd* window, const QPoint& globalPos);
void CreateStandardSystemMenu(WindowImpl& impl, DWORD style);

// One-time set-up of a QApplication for the framework: style, font, name, locale.
void SetUpApplication();
// Qt's own texts (file dialogs, edit menus) in the window's language: Qt's Chinese
// translations while the windows speak Chinese, its English otherwise.
void ApplyLanguageToQt();

}  // namespace korvane::dialog::detail
