// Dialogs built from templates, run in Qt's modal loop with Windows' keys.
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <limits>
#include <map>
#include <memory>

#include "platform/dialog/placement.h"
#include "platform/dialog/qt_internal.h"

namespace korvane::dialog::detail {
namespace {

// Rounds halves away from zero on both sides of it: 50 * 7 / 4 gives 88, and -50 * 7 / 4 gives
// -88. The product is formed in 64 bits so that it cannot overflow; the denominator must be
// positive.
int MulDiv(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

// Turns Qt's events into window messages for the CDialog that made it, which decides what they do.
// The two have separate lives: DestroyWindow calls Orphan and the widget stays until it is
// deleted, so the handlers check m_owner before using it.
class DialogWidget : public QDialog {
public:
    DialogWidget(CDialog* owner, QWidget* parent, Qt::WindowFlags flags)
        : QDialog(parent, flags), m_owner(owner) {
        // Alt+Space must reach the dialog before a focused button takes the space.
        qApp->installEventFilter(this);
    }

    // EndDialog sets this before done(), so that a close event from its own doing is accepted
    // rather than sent round again as SC_CLOSE.
    void AllowClose() { m_closing = true; }
    // The dialog object let go of this widget, which goes at the next turn of the loop.
    void Orphan() {
        m_owner = nullptr;
        qApp->removeEventFilter(this);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (!m_owner)
            return;
        // The Enter key of the keypad carries KeypadModifier; with that masked out it counts as a
        // plain Enter.
        const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
        switch (event->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                if (modifiers == Qt::NoModifier) {
                    PressDefault();
                    return;
                }
                break;
            case Qt::Key_Escape:
                if (modifiers == Qt::NoModifier) {
                    Command(IDCANCEL);
                    return;
                }
                break;
            case Qt::Key_F1:
                Command(static_cast<int>(ID_HELP));
                return;
            default:
                break;
        }
        // Not QDialog's handler: it would end the dialog by itself.
        QWidget::keyPressEvent(event);
    }

    void resizeEvent(QResizeEvent* event) override {
        QDialog::resizeEvent(event);
        if (m_owner && m_owner->Impl())
            DispatchFromLoop(m_owner, WM_SIZE, SIZE_RESTORED,
                             MAKELPARAM(static_cast<WORD>(width()), static_cast<WORD>(height())));
    }

    void closeEvent(QCloseEvent* event) override {
        if (m_closing || !m_owner) {
            event->accept();
            return;
        }
        // The close box is a system command; the dialog decides what it does.
        event->ignore();
        CDialog* owner = m_owner;
        // Queued, so that the command, which may end in DestroyWindow, runs after this handler has
        // returned.
        QMetaObject::invokeMethod(
            this, [owner] { DispatchFromLoop(owner, WM_SYSCOMMAND, SC_CLOSE, 0); },
            Qt::QueuedConnection);
    }

    // A call to accept() or reject() becomes the command of its button, so that OnOK and OnCancel
    // keep the decision. EndDialog goes through done() and not through these, so the command does
    // not come round again.
    void accept() override {
        if (m_owner)
            Command(IDOK);
    }
    void reject() override {
        if (m_owner)
            Command(IDCANCEL);
    }

    void paintEvent(QPaintEvent*) override {
        if (!m_owner)
            return;
        QPainter painter(this);
        WindowImpl* impl = m_owner->Impl();
        // The painter is lent to the WM_PAINT handler and is valid only for this dispatch, since
        // it ends with paintEvent.
        impl->painter = &painter;
        DispatchFromLoop(m_owner, WM_PAINT, 0, 0);
        impl->painter = nullptr;
    }

    void contextMenuEvent(QContextMenuEvent* event) override {
        // Right click on the background (or a label, which is background too).
        if (!m_owner)
            return;
        QWidget* child = childAt(event->pos());
        if (child && !qobject_cast<QLabel*>(child))
            return;
        ShowSystemMenu(m_owner, event->globalPos());
    }

    // Installed on the application, it sees key events for other windows too, so objects that are
    // no widgets and widgets outside this dialog are passed by. Returning true swallows the key
    // before its widget gets it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !m_owner)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || widget->window() != this)
            return false;
        if (key->key() == Qt::Key_Space && (key->modifiers() & Qt::AltModifier)) {
            ShowSystemMenu(m_owner, mapToGlobal(QPoint(0, 0)));
            return true;
        }
        return PreTranslateKey(widget, *key);
    }

private:
    // Offers the key to the dialog's PreTranslateMessage first, as a message loop would.
    bool PreTranslateKey(QWidget* widget, const QKeyEvent& key) {
        const int virtualKey = VirtualKey(key.key());
        // A key without a mapping here goes on to its widget without PreTranslateMessage seeing
        // it.
        if (!virtualKey)
            return false;
        const bool alt = key.modifiers() & Qt::AltModifier;
        CWnd* target = WindowFromWidget(widget);
        MSG msg{target ? target->m_hWnd : m_owner->m_hWnd,
                alt ? WM_SYSKEYDOWN : WM_KEYDOWN,
                static_cast<WPARAM>(virtualKey),
                0,
                0,
                {0, 0}};
        // GetKeyState answers from these while PreTranslateMessage runs, which
        // TranslateAccelerator depends on; they are cleared afterwards so that they do not outlive
        // the key.
        SetKeyModifiers(key.modifiers());
        const bool handled = m_owner->PreTranslateMessage(&msg);
        SetKeyModifiers(Qt::NoModifier);
        return handled;
    }

    static int VirtualKey(int qtKey) {
        if ((qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) ||
            (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9))
            return qtKey;  // Qt's codes are the upper-case ASCII codes, as the virtual keys
        if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12)
            return VK_F1 + (qtKey - Qt::Key_F1);
        switch (qtKey) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                return VK_RETURN;
            case Qt::Key_Escape:
                return VK_ESCAPE;
            case Qt::Key_Tab:
                return VK_TAB;
            case Qt::Key_Space:
                return VK_SPACE;
            default:
                return 0;
        }
    }

