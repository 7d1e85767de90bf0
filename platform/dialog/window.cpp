// Windows and controls on Qt widgets: message processing, texts, state, painting, the
// system menu and message boxes.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionTitleBar>
#include <QTimer>
#include <QToolTip>
#include <QWindow>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <unordered_map>

#include "platform/dialog/qt_internal.h"

namespace korvane::dialog::detail {
namespace {

// Gives Qt widgets the behaviour of framework windows. WindowImpl ties a CWnd to its widget three
// ways: a handle in the map, a property on the widget, and a WindowReceiver through which posted
// messages arrive. SendMessage calls WindowProc directly, while timers, posted messages and system
// menu choices enter through DispatchFromLoop, which reports exceptions; what is left over reaches
// CWnd::DefWindowProc, where it is carried out on the widget. Message boxes and file dialogs run
// loops of their own and count their owner as disabled until they return.
std::unordered_map<HWND, CWnd*>& HandleMap() {
    static std::unordered_map<HWND, CWnd*> map;
    return map;
}

constexpr const char* kWindowProperty = "korvane_cwnd";

}  // namespace

// The callback runs first because it may refill the list; the width is then measured from the
// items that will really show.
void ComboWidget::showPopup() {
    if (aboutToDropDown)
        aboutToDropDown();
    // The opened list is never narrower than its view's minimum width.
    view()->setMinimumWidth(ListWidthNeeded());
    QComboBox::showPopup();
}

// With a widest text of 180 and margins of 40 the list needs 220, or the screen's width if that is
// less. Without a screen there is no limit.
int ComboWidget::ListWidthNeeded() const {
    const QFontMetrics metrics(view()->font());
    int widest = 0;
    for (int i = 0; i < count(); ++i)
        widest = std::max(widest, metrics.horizontalAdvance(itemText(i)));
    // The item's margins, the list's frame and a scroll bar, as the style draws them.
    const int margins = 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) +
                        2 * view()->frameWidth() +
                        style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) + 8;
    const QScreen* screen = this->screen();
    const int screenWidth = screen ? screen->availableGeometry().width() : widest + margins;
    return std::min(widest + margins, screenWidth);
}

// Empty when the text fits and the item has no tip. A cut text alone gives the full text; an
// item's tip is shown below the text whether or not that is cut.
QString ComboWidget::SelectionToolTip() const {
    const int index = currentIndex();
    if (index < 0)
        return {};
    const QString text = itemText(index);
    const QString itemTip = itemData(index, Qt::ToolTipRole).toString();
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The style is asked for the text field, since the arrow and the frame take part of the box's
    // width.
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    const bool cut = fontMetrics().horizontalAdvance(text) > field.width();
    if (!cut && itemTip.isEmpty())
        return {};
    return itemTip.isEmpty() ? text : text + QLatin1Char('\n') + itemTip;
}

bool ComboWidget::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip)
        return QComboBox::event(event);
    // Asked when the pointer rests on the box, so it follows refills and new selections.
    const QString tip = SelectionToolTip();
    // A tip left from an earlier selection is hidden, as showing nothing new would not remove it.
    if (tip.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, this);
    // True marks the event as handled, so it does not go on to the parent for a tip of its own.
    return true;
}

// Keeps plain pointers to the window and to the object whose thread runs posted tasks; Detach must
// clear both before either ends.
WindowReceiver::WindowReceiver(CWnd* window, QObject* context)
    : m_window(window), m_context(context), m_threadId(::GetCurrentThreadId()) {}

bool WindowReceiver::PostTask(std::function<void()> task) {
    // The lock keeps the context alive while the event is queued: Detach takes it before
    // the widget is deleted, and Qt drops queued events of a deleted object.
    std::lock_guard lock(m_mutex);
    // After Detach the task is dropped and the caller is told so.
    if (!m_context)
        return false;
    // A queued call runs later from the event loop, never inside this one, even when the caller is
    // on the same thread.
    return QMetaObject::invokeMethod(m_context, std::move(task), Qt::QueuedConnection);
}

LRESULT WindowReceiver::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* window;
    {
        // The lock covers only the copy of the pointer. A handler may post to this window or end
        // it, and both PostTask and Detach take the same lock.
        std::lock_guard lock(m_mutex);
        window = m_window;
    }
    return window ? DispatchFromLoop(window, message, wParam, lParam) : 0;
}

void WindowReceiver::Detach() {
    std::lock_guard lock(m_mutex);
    m_window = nullptr;
    m_context = nullptr;
}

// The order matters: registering the receiver yields the handle, and the handle is the key of the
// map entry.
WindowImpl::WindowImpl(CWnd* owner_, WindowKind kind_, QWidget* widget_, int id_)
    : owner(owner_), kind(kind_), widget(widget_), id(id_) {
    receiver = std::make_shared<WindowReceiver>(owner, widget_);
    owner->m_hWnd = korvane::platform::RegisterWindow(receiver);
    HandleMap()[owner->m_hWnd] = owner;
    BindWidget(widget_, owner);
}

