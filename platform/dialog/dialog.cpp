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

#include "platform/dialog/qt_internal.h"

namespace korvane::dialog::detail {
namespace {

int MulDiv(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

class DialogWidget : public QDialog {
public:
    DialogWidget(CDialog* owner, QWidget* parent, Qt::WindowFlags flags)
        : QDialog(parent, flags), m_owner(owner) {
        // Alt+Space must reach the dialog before a focused button takes the space.
        qApp->installEventFilter(this);
    }

    void AllowClose() { m_closing = true; }

protected:
    void keyPressEvent(QKeyEvent* event) override {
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

    void closeEvent(QCloseEvent* event) override {
        if (m_closing) {
            event->accept();
            return;
        }
        // The close box is a system command; the dialog decides what it does.
        event->ignore();
        CDialog* owner = m_owner;
        QMetaObject::invokeMethod(
            this, [owner] { DispatchFromLoop(owner, WM_SYSCOMMAND, SC_CLOSE, 0); },
            Qt::QueuedConnection);
    }

    void accept() override { Command(IDOK); }
    void reject() override { Command(IDCANCEL); }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        WindowImpl* impl = m_owner->Impl();
        impl->painter = &painter;
        DispatchFromLoop(m_owner, WM_PAINT, 0, 0);
        impl->painter = nullptr;
    }

    void contextMenuEvent(QContextMenuEvent* event) override {
        // Right click on the background (or a label, which is background too).
        QWidget* child = childAt(event->pos());
        if (child && !qobject_cast<QLabel*>(child))
            return;
        ShowSystemMenu(m_owner, event->globalPos());
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        if (key->key() != Qt::Key_Space || !(key->modifiers() & Qt::AltModifier) || !widget ||
            widget->window() != this)
            return false;
        ShowSystemMenu(m_owner, mapToGlobal(QPoint(0, 0)));
        return true;
    }

private:
    void Command(int id) {
        CWnd* control = m_owner->GetDlgItem(id);
        DispatchFromLoop(m_owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                         reinterpret_cast<LPARAM>(control ? control->m_hWnd : nullptr));
    }

    // Enter presses the focused push button, otherwise the default button.
    void PressDefault() {
        CWnd* focus = CWnd::GetFocus();
        int id = m_owner->Impl()->defaultButtonId;
        if (focus && focus->GetParent() == m_owner && focus->Impl()->kind == WindowKind::Button)
            id = focus->GetDlgCtrlID();
        CWnd* button = m_owner->GetDlgItem(id);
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

bool IsSongAlias(const QString& face) {
    static const QStringList aliases{ToQ("宋体"), ToQ("新宋体"),  "SimSun",
                                     "NSimSun",   "MS Shell Dlg", "MS Shell Dlg 2"};
    return aliases.contains(face, Qt::CaseInsensitive);
}

}  // namespace

QFont MapTemplateFont(const char* faceName, int pointSize) {
    const QString face = ToQ(faceName);
    const QStringList installed = QFontDatabase::families();
    QString family;
    if (!face.isEmpty() && !IsSongAlias(face) && installed.contains(face))
        family = face;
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

QSize DialogBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // Average width of the 52 letters, rounded, and the character height.
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return QSize((width / 26 + 1) / 2, metrics.height());
}

void WindowImpl::Attach(CWnd* window, std::unique_ptr<WindowImpl> impl, CWnd* parent) {
    window->m_pImpl = std::move(impl);
    window->m_pParent = parent;
}

void WindowImpl::Detach(CWnd* window) {
    window->m_pImpl.reset();
}

}  // namespace korvane::dialog::detail

using korvane::dialog::ControlKind;
using korvane::dialog::ControlTemplate;
using korvane::dialog::DialogTemplate;
using namespace korvane::dialog::detail;

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_MESSAGE(WM_INITDIALOG, &CDialog::HandleInitDialog)
ON_COMMAND(IDOK, &CDialog::OnOK)
ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog() {
    DestroyWindow();
}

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
    const QFont font = MapTemplateFont(dialogTemplate.fontName, dialogTemplate.pointSize);
    widget->setFont(font);
    impl.baseUnits = DialogBaseUnits(font);
    if (style & WS_SYSMENU)
        CreateStandardSystemMenu(impl, style);

    RECT size{0, 0, dialogTemplate.cx, dialogTemplate.cy};
    MapDialogRect(&size);
    if (style & WS_THICKFRAME)
        widget->resize(size.right, size.bottom);
    else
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

void CDialog::DestroyWindow() {
    if (!m_pImpl)
        return;
    for (auto& control : m_controls)
        WindowImpl::Detach(control.get());
    m_controls.clear();
    QPointer<QWidget> widget = m_pImpl->widget;
    WindowImpl::Detach(this);
    delete widget.data();
}

INT_PTR CDialog::DoModal() {
    const DialogTemplate* dialogTemplate = korvane::dialog::FindDialogTemplate(m_nIDTemplate);
    if (!dialogTemplate || m_pImpl)
        return -1;
    // Owner: the parent, else the main window, else the window now active (an owner-less
    // dialog opened from another one still belongs to it).
    CWnd* owner = m_pParentWnd ? m_pParentWnd : AfxGetMainWnd();
    if (owner == this || (owner && !owner->Impl()))
        owner = nullptr;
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
    auto* widget = static_cast<DialogWidget*>(m_pImpl->widget.data());

    if (DispatchFromLoop(this, WM_INITDIALOG, 0, 0) && m_pImpl) {
        // The first tab stop that can take the focus gets it.
        for (size_t i = 0; i < m_controls.size(); ++i) {
            QWidget* child = m_controls[i]->Impl()->widget;
            if ((dialogTemplate->controls[i].style & WS_TABSTOP) && !child->isHidden() &&
                child->isEnabled()) {
                child->setFocus(Qt::TabFocusReason);
                break;
            }
        }
    }

    // A template at 0, 0 is centred over its owner, or on the screen's work area.
    QRect area;
    if (owner && !(dialogTemplate->style & DS_CENTER))
        area = owner->Impl()->widget->window()->frameGeometry();
    else if (QScreen* screen = QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    if (dialogTemplate->x == 0 && dialogTemplate->y == 0) {
        widget->move(area.center() - QPoint(widget->width() / 2, widget->height() / 2));
    } else {
        RECT offset{dialogTemplate->x, dialogTemplate->y, 0, 0};
        MapDialogRect(&offset);
        widget->move(area.topLeft() + QPoint(offset.left, offset.top));
    }

    if (!m_ended) {
        widget->setWindowModality(Qt::ApplicationModal);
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
            QTimer::singleShot(0, widget, [this, hook] { hook(*this); });
        }
        const int result = widget->exec();
        if (!m_ended)
            m_nModalResult = result;
    }
    const int result = m_nModalResult;
    DestroyWindow();
    return result;
}

void CDialog::EndDialog(int result) {
    m_nModalResult = result;
    m_ended = true;
    if (m_pImpl && m_pImpl->widget) {
        auto* widget = static_cast<DialogWidget*>(m_pImpl->widget.data());
        widget->AllowClose();
        widget->done(result);
    }
}

LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM) {
    return OnInitDialog();
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        // Closing a dialog is cancelling it.
        CWnd* cancel = GetDlgItem(IDCANCEL);
        SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                    reinterpret_cast<LPARAM>(cancel ? cancel->m_hWnd : nullptr));
        return 0;
    }
    return CWnd::DefWindowProc(message, wParam, lParam);
}