    // Sends the command a click on the control would send, even if the dialog has no control with
    // that id; lParam is then null. So Escape also cancels a dialog without a Cancel button.
    // Callers make sure that m_owner is not null.
    void Command(int id) {
        CWnd* control = m_owner->GetDlgItem(id);
        DispatchFromLoop(m_owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                         reinterpret_cast<LPARAM>(control ? control->m_hWnd : nullptr));
    }

    // Enter presses the focused push button, otherwise the default button.
    void PressDefault() {
        CWnd* focus = CWnd::GetFocus();
        int id = m_owner->Impl()->defaultButtonId;
        // Only a button that is a direct child of this dialog replaces the default id.
        if (focus && focus->GetParent() == m_owner && focus->Impl()->kind == WindowKind::Button)
            id = focus->GetDlgCtrlID();
        CWnd* button = m_owner->GetDlgItem(id);
        // A disabled button blocks Enter, while an id without any control still goes out as a
        // command.
        if (button && !button->IsWindowEnabled())
            return;
        Command(id);
    }

    CDialog* m_owner;
    bool m_closing = false;
};

QStringList SongFaces() {
    return {"AR PL UMing CN", "AR PL UMing TW", "AR PL SungtiL GB", "Noto Serif CJK SC",
            "Source Han Serif SC"};
}

QStringList CjkFallbacks() {
    return {"WenQuanYi Zen Hei", "WenQuanYi Micro Hei", "Noto Sans CJK SC", "Droid Sans Fallback"};
}

// These names skip the check for an installed face and go straight to the list in SongFaces, even
// where a font of that name exists.
bool IsSongAlias(const QString& face) {
    static const QStringList aliases{ToQ("宋体"), ToQ("新宋体"),  "SimSun",
                                     "NSimSun",   "MS Shell Dlg", "MS Shell Dlg 2"};
    return aliases.contains(face, Qt::CaseInsensitive);
}

// Latin user-interface faces of the size of the Song face's Latin letters, in the order
// preferred: the English window is drawn in one, as a Windows dialog in an English system
// draws "宋体" in its Latin user-interface font.
QStringList LatinFaces() {
    return {"DejaVu Sans", "Liberation Sans", "Noto Sans", "FreeSans"};
}

}  // namespace