WindowImpl::~WindowImpl() {
    // A timer may be the one whose handler ends the window: it goes once that returns.
    for (auto& [id, timer] : timers) {
        // The timeout handler holds the CWnd, so the timer is stopped and disconnected at once,
        // and only its deletion waits for the event loop.
        timer->stop();
        timer->disconnect();
        timer->deleteLater();
    }
    // Posting is cut off before the handle is given up, so a task from another thread can no
    // longer be queued for this window.
    receiver->Detach();
    HandleMap().erase(owner->m_hWnd);
    korvane::platform::UnregisterWindow(owner->m_hWnd);
    // Cleared after both removals, which look the window up by this handle. DispatchFromLoop takes
    // a null handle to mean that the window has ended.
    owner->m_hWnd = nullptr;
    if (widget)
        BindWidget(widget, nullptr);
}

// A null window is stored as a null pointer and the property stays, so WindowFromWidget stops at a
// detached widget with null instead of climbing on to its parent's window.
void BindWidget(QWidget* widget, CWnd* window) {
    widget->setProperty(kWindowProperty, QVariant::fromValue(static_cast<void*>(window)));
}

// Climbs from the widget to the nearest one that is bound, so a part inside a control, such as a
// list's viewport, leads to the control's window. A null widget gives null.
CWnd* WindowFromWidget(const QWidget* widget) {
    for (; widget; widget = widget->parentWidget()) {
        const QVariant value = widget->property(kWindowProperty);
        if (value.isValid())
            return static_cast<CWnd*>(value.value<void*>());
    }
    return nullptr;
}

// The entry for calls that come from Qt's event loop, through which exceptions must not pass. A
// handler run by SendMessage is not caught here on its own account: its exception goes to the
// sender first. std::bad_alloc stands before its base std::exception to keep its own text.
LRESULT DispatchFromLoop(CWnd* window, UINT message, WPARAM wParam, LPARAM lParam) {
    const char* report = nullptr;
    try {
        return window->WindowProc(message, wParam, lParam);
    } catch (const CException& e) {
        report = e.GetErrorMessage();
    } catch (const std::bad_alloc&) {
        report = FrameworkText(korvane::dialog::AFX_IDS_OUT_OF_MEMORY);
    } catch (const std::exception&) {
        report = FrameworkText(korvane::dialog::AFX_IDS_UNEXPECTED_ERROR);
    }
    // The window may be gone by now; the report then has no owner.
    CWnd* owner = window->m_hWnd ? window : AfxGetMainWnd();
    ShowMessageBox(owner, report, AfxGetAppName(), MB_ICONEXCLAMATION);
    return 0;
}

namespace {

// The dialog around a control, to serve as parent of a box; null gives a box without a parent.
QWidget* TopWidget(CWnd* window) {
    if (!window || !window->Impl() || !window->Impl()->widget)
        return nullptr;
    return window->Impl()->widget->window();
}

// While a modal window shows, its owner counts as disabled, as on Windows; Qt's modality
// blocks the input without greying the owner's controls.
class ModalBlock {
public:
    explicit ModalBlock(CWnd* owner) {
        if (owner && owner->Impl()) {
            m_owner = owner->Impl()->widget;
            // A count, not a flag, since modal windows nest: the owner is enabled again only when
            // the last of them has closed.
            ++owner->Impl()->modalBlocks;
            m_impl = owner->Impl();
        }
    }
    ~ModalBlock() {
        // The owner may end while the modal loop runs. Once its widget has gone, m_owner is null
        // and the count is left alone.
        if (m_impl && m_owner)
            --m_impl->modalBlocks;
    }
    // A copy would take the count down twice for one step up.
    ModalBlock(const ModalBlock&) = delete;
    ModalBlock& operator=(const ModalBlock&) = delete;

private:
    QPointer<QWidget> m_owner;
    WindowImpl* m_impl = nullptr;
};

// Innermost last. The boxes live on the stack of ShowMessageBox, and the list only points to them.
std::vector<QPointer<QMessageBox>>& OpenBoxes() {
    static std::vector<QPointer<QMessageBox>> boxes;
    return boxes;
}

}  // namespace

// Lets the style lay out a title bar of the given width with all its buttons and returns the room
// left for the caption.
int TitleBarLabelWidth(QWidget& window, int width) {
    QStyleOptionTitleBar bar;
    bar.initFrom(&window);
    bar.text = window.windowTitle();
    bar.titleBarFlags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                        Qt::WindowMinMaxButtonsHint | Qt::WindowContextHelpButtonHint |
                        Qt::WindowCloseButtonHint;
    bar.subControls = QStyle::SC_All;
    QStyle* style = window.style();
    bar.rect = QRect(0, 0, width, style->pixelMetric(QStyle::PM_TitleBarHeight, &bar, &window));
    return style->subControlRect(QStyle::CC_TitleBar, &bar, QStyle::SC_TitleBarLabel, &window)
        .width();
}

int TitleBarRest(QWidget& window) {
    // An icon and five buttons, each as wide as the bar is high, as some window managers
    // draw them (openbox: icon, iconify, maximise, close, with padding).
    const int height = window.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window);
    // With a title bar 24 high and a font 17 high the larger value is 17 + 8 = 25, which gives 6 *
    // 25 = 150.
    return 6 * std::max(height, QFontMetrics(window.font()).height() + 8);
}

int CaptionTextWidth(QWidget& window, double scale) {
    // The window manager draws the caption in a font of its own, most often a Latin sans
    // face, wider than the Song face's Latin letters ("Ko… ne" in a box sized by them).
    int widest = 0;
    for (QFont font : {window.font(), MapLatinFont(window.font().pointSize()),
                       QFontDatabase::systemFont(QFontDatabase::TitleFont)}) {
        font.setBold(true);
        // Starts from the larger of the two sizes: with 9 points in the window, 10 in the title
        // font and a scale of 1.25, it measures at 12.5. A font sized in pixels reports -1 points
        // and so takes the window's size.
        font.setPointSizeF(std::max(font.pointSizeF(), window.font().pointSizeF()) * scale);
        widest = std::max(widest, QFontMetrics(font).horizontalAdvance(window.windowTitle()));
    }
    return widest;
}

int CaptionWidth(QWidget& window) {
    // Window managers draw captions in a larger, bold font, and some give every frame all
    // the title bar buttons: measured generously, with room for all of them.
    constexpr int kWide = 10000;
    // What the label does not get of a very wide bar is the room of the icon and buttons: a label
    // of 9850 out of 10000 leaves 150. The larger of this and TitleBarRest is added to the
    // caption's own width.
    return CaptionTextWidth(window, 1.25) +
           std::max(kWide - TitleBarLabelWidth(window, kWide), TitleBarRest(window));
}

QWidget* InnermostMessageBox() {
    // Searched from the end, passing over boxes that are not visible, such as one that is listed
    // but whose loop has not shown it yet.
    for (auto it = OpenBoxes().rbegin(); it != OpenBoxes().rend(); ++it) {
        if (*it && (*it)->isVisible())
            return *it;
    }
    return nullptr;
}

int ShowMessageBox(CWnd* owner, const char* text, const char* caption, UINT type) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (type & MB_ICONMASK) {
        case MB_ICONHAND:
            icon = QMessageBox::Critical;
            break;
        case MB_ICONQUESTION:
            icon = QMessageBox::Question;
            break;
        case MB_ICONEXCLAMATION:
            icon = QMessageBox::Warning;
            break;
        case MB_ICONASTERISK:
            icon = QMessageBox::Information;
            break;
        default:
            break;
    }
    // Only MB_YESNOCANCEL makes a question; every other type gets the OK button alone.
    const bool question = (type & MB_TYPEMASK) == MB_YESNOCANCEL;
    QMessageBox box(
        icon, ToQ(caption), ToQ(text),
        question ? QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel : QMessageBox::Ok,
        TopWidget(owner));
    // Qt would otherwise guess the format, and a text that looks like markup would lose its tags.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    const std::pair<QMessageBox::StandardButton, UINT> captions[] = {
        {QMessageBox::Ok, AFX_IDS_OK},
        {QMessageBox::Yes, AFX_IDS_YES},
        {QMessageBox::No, AFX_IDS_NO},
        {QMessageBox::Cancel, AFX_IDS_CANCEL}};
    for (const auto& [button, label] : captions) {
        if (QAbstractButton* shown = box.button(button))
            shown->setText(ToQ(FrameworkText(label)));
    }
    // Enter answers Yes; Escape and closing the box answer Cancel.
    if (question) {
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::Cancel);
    }
    // A box sized to a short text would show its caption cut short in the frame.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        // An empty item across a new last row gives the layout, and with it the box, at least the
        // caption's width. The layout takes ownership of it.
        grid->addItem(new QSpacerItem(CaptionWidth(box), 0), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    // Placed on the stack so that the owner is released on every way out of this function.
    ModalBlock block(owner);
    OpenBoxes().push_back(&box);
    // The hook is called from the box's own loop, because a zero timer fires only once exec runs.
    // The box is the timer's context, so nothing is called if it has gone. The hook returns true
    // to have the box answered for it.
    if (const auto& hook = InstalledHooks().messageBox) {
        const hooks::MessageBoxRecord record{text ? text : "", caption ? caption : "", type,
                                             owner ? owner->m_hWnd : nullptr,
                                             box.buttons().size() == 1};
        // A hook's quick answer to a question is the one that changes nothing.
        QTimer::singleShot(0, &box, [&box, hook, record, question] {
            if (hook(record))
                box.done(question ? QMessageBox::Cancel : QMessageBox::Ok);
        });
    }
    const int answer = box.exec();
    // Boxes opened during exec have removed themselves by now, so the last entry is this box.
    OpenBoxes().pop_back();
    switch (answer) {
        case QMessageBox::Yes:
            return IDYES;
        case QMessageBox::No:
            return IDNO;
        case QMessageBox::Cancel:
            return IDCANCEL;
        default:
            // Reached by OK, and by any result that is not one of the three answers, which for a
            // question counts as Cancel.
            return question ? IDCANCEL : IDOK;
    }
}