QFont MapLatinFont(int pointSize) {
    const QStringList installed = QFontDatabase::families();
    QString family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    for (const QString& candidate : LatinFaces()) {
        if (installed.contains(candidate)) {
            family = candidate;
            break;
        }
    }
    QFont font(family);
    font.setPointSize(pointSize > 0 ? pointSize : 9);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

QFont MapTemplateFont(const char* faceName, int pointSize) {
    const QString face = ToQ(faceName);
    const QStringList installed = QFontDatabase::families();
    QString family;
    if (!face.isEmpty() && !IsSongAlias(face) && installed.contains(face))
        family = face;
    if (family.isEmpty() && UILanguage() == korvane::dialog::kEnglishLanguage)
        return MapLatinFont(pointSize);
    for (const QString& candidate : SongFaces() + CjkFallbacks()) {
        if (!family.isEmpty())
            break;
        if (installed.contains(candidate))
            family = candidate;
    }
    if (family.isEmpty()) {
        const QStringList cjk = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
        if (!cjk.isEmpty())
            family = cjk.front();
    }
    QFont font(family.isEmpty() ? QApplication::font().family() : family);
    font.setPointSize(pointSize > 0 ? pointSize : 9);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

void KeepOnScreen(QWidget* window) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect work = screen->availableGeometry();
    const QRect frame = window->frameGeometry();
    // QRect's right() is the last column inside, hence the + 1. On a work area 1920 wide starting
    // at 0, a frame 400 wide at 1700 moves to 1520. A window larger than the area keeps its top
    // left corner in view, as the outer max wins.
    const int x = std::max(work.left(), std::min(frame.left(), work.right() + 1 - frame.width()));
    const int y = std::max(work.top(), std::min(frame.top(), work.bottom() + 1 - frame.height()));
    window->move(window->pos() + QPoint(x - frame.left(), y - frame.top()));
}

QSize DialogBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // Average width of the 52 letters, rounded, and the character height.
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Rounds the total divided by 52 in two integer steps: 390 pixels, an average of 7.5, give 15
    // and then 16 / 2 = 8.
    return QSize((width / 26 + 1) / 2, metrics.height());
}

// The window takes over the impl, replacing one it had; the parent is only pointed to.
void WindowImpl::Attach(CWnd* window, std::unique_ptr<WindowImpl> impl, CWnd* parent) {
    window->m_pImpl = std::move(impl);
    window->m_pParent = parent;
}

void WindowImpl::Detach(CWnd* window) {
    // Only the impl is freed; m_pParent stays set.
    window->m_pImpl.reset();
}

}  // namespace korvane::dialog::detail

using korvane::dialog::ControlKind;
using korvane::dialog::ControlTemplate;
using korvane::dialog::DialogTemplate;
using namespace korvane::dialog::detail;

// Converts dialog units, quarters of the base width and eighths of the base height, to pixels.
// With base units of 7 by 16, a width of 50 becomes 88 and a height of 14 becomes 28. Without a
// window the 4 by 8 fallback leaves the numbers as they are.
void CDialog::MapDialogRect(LPRECT rect) const {
    const QSize units = m_pImpl ? m_pImpl->baseUnits : QSize(4, 8);
    rect->left = MulDiv(rect->left, units.width(), 4);
    rect->right = MulDiv(rect->right, units.width(), 4);
    rect->top = MulDiv(rect->top, units.height(), 8);
    rect->bottom = MulDiv(rect->bottom, units.height(), 8);
}