namespace {

// MFC's "描述|模式|描述|模式||" as Qt's "描述 (模式);;描述 (模式)".
QString QtFilter(const std::string& filter) {
    // "Text|*.txt;*.log||" splits into two filled parts and two empty ones; the empty ones go, and
    // the result is "Text (*.txt *.log)".
    QStringList parts = ToQ(filter.c_str()).split('|');
    while (!parts.isEmpty() && parts.back().isEmpty())
        parts.pop_back();
    QStringList filters;
    // Parts are taken in pairs, so a description at the end without a pattern is left out.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        // Qt separates patterns by spaces and matches "*.*" only where the name has a dot, while
        // on Windows it means every file.
        patterns.replace(';', ' ').replace("*.*", "*");
        // A description that already has a bracket is kept as it is, since Qt reads the patterns
        // from the brackets and a second pair would confuse it.
        filters << (parts[i].contains('(') ? parts[i] : parts[i] + " (" + patterns + ")");
    }
    return filters.join(";;");
}

}  // namespace

// Returns the chosen path, or an empty string when cancelled. An installed hook answers in the
// dialog's place, and its missing value becomes the empty string too.
QString RunFileDialog(CFileDialog& request, CWnd* owner) {
    ApplyLanguageToQt();
    const bool open = request.m_bOpenFileDialog;
    if (const auto& hook = InstalledHooks().fileDialog) {
        const hooks::FileDialogRecord record{open, request.m_strDefExt.str(),
                                             request.m_strFileName.str(), request.m_strFilter.str(),
                                             owner ? owner->m_hWnd : nullptr};
        const std::optional<std::string> chosen = hook(record);
        return chosen ? ToQ(chosen->c_str()) : QString();
    }
    QFileDialog dialog(TopWidget(owner),
                       ToQ(FrameworkText(open ? AFX_IDS_OPEN_TITLE : AFX_IDS_SAVE_AS_TITLE)));
    // Qt's own dialog is used, so the labels set below apply on every desktop.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog.setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    // Qt asks before overwriting unless told not to, while the request asks for the question by a
    // flag, hence the negation.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !(request.m_dwFlags & OFN_OVERWRITEPROMPT));
    if (!request.m_strFilter.IsEmpty())
        dialog.setNameFilter(QtFilter(request.m_strFilter.str()));
    // The suffix is added to a name typed without one.
    if (!request.m_strDefExt.IsEmpty())
        dialog.setDefaultSuffix(ToQ(request.m_strDefExt));
    if (!request.m_strFileName.IsEmpty())
        dialog.selectFile(ToQ(request.m_strFileName));
    dialog.setLabelText(QFileDialog::LookIn, ToQ(FrameworkText(AFX_IDS_LOOK_IN)));
    dialog.setLabelText(QFileDialog::FileName, ToQ(FrameworkText(AFX_IDS_FILE_NAME)));
    dialog.setLabelText(QFileDialog::FileType,
                        ToQ(FrameworkText(open ? AFX_IDS_OPEN_FILE_TYPE : AFX_IDS_SAVE_FILE_TYPE)));
    dialog.setLabelText(QFileDialog::Accept,
                        ToQ(FrameworkText(open ? AFX_IDS_OPEN : AFX_IDS_SAVE)));
    dialog.setLabelText(QFileDialog::Reject, ToQ(FrameworkText(AFX_IDS_CANCEL)));
    dialog.setWindowModality(Qt::ApplicationModal);
    ModalBlock block(owner);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().front();
}

// Ends a question with OK as well, a button it does not have; ShowMessageBox turns that result
// into IDCANCEL.
bool CloseInnermostMessageBox() {
    auto* box = static_cast<QMessageBox*>(InnermostMessageBox());
    if (box)
        box->done(QMessageBox::Ok);
    return box != nullptr;
}

bool AnswerInnermostMessageBox(int id) {
    auto* box = static_cast<QMessageBox*>(InnermostMessageBox());
    // An id other than the three named here is treated as OK.
    const QMessageBox::StandardButton button = id == IDYES      ? QMessageBox::Yes
                                               : id == IDNO     ? QMessageBox::No
                                               : id == IDCANCEL ? QMessageBox::Cancel
                                                                : QMessageBox::Ok;
    // Refuses an answer the box does not offer, such as IDNO in a box with only OK, so a caller
    // can tell that nothing was pressed.
    if (!box || !box->button(button))
        return false;
    box->done(button);
    return true;
}

// Replaces the whole menu, which frees the former CMenu: pointers handed out by GetSystemMenu
// before are no longer valid. Minimize is there only when the style has WS_MINIMIZEBOX.
void CreateStandardSystemMenu(WindowImpl& impl, DWORD style) {
    impl.systemMenu = std::make_unique<CMenu>();
    CMenu& menu = *impl.systemMenu;
    // Each item's text is the framework's string of the item's command, in the window's language.
    const auto add = [&menu](UINT command) {
        menu.AppendMenu(MF_STRING, command, korvane::dialog::FindString(command));
    };
    add(SC_MOVE);
    if (style & WS_MINIMIZEBOX)
        add(SC_MINIMIZE);
    menu.AppendMenu(MF_SEPARATOR);
    add(SC_CLOSE);
}

void ShowSystemMenu(CWnd* window, const QPoint& globalPos) {
    WindowImpl* impl = window->Impl();
    if (!impl || !impl->widget || !impl->systemMenu)
        return;
    QWidget* widget = impl->widget;
    // Built anew from the CMenu at each opening, so changes made to that need no copying, and
    // deleted when it closes.
    auto* menu = new QMenu(widget);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const CMenu::Item& item : impl->systemMenu->Items()) {
        if (item.flags & MF_SEPARATOR) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(ToQ(item.text.c_str()));
        action->setEnabled(!(item.flags & MF_GRAYED));
        // Copied because the choice arrives after the loop, and the menu's items may have changed
        // by then.
        const UINT id = item.id;
        // Chosen items arrive after the menu has closed, as the system menu's do.
        QObject::connect(action, &QAction::triggered, widget, [widget, window, id] {
            // The widget is the context of both the connection and the queued call, so a choice
            // still waiting is dropped when the widget is deleted.
            QMetaObject::invokeMethod(
                widget, [window, id] { DispatchFromLoop(window, WM_SYSCOMMAND, id, 0); },
                Qt::QueuedConnection);
        });
    }
    // Returns at once, without waiting for a choice.
    menu->popup(globalPos);
}

}  // namespace korvane::dialog::detail

using korvane::dialog::detail::FromQ;
using korvane::dialog::detail::ToQ;
using korvane::dialog::detail::WindowImpl;
using korvane::dialog::detail::WindowKind;

// ---------------------------------------------------------------------------------------
// CWnd

CWnd::CWnd() = default;
// Freeing m_pImpl does the work: ~WindowImpl stops the timers and gives up the handle.
CWnd::~CWnd() = default;

CWnd* CWnd::FromHandle(HWND window) {
    auto& map = korvane::dialog::detail::HandleMap();
    const auto it = map.find(window);
    return it == map.end() ? nullptr : it->second;
}

// Calls WindowProc directly, on the caller's thread and without DispatchFromLoop, so a handler's
// exception reaches the caller.
LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return WindowProc(message, wParam, lParam);
}

// Goes by the handle and returns before the message is handled, unlike SendMessage.
BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageA(m_hWnd, message, wParam, lParam);
}