void CDialog::CreateFromTemplate(const DialogTemplate& dialogTemplate, CWnd* owner) {
    const DWORD style = dialogTemplate.style;
    Qt::WindowFlags flags = Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    // A dialog with a taskbar button of its own is a normal top-level window to the
    // window manager; others are dialogs of their owner.
    flags |= (dialogTemplate.exStyle & WS_EX_APPWINDOW) ? Qt::Window : Qt::Dialog;
    if (style & WS_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (style & WS_MINIMIZEBOX)
        flags |= Qt::WindowMinimizeButtonHint;
    if (style & WS_MAXIMIZEBOX)
        flags |= Qt::WindowMaximizeButtonHint;
    QWidget* ownerWidget = owner && owner->Impl() ? owner->Impl()->widget->window() : nullptr;
    auto* widget = new DialogWidget(this, ownerWidget, flags);
    WindowImpl::Attach(this, std::make_unique<WindowImpl>(this, WindowKind::Dialog, widget, 0),
                       owner);
    WindowImpl& impl = *m_pImpl;
    widget->setWindowTitle(ToQ(dialogTemplate.caption));
    ApplyLanguageToQt();
    const QFont font = MapTemplateFont(dialogTemplate.fontName, dialogTemplate.pointSize);
    widget->setFont(font);
    impl.baseUnits = DialogBaseUnits(font);
    if (style & WS_SYSMENU)
        CreateStandardSystemMenu(impl, style);

    RECT size{0, 0, dialogTemplate.cx, dialogTemplate.cy};
    MapDialogRect(&size);
    // A dialog with a sizing border grows from its template's size, which its controls need.
    if (style & WS_THICKFRAME) {
        widget->resize(size.right, size.bottom);
        widget->setMinimumSize(size.right, size.bottom);
    } else
        widget->setFixedSize(size.right, size.bottom);

    const int closedComboHeight = QFontMetrics(font).height() + 8;
    for (const ControlTemplate& control : dialogTemplate.controls) {
        RECT rect{control.x, control.y, control.x + control.cx, control.y + control.cy};
        MapDialogRect(&rect);
        QRect geometry(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
        const bool tabStop = control.style & WS_TABSTOP;
        std::unique_ptr<CWnd> window;
        QWidget* child = nullptr;
        WindowKind kind = WindowKind::Static;
        switch (control.kind) {
            case ControlKind::Button: {
                auto* button = new QPushButton(ToQ(control.text), widget);
                button->setAutoDefault(false);
                if ((control.style & 0x0F) == BS_DEFPUSHBUTTON) {
                    button->setDefault(true);
                    impl.defaultButtonId = control.id;
                }
                button->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
                child = button;
                kind = WindowKind::Button;
                window = std::make_unique<CButton>();
                break;
            }
            case ControlKind::Edit: {
                auto* edit = new QLineEdit(ToQ(control.text), widget);
                edit->setFrame(control.style & WS_BORDER);
                edit->setReadOnly(control.style & ES_READONLY);
                edit->setMaxLength(std::numeric_limits<int>::max());
                edit->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
                child = edit;
                kind = WindowKind::Edit;
                window = std::make_unique<CEdit>();
                break;
            }
            case ControlKind::ComboBox: {
                auto* combo = new ComboWidget(widget);
                combo->setEditable(false);
                combo->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
                // The template's height includes the opened list.
                const int itemHeight = QFontMetrics(font).height() + 2;
                combo->setMaxVisibleItems(
                    std::max(1, (geometry.height() - closedComboHeight) / itemHeight));
                geometry.setHeight(closedComboHeight);
                child = combo;
                kind = WindowKind::ComboBox;
                window = std::make_unique<CComboBox>();
                break;
            }
            case ControlKind::ListView: {
                window = std::make_unique<CListCtrl>();
                child = CreateListView(control, widget, window.get());
                child->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
                kind = WindowKind::ListView;
                break;
            }
            case ControlKind::Chart: {
                window = std::make_unique<CChartCtrl>();
                child = CreateChart(widget);
                child->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
                kind = WindowKind::Chart;
                break;
            }
            case ControlKind::Static: {
                auto* label = new QLabel(widget);
                label->setFocusPolicy(Qt::NoFocus);
                if ((control.style & SS_TYPEMASK) == SS_ICON) {
                    // An icon static takes the icon's size, as on Windows.
                    const int iconSize = GetSystemMetrics(SM_CXICON);
                    label->setPixmap(IconPixmap(LoadIconResource(control.image), iconSize));
                    geometry.setSize(QSize(iconSize, GetSystemMetrics(SM_CYICON)));
                    kind = WindowKind::Icon;
                } else {
                    label->setTextFormat(Qt::PlainText);
                    label->setText(ToQ(control.text));
                    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                    label->setWordWrap(true);
                }
                child = label;
                window = std::make_unique<CStatic>();
                break;
            }
        }
        child->setGeometry(geometry);
        child->setEnabled(!(control.style & WS_DISABLED));
        if (!(control.style & WS_VISIBLE))
            child->hide();
        CWnd* raw = window.get();
        WindowImpl::Attach(raw, std::make_unique<WindowImpl>(raw, kind, child, control.id), this);
        const int id = control.id;
        if (auto* button = qobject_cast<QPushButton*>(child)) {
            QObject::connect(button, &QPushButton::clicked, widget, [this, raw, id] {
                DispatchFromLoop(this, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                                 reinterpret_cast<LPARAM>(raw->m_hWnd));
            });
        } else if (auto* combo = dynamic_cast<ComboWidget*>(child)) {
            QObject::connect(combo, &QComboBox::activated, widget, [this, raw, id] {
                DispatchFromLoop(this, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), CBN_SELCHANGE),
                                 reinterpret_cast<LPARAM>(raw->m_hWnd));
            });
            combo->aboutToDropDown = [this, raw, id] {
                DispatchFromLoop(this, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), CBN_DROPDOWN),
                                 reinterpret_cast<LPARAM>(raw->m_hWnd));
            };
        }
        m_controls.push_back(std::move(window));
    }
}

namespace {

// Modeless dialogs whose window exists, so that an owner's end takes them along.
std::vector<CDialog*>& ModelessDialogs() {
    static std::vector<CDialog*> dialogs;
    return dialogs;
}

}  // namespace

BOOL CDialog::DestroyWindow() {
    if (!m_pImpl)
        return FALSE;
    // Owned windows go first, as on Windows.
    for (CDialog* owned : std::vector<CDialog*>(ModelessDialogs())) {
        // The loop runs over a copy because this call removes the owned dialog from the list.
        if (owned->GetParent() == this)
            owned->DestroyWindow();
    }
    std::erase(ModelessDialogs(), this);
    for (auto& control : m_controls)
        WindowImpl::Detach(control.get());
    m_controls.clear();
    // Copied out first, as Detach frees the impl that holds it.
    QPointer<QWidget> widget = m_pImpl->widget;
    WindowImpl::Detach(this);
    if (auto* dialog = static_cast<DialogWidget*>(widget.data())) {
        // This may run inside one of the widget's own handlers (a key, the close box):
        // it is hidden now and deleted once that handler has returned.
        dialog->Orphan();
        dialog->hide();
        dialog->deleteLater();
    }
    return TRUE;
}

void CDialog::InitAndPlace(const DialogTemplate& dialogTemplate, CWnd* owner) {
    auto* widget = static_cast<DialogWidget*>(m_pImpl->widget.data());
    // A handler that returns 0 has settled the focus itself, so it is left alone. The handler may
    // also destroy the window, hence the checks of m_pImpl after it.
    if (DispatchFromLoop(this, WM_INITDIALOG, 0, 0) && m_pImpl) {
        // The first tab stop that can take the focus gets it.
        for (size_t i = 0; i < m_controls.size(); ++i) {
            QWidget* child = m_controls[i]->Impl()->widget;
            if ((dialogTemplate.controls[i].style & WS_TABSTOP) && !child->isHidden() &&
                child->isEnabled()) {
                child->setFocus(Qt::TabFocusReason);
                break;
            }
        }
    }
    if (!m_pImpl)
        return;

    // A template at 0, 0 is centred over its owner, or on the screen's work area.
    QRect area;
    if (owner && owner->Impl() && !(dialogTemplate.style & DS_CENTER))
        area = owner->Impl()->widget->window()->frameGeometry();
    else if (QScreen* screen = QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    if (dialogTemplate.x == 0 && dialogTemplate.y == 0) {
        widget->move(area.center() - QPoint(widget->width() / 2, widget->height() / 2));
    } else {
        RECT offset{dialogTemplate.x, dialogTemplate.y, 0, 0};
        MapDialogRect(&offset);
        widget->move(area.topLeft() + QPoint(offset.left, offset.top));
        // A place beside the owner that runs off the screen is pulled back onto it.
        KeepOnScreen(widget);
    }
}

// Creates the window, runs it to its end and destroys it, returning the value given to EndDialog.
// The result is -1 without a template, if this dialog already has a window, or if the
// WM_INITDIALOG handler destroys the window without calling EndDialog.
INT_PTR CDialog::DoModal() {
    const DialogTemplate* dialogTemplate = korvane::dialog::FindDialogTemplate(m_nIDTemplate);
    if (!dialogTemplate || m_pImpl)
        return -1;
    // Owner: the parent, else the main window, else the window now active (an owner-less
    // dialog opened from another one still belongs to it).
    CWnd* owner = m_pParentWnd ? m_pParentWnd : AfxGetMainWnd();
    if (owner == this || (owner && !owner->Impl()))
        owner = nullptr;
    // The active window is looked for only when no parent was given; a given parent that has no
    // window leaves the dialog without an owner.
    if (!owner && !m_pParentWnd) {
        QWidget* active = QApplication::activeModalWidget();
        if (!active)
            active = QApplication::activeWindow();
        owner = active ? WindowFromWidget(active) : nullptr;
        if (owner == this)
            owner = nullptr;
    }

    m_ended = false;
    m_nModalResult = -1;
    CreateFromTemplate(*dialogTemplate, owner);
    QPointer<QWidget> widget = m_pImpl->widget;
    InitAndPlace(*dialogTemplate, owner);

    // OnInitDialog may have called EndDialog or destroyed the window; the modal loop is then not
    // entered at all.
    if (!m_ended && m_pImpl) {
        widget->setWindowModality(Qt::ApplicationModal);
        // Counts this run on the owner for as long as the block lasts, also if exec() is left by
        // an exception. It is a count because runs can overlap on one owner. The widget pointer
        // tells whether the owner's window still exists when the run ends.
        struct OwnerBlock {
            CWnd* owner;
            QPointer<QWidget> widget;
            explicit OwnerBlock(CWnd* o) : owner(o), widget(o ? o->Impl()->widget : nullptr) {
                if (owner)
                    ++owner->Impl()->modalBlocks;
            }
            ~OwnerBlock() {
                if (owner && widget)
                    --owner->Impl()->modalBlocks;
            }
        } block(owner);
        if (const auto& hook = InstalledHooks().dialogShown) {
            // A timer of 0 fires once exec() has its loop running, so the hook is not called
            // before the dialog is up.
            QTimer::singleShot(0, widget, [this, hook] { hook(*this); });
        }
        const int result = static_cast<QDialog*>(widget.data())->exec();
        if (!m_ended)
            m_nModalResult = result;
    }
    const int result = m_nModalResult;
    DestroyWindow();
    // The modal run is over: the window goes now rather than at the next turn of a loop.
    delete widget.data();
    return result;
}

void PlaceWindowBeside(CWnd& window, const CWnd& anchor) {
    if (!window.Impl() || !anchor.Impl())
        return;
    QWidget* widget = window.Impl()->widget->window();
    const QWidget* other = anchor.Impl()->widget->window();
    const QScreen* screen = other->screen() ? other->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // A window shown a moment ago may not have its frame yet: the window manager adds it
    // later. It gets the frame of the anchor, shown long since, which the same window
    // manager drew; placed without it, its caption could end up above the screen.
    QMargins frame(widget->geometry().left() - widget->frameGeometry().left(),
                   widget->geometry().top() - widget->frameGeometry().top(),
                   widget->frameGeometry().right() - widget->geometry().right(),
                   widget->frameGeometry().bottom() - widget->geometry().bottom());
    if (frame.isNull())
        frame = QMargins(other->geometry().left() - other->frameGeometry().left(),
                         other->geometry().top() - other->frameGeometry().top(),
                         other->frameGeometry().right() - other->geometry().right(),
                         other->frameGeometry().bottom() - other->geometry().bottom());
    const QSize size = widget->size().grownBy(frame);
    const auto toRect = [](const QRect& r) {
        return RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    };
    const RECT place =
        korvane::dialog::PlaceBeside(toRect(other->frameGeometry()), size.width(), size.height(),
                                     toRect(screen->availableGeometry()));
    QSize inside = QSize(place.right - place.left, place.bottom - place.top).shrunkBy(frame);
    // Larger than the screen: made as small as it, where the window may be.
    if (inside.width() < widget->minimumWidth() || inside.height() < widget->minimumHeight())
        inside = widget->size();
    // Placed by its inside, which does not depend on whether the window manager has told
    // the frame yet: the frame then goes around it, within the place.
    widget->setGeometry(QRect(QPoint(place.left + frame.left(), place.top + frame.top()), inside));
}

// Makes a modeless dialog, whose window lasts until DestroyWindow. Unlike DoModal it does not look
// for an owner when none is given, and WS_VISIBLE decides whether it is shown here. Returns FALSE
// if there is no template, a window already exists, or the WM_INITDIALOG handler destroyed the new
// one.
BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    const DialogTemplate* dialogTemplate = korvane::dialog::FindDialogTemplate(templateId);
    if (!dialogTemplate || m_pImpl)
        return FALSE;
    m_nIDTemplate = templateId;
    m_pParentWnd = parent;
    CWnd* owner = parent && parent->Impl() ? parent : nullptr;
    m_ended = false;
    CreateFromTemplate(*dialogTemplate, owner);
    // Listed before WM_INITDIALOG runs, so that a handler that destroys the window also takes it
    // off the list.
    ModelessDialogs().push_back(this);
    QPointer<QWidget> widget = m_pImpl->widget;
    InitAndPlace(*dialogTemplate, owner);
    if (m_pImpl && (dialogTemplate->style & WS_VISIBLE)) {
        widget->show();
        // Shown, the window has its frame, which must fit too.
        if (dialogTemplate->x != 0 || dialogTemplate->y != 0)
            KeepOnScreen(widget);
    }
    return m_pImpl ? TRUE : FALSE;
}