namespace {

// The casts are unchecked: kind must name the class of the widget the window was made with.
QString WidgetText(const WindowImpl& impl) {
    QWidget* w = impl.widget;
    switch (impl.kind) {
        case WindowKind::Dialog:
            return w->windowTitle();
        case WindowKind::Button:
            return static_cast<QPushButton*>(w)->text();
        case WindowKind::Edit:
            return static_cast<QLineEdit*>(w)->text();
        case WindowKind::ComboBox:
            return static_cast<QComboBox*>(w)->currentText();
        case WindowKind::Static:
        case WindowKind::Icon:
            return static_cast<QLabel*>(w)->text();
        case WindowKind::ListView:  // a list view or chart has no text of its own
        case WindowKind::Chart:
            break;
    }
    return {};
}

// False for kinds without a text to set, which WM_SETTEXT passes on as FALSE.
bool SetWidgetText(const WindowImpl& impl, const QString& text) {
    QWidget* w = impl.widget;
    switch (impl.kind) {
        case WindowKind::Dialog:
            w->setWindowTitle(text);
            return true;
        case WindowKind::Button:
            static_cast<QPushButton*>(w)->setText(text);
            return true;
        case WindowKind::Edit:
            static_cast<QLineEdit*>(w)->setText(text);
            return true;
        case WindowKind::Static:
            static_cast<QLabel*>(w)->setText(text);
            return true;
        case WindowKind::ComboBox:  // a drop-down list has no text of its own
        case WindowKind::Icon:
        case WindowKind::ListView:
        case WindowKind::Chart:
            return false;
    }
    return false;
}

// capacity counts the terminator, the returned length does not. A null buffer or a capacity of 0
// writes nothing.
LRESULT CopyOut(const std::string& text, WPARAM capacity, LPARAM buffer) {
    auto* out = reinterpret_cast<char*>(buffer);
    if (!out || capacity == 0)
        return 0;
    // Two characters of 3 bytes with a capacity of 6 start with n = 5; bytes 5 and 4 continue a
    // character, so n falls to 3 and only the first character is copied.
    size_t n = std::min<size_t>(text.size(), capacity - 1);
    // Never cut a UTF-8 sequence in two.
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<LRESULT>(n);
}

// Answers the combo box messages on the widget. For any other message handled is false, and
// DefWindowProc goes on to what all windows share.
LRESULT ComboMessage(WindowImpl& impl, UINT message, WPARAM wParam, LPARAM lParam, bool* handled) {
    auto* combo = static_cast<QComboBox*>(impl.widget.data());
    // The index travels as an unsigned WPARAM; the casts bring back a negative one such as -1.
    const int index = static_cast<int>(static_cast<std::intptr_t>(wParam));
    const bool valid = index >= 0 && index < combo->count();
    *handled = true;
    switch (message) {
        case CB_ADDSTRING: {
            // Remembered before the item is added, since Qt may change the selection while adding.
            const int selected = combo->currentIndex();
            combo->addItem(ToQ(reinterpret_cast<const char*>(lParam)));
            // Adding never selects, as with the Windows control (Qt selects the first item).
            if (selected < 0)
                combo->setCurrentIndex(-1);
            return combo->count() - 1;
        }
        case CB_GETCOUNT:
            return combo->count();
        case CB_GETCURSEL:
            return combo->currentIndex();
        case CB_SETCURSEL:
            // An index without an item clears the selection and answers CB_ERR, so -1 is the way
            // to select nothing.
            combo->setCurrentIndex(valid ? index : -1);
            return valid ? index : CB_ERR;
        case CB_GETLBTEXTLEN:
            // In UTF-8 bytes without the terminator: a buffer for CB_GETLBTEXT needs one byte
            // more.
            return valid ? static_cast<LRESULT>(FromQ(combo->itemText(index)).size()) : CB_ERR;
        case CB_GETLBTEXT: {
            if (!valid)
                return CB_ERR;
            const std::string text = FromQ(combo->itemText(index));
            // The message carries no capacity, so the caller must have sized the buffer by
            // CB_GETLBTEXTLEN. The terminator is copied along.
            std::memcpy(reinterpret_cast<char*>(lParam), text.c_str(), text.size() + 1);
            return static_cast<LRESULT>(text.size());
        }
        case CB_RESETCONTENT:
            combo->clear();
            return 0;
        default:
            *handled = false;
            return 0;
    }
}

}  // namespace

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    WindowImpl* impl = m_pImpl.get();
    if (!impl || !impl->widget)
        return 0;
    // Combo boxes and list views have messages of their own, tried first; those they do not handle
    // fall through to the common ones.
    if (impl->kind == WindowKind::ComboBox || impl->kind == WindowKind::ListView) {
        bool handled = false;
        const LRESULT result = impl->kind == WindowKind::ComboBox
                                   ? ComboMessage(*impl, message, wParam, lParam, &handled)
                                   : korvane::dialog::detail::ListViewMessage(
                                         *impl, message, wParam, lParam, &handled);
        if (handled)
            return result;
    }
    switch (message) {
        case WM_SETTEXT:
            return SetWidgetText(*impl, ToQ(reinterpret_cast<const char*>(lParam))) ? TRUE : FALSE;
        case WM_GETTEXT:
            return CopyOut(FromQ(WidgetText(*impl)), wParam, lParam);
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(FromQ(WidgetText(*impl)).size());
        case WM_SETICON: {
            HICON icon = reinterpret_cast<HICON>(lParam);
            HICON& slot = wParam == ICON_BIG ? impl->bigIcon : impl->smallIcon;
            HICON previous = slot;
            slot = icon;
            QIcon combined;
            // The widget has a single icon for all sizes, so it is rebuilt from both slots; using
            // only the new one would lose the other's images.
            for (HICON each : {impl->smallIcon, impl->bigIcon}) {
                if (!each)
                    continue;
                for (const QSize& size : korvane::dialog::detail::IconOf(each).availableSizes())
                    combined.addPixmap(korvane::dialog::detail::IconPixmap(each, size.width()));
            }
            impl->widget->setWindowIcon(combined);
            // As on Windows, the answer is the icon the slot held before.
            return reinterpret_cast<LRESULT>(previous);
        }
        case WM_GETICON:
            return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? impl->bigIcon : impl->smallIcon);
        case WM_QUERYDRAGICON:
            return reinterpret_cast<LRESULT>(impl->bigIcon);
        case WM_SYSCOMMAND:
            // The low four bits of a system command are for the system's use and are masked off:
            // 0xF063 counts as 0xF060, SC_CLOSE.
            switch (static_cast<UINT>(wParam) & 0xFFF0) {
                case SC_CLOSE:
                    // Sent as WM_CLOSE and not done to the widget, so the window's own handler
                    // decides whether it closes.
                    SendMessage(WM_CLOSE);
                    break;
                case SC_MINIMIZE:
                    impl->widget->showMinimized();
                    break;
                case SC_RESTORE:
                    impl->widget->showNormal();
                    break;
                case SC_MOVE:
                    // A widget has no QWindow until its native window is made; there is nothing to
                    // move before that.
                    if (QWindow* window = impl->widget->windowHandle())
                        window->startSystemMove();
                    break;
                default:
                    break;
            }
            return 0;
        case WM_ICONERASEBKGND: {
            auto* dc = reinterpret_cast<HDC>(wParam);
            RECT rect;
            GetClientRect(&rect);
            if (dc)
                korvane::dialog::detail::FillBackground(dc, rect, impl->widget);
            return TRUE;
        }
        case BM_CLICK:
            if (impl->kind == WindowKind::Button)
                static_cast<QPushButton*>(impl->widget.data())->click();
            return 0;
        default:
            return 0;
    }
}

// Looks at direct children only. A child without a window of its own leads up to this dialog's
// window, which the comparison with this leaves out.
CWnd* CWnd::GetDlgItem(int id) const {
    if (!m_pImpl)
        return nullptr;
    for (QObject* child : m_pImpl->widget->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        CWnd* window = widget ? korvane::dialog::detail::WindowFromWidget(widget) : nullptr;
        if (window && window != this && window->m_pImpl && window->m_pImpl->id == id)
            return window;
    }
    return nullptr;
}

int CWnd::GetDlgCtrlID() const {
    return m_pImpl ? m_pImpl->id : 0;
}