// Records the result apart from the widget, so that DoModal also honours a call from
// WM_INITDIALOG, before exec(). The window is only closed here: a modeless dialog keeps its impl
// until DestroyWindow.
void CDialog::EndDialog(int result) {
    m_nModalResult = result;
    m_ended = true;
    if (m_pImpl && m_pImpl->widget) {
        auto* widget = static_cast<DialogWidget*>(m_pImpl->widget.data());
        widget->AllowClose();
        widget->done(result);
    }
}

// ---------------------------------------------------------------------------------------
// Keyboard

struct HACCEL__ {
    const korvane::dialog::AcceleratorTable* table;
};

namespace {

Qt::KeyboardModifiers g_keyModifiers = Qt::NoModifier;

}  // namespace

void korvane::dialog::detail::SetKeyModifiers(Qt::KeyboardModifiers modifiers) {
    g_keyModifiers = modifiers;
}

// Knows only Shift, Ctrl and Alt, as the key event being translated reported them; any other key
// reads as up. A held key sets the top bit, as on Windows, so the short is negative.
short GetKeyState(int virtualKey) {
    Qt::KeyboardModifier modifier = Qt::NoModifier;
    switch (virtualKey) {
        case VK_SHIFT:
            modifier = Qt::ShiftModifier;
            break;
        case VK_CONTROL:
            modifier = Qt::ControlModifier;
            break;
        case VK_MENU:
            modifier = Qt::AltModifier;
            break;
        default:
            return 0;
    }
    return g_keyModifiers.testFlag(modifier) ? static_cast<short>(0x8000) : 0;
}