// Goes through the message, so a window that handles WM_SETTEXT itself sees the change; null sets
// an empty text.
void CWnd::SetWindowText(const char* text) {
    SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : ""));
}

void CWnd::GetWindowText(CString& text) const {
    auto* self = const_cast<CWnd*>(this);
    // The length is asked for first and one more is passed as capacity for the terminator.
    // ReleaseBuffer then takes the count really copied, which may be smaller.
    const int length = static_cast<int>(self->SendMessage(WM_GETTEXTLENGTH));
    char* buffer = text.GetBufferSetLength(length);
    const auto copied = self->SendMessage(WM_GETTEXT, static_cast<WPARAM>(length) + 1,
                                          reinterpret_cast<LPARAM>(buffer));
    text.ReleaseBuffer(static_cast<int>(copied));
}

int CWnd::GetWindowTextLength() const {
    return static_cast<int>(const_cast<CWnd*>(this)->SendMessage(WM_GETTEXTLENGTH));
}

BOOL CWnd::EnableWindow(BOOL enable) {
    if (!m_pImpl)
        return FALSE;
    // The answer is whether the window was disabled before, not whether the call worked, so it is
    // read before the change.
    const BOOL wasDisabled = !m_pImpl->widget->isEnabled();
    m_pImpl->widget->setEnabled(enable != FALSE);
    return wasDisabled;
}

// A control also counts as disabled when its dialog is, as Qt passes that state down. An open
// modal window adds to this through modalBlocks, which leaves the widget's own state as it is.
BOOL CWnd::IsWindowEnabled() const {
    return m_pImpl && m_pImpl->widget->isEnabled() && m_pImpl->modalBlocks == 0;
}

BOOL CWnd::ShowWindow(int command) {
    if (!m_pImpl)
        return FALSE;
    QWidget* widget = m_pImpl->widget;
    // isHidden asks for the widget's own state: a control shown in a hidden dialog counts as
    // visible here, while IsWindowVisible needs its parents visible too.
    const BOOL wasVisible = !widget->isHidden();
    switch (command) {
        case SW_HIDE:
            widget->hide();
            break;
        case SW_MINIMIZE:
            widget->showMinimized();
            break;
        case SW_RESTORE:
            widget->showNormal();
            break;
        default:
            widget->show();
            break;
    }
    return wasVisible;
}

BOOL CWnd::IsWindowVisible() const {
    return m_pImpl && m_pImpl->widget->isVisible();
}

BOOL CWnd::IsIconic() const {
    return m_pImpl && (m_pImpl->forcedIconic || m_pImpl->widget->isMinimized());
}

CWnd* CWnd::SetFocus() {
    // Read before the change, because the answer is the window that had the focus until now.
    CWnd* previous = GetFocus();
    if (m_pImpl)
        m_pImpl->widget->setFocus(Qt::OtherFocusReason);
    return previous;
}

CWnd* CWnd::GetFocus() {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) {
        // Without an active window (offscreen, or another program in front) the focus is
        // the widget that gets it when the modal window becomes active.
        if (QWidget* modal = QApplication::activeModalWidget())
            focus = modal->focusWidget();
    }
    return korvane::dialog::detail::WindowFromWidget(focus);
}

BOOL CWnd::SetForegroundWindow() {
    if (!m_pImpl || !m_pImpl->widget)
        return FALSE;
    QWidget* window = m_pImpl->widget->window();
    window->raise();
    window->activateWindow();
    return TRUE;
}

CWnd* CWnd::GetActiveWindow() {
    return korvane::dialog::detail::WindowFromWidget(QApplication::activeWindow());
}

// A repeated id restarts the timer it already has with the new interval, so the handler is
// connected once and does not fire twice per period.
UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, void*) {
    if (!m_pImpl || !m_pImpl->widget)
        return 0;
    QTimer*& timer = m_pImpl->timers[id];
    if (!timer) {
        // Without a parent the timer is not deleted along with a widget; ~WindowImpl disposes of
        // it.
        timer = new QTimer();
        QObject::connect(timer, &QTimer::timeout, timer, [this, id] {
            korvane::dialog::detail::DispatchFromLoop(this, WM_TIMER, id, 0);
        });
    }
    constexpr UINT kLongest = 0x7FFFFFFF;
    // An elapse of 0 becomes 1 ms, and the upper bound keeps the value within the int that QTimer
    // takes.
    timer->start(static_cast<int>(std::clamp<UINT>(elapse, 1, kLongest)));
    return id;
}

BOOL CWnd::KillTimer(UINT_PTR id) {
    if (!m_pImpl)
        return FALSE;
    const auto it = m_pImpl->timers.find(id);
    if (it == m_pImpl->timers.end() || !it->second->isActive())
        return FALSE;
    // Only stopped, not deleted: the call may come from this timer's own handler, and SetTimer can
    // start it again.
    it->second->stop();
    return TRUE;
}

void CWnd::GetClientRect(LPRECT rect) const {
    *rect = RECT{0, 0, 0, 0};
    if (!m_pImpl)
        return;
    // A forced size, where one is set, stands in for the widget's real one.
    const QSize size = m_pImpl->forcedClientSize.value_or(m_pImpl->widget->size());
    rect->right = size.width();
    rect->bottom = size.height();
}