HACCEL LoadAcceleratorsResource(UINT id) {
    // One handle for each id, kept to the end of the program, so callers need not free it and a
    // second load gives the same one. A failed search is not stored, so a later call looks again.
    static std::map<UINT, std::unique_ptr<HACCEL__>> loaded;
    if (auto it = loaded.find(id); it != loaded.end())
        return it->second.get();
    const korvane::dialog::AcceleratorTable* table = korvane::dialog::FindAccelerators(id);
    if (!table)
        return nullptr;
    auto handle = std::make_unique<HACCEL__>(HACCEL__{table});
    HACCEL result = handle.get();
    loaded.emplace(id, std::move(handle));
    return result;
}

// Returns 1 when the key matched an entry, even if the system menu's item is grayed and nothing
// was sent, so that the caller can treat the key as used. It has to run within
// PreTranslateMessage, where GetKeyState knows the modifiers.
int TranslateAccelerator(HWND window, HACCEL table, MSG* msg) {
    if (!window || !table || !msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN))
        return 0;
    const auto down = [](int key) { return (GetKeyState(key) & 0x8000) != 0; };
    for (const ACCEL& entry : table->table->entries) {
        // Only virtual-key entries are kept: character entries depend on a keyboard layout.
        if (!(entry.fVirt & FVIRTKEY) || entry.key != msg->wParam)
            continue;
        // All three modifiers must match exactly: Ctrl+Shift+S does not trigger an entry for
        // Ctrl+S.
        if (down(VK_CONTROL) != bool(entry.fVirt & FCONTROL) ||
            down(VK_SHIFT) != bool(entry.fVirt & FSHIFT) ||
            down(VK_MENU) != bool(entry.fVirt & FALT))
            continue;
        CWnd* target = CWnd::FromHandle(window);
        if (!target)
            return 0;
        // A key for an item of the window's system menu chooses that item.
        const CMenu* systemMenu = target->GetSystemMenu(FALSE);
        const UINT state =
            systemMenu ? systemMenu->GetMenuState(entry.cmd, MF_BYCOMMAND) : static_cast<UINT>(-1);
        // Sent from the key's event: a handler's failure is reported, not thrown into Qt.
        if (state == static_cast<UINT>(-1))
            DispatchFromLoop(target, WM_COMMAND, MAKEWPARAM(entry.cmd, 0), 0);
        else if (!(state & MF_GRAYED))
            DispatchFromLoop(target, WM_SYSCOMMAND, entry.cmd, 0);
        return 1;
    }
    return 0;
}