void CWnd::GetWindowRect(LPRECT rect) const {
    *rect = RECT{0, 0, 0, 0};
    if (!m_pImpl)
        return;
    // Gives the client area on the screen, without the window manager's frame, so its width and
    // height match the widget's.
    QWidget* widget = m_pImpl->widget;
    const QPoint topLeft = widget->mapToGlobal(QPoint(0, 0));
    *rect = RECT{topLeft.x(), topLeft.y(), topLeft.x() + widget->width(),
                 topLeft.y() + widget->height()};
}

// Position and size are those of the client area: on the screen for a top-level window, within the
// parent for a control.
BOOL CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) {
    if (!m_pImpl || !m_pImpl->widget || width < 0 || height < 0)
        return FALSE;
    QWidget* widget = m_pImpl->widget;
    if (widget->isWindow()) {
        // The move that follows works on the frame: with the frame at 92,69 and the client area at
        // 100,100, a wish for 300,200 moves the frame to 292,169.
        widget->resize(width, height);
        // The frame goes where the client area's offset within it puts it.
        widget->move(widget->pos() + QPoint(x, y) - widget->mapToGlobal(QPoint(0, 0)));
        // Comes last, since it has to judge the final size and position.
        korvane::dialog::detail::KeepOnScreen(widget);
    } else {
        widget->setGeometry(x, y, width, height);
    }
    if (repaint)
        widget->update();
    return TRUE;
}

// Only schedules the painting, so several calls can end in one repaint; UpdateWindow paints before
// it returns.
void CWnd::Invalidate(BOOL) {
    if (m_pImpl)
        m_pImpl->widget->update();
}

void CWnd::UpdateWindow() {
    if (m_pImpl)
        m_pImpl->widget->repaint();
}

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
    return reinterpret_cast<HICON>(
        SendMessage(WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}

HICON CWnd::GetIcon(BOOL bigIcon) const {
    return reinterpret_cast<HICON>(
        const_cast<CWnd*>(this)->SendMessage(WM_GETICON, bigIcon ? ICON_BIG : ICON_SMALL));
}

CMenu* CWnd::GetSystemMenu(BOOL revert) {
    if (!m_pImpl || !m_pImpl->systemMenu)
        return nullptr;
    if (revert) {
        // Whether Minimize belongs in the new menu is read from the present one, and that happens
        // before the call replaces it.
        korvane::dialog::detail::CreateStandardSystemMenu(
            *m_pImpl,
            m_pImpl->systemMenu->GetMenuState(SC_MINIMIZE, MF_BYCOMMAND) != static_cast<UINT>(-1)
                ? WS_MINIMIZEBOX
                : 0);
        return nullptr;
    }
    // Valid until the next revert, which frees this menu.
    return m_pImpl->systemMenu.get();
}

// ---------------------------------------------------------------------------------------
// Combo boxes

int CComboBox::AddString(const char* text) {
    return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
}
int CComboBox::GetCount() const {
    return static_cast<int>(const_cast<CComboBox*>(this)->SendMessage(CB_GETCOUNT));
}
int CComboBox::GetCurSel() const {
    return static_cast<int>(const_cast<CComboBox*>(this)->SendMessage(CB_GETCURSEL));
}
int CComboBox::SetCurSel(int index) {
    return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(index)));
}
int CComboBox::GetLBTextLen(int index) const {
    return static_cast<int>(
        const_cast<CComboBox*>(this)->SendMessage(CB_GETLBTEXTLEN, static_cast<WPARAM>(index)));
}
void CComboBox::GetLBText(int index, CString& text) const {
    // No item there: the length is CB_ERR and the buffer request fails.
    char* buffer = text.GetBufferSetLength(GetLBTextLen(index));
    const_cast<CComboBox*>(this)->SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(index),
                                              reinterpret_cast<LPARAM>(buffer));
    // Without a count, the length is found by the terminator CB_GETLBTEXT copied.
    text.ReleaseBuffer();
}
void CComboBox::ResetContent() {
    SendMessage(CB_RESETCONTENT);
}
// SelectionToolTip reads this text back for the chosen item. Null or empty removes the tip, and an
// index without an item is ignored.
void CComboBox::SetItemToolTip(int index, const char* text) {
    auto* combo = m_pImpl ? qobject_cast<QComboBox*>(m_pImpl->widget.data()) : nullptr;
    if (combo && index >= 0 && index < combo->count())
        combo->setItemData(index, text && *text ? QVariant(ToQ(text)) : QVariant(),
                           Qt::ToolTipRole);
}

// ---------------------------------------------------------------------------------------
// File dialogs

INT_PTR CFileDialog::DoModal() {
    CWnd* owner = m_pParentWnd ? m_pParentWnd : AfxGetMainWnd();
    // A CWnd that has no window at present cannot own the dialog, which then opens without an
    // owner.
    if (owner && !owner->Impl())
        owner = nullptr;
    const QString chosen = korvane::dialog::detail::RunFileDialog(*this, owner);
    m_path = FromQ(chosen);
    // The empty path stands for cancel, so a returned IDOK comes with a path in m_path.
    return chosen.isEmpty() ? IDCANCEL : IDOK;
}
