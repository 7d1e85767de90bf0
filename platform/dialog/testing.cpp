/*
 * Plays the user of a window and reads back what it shows, all through Qt. The calls that take a
 * window first turn it into its widget; then some send it synthetic events and others ask its
 * style and fonts for measurements. Message box calls go to the framework's innermost open box,
 * and popup menu calls to whichever menu Qt has open now, so both depend on what is on screen at
 * that moment. An Application has to exist first, because Qt allows no widgets without a
 * QApplication.
 */
#include "platform/dialog/testing.h"

#include <qdrawutil.h>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStyleOptionTitleBar>
#include <QThread>

#include <algorithm>
#include <cstdlib>

#include "platform/dialog/qt_internal.h"

namespace korvane::dialog::testing {

using detail::FromQ;
using detail::ToQ;

namespace {

// Null both for a window without a Qt side and for one whose widget Qt has already destroyed,
// since the QPointer clears itself then.
QWidget* WidgetOf(CWnd& window) {
    return window.Impl() ? window.Impl()->widget.data() : nullptr;
}

// The active popup may also be something other than a menu, such as a drop-down list; the cast
// then gives null, which callers treat as no menu open.
QMenu* OpenMenu() {
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

}  // namespace

struct Application::State {
    std::unique_ptr<QApplication> application;
};

// Qt picks its platform plug-in while QApplication is being constructed, so the variable has to be
// set before that, and the framework's set-up has to follow it. A value already in the environment
// is kept; an empty one counts as unset. QApplication holds on to argc and argv, so both must
// outlive this object.
Application::Application(int& argc, char** argv) : m_state(std::make_unique<State>()) {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || !*platform)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    m_state->application = std::make_unique<QApplication>(argc, argv);
    detail::SetUpApplication();
}

// Defaulted here rather than in the header because unique_ptr needs the complete State to delete
// it.
Application::~Application() = default;

bool CloseMessageBox() {
    return detail::CloseInnermostMessageBox();
}

bool AnswerMessageBox(int id) {
    return detail::AnswerInnermostMessageBox(id);
}

bool MessageBoxShowsWholeCaption() {
    QWidget* box = detail::InnermostMessageBox();
    if (!box)
        return false;
    // Measured apart from the box's own sizing: in its font and in a Latin sans face, as
    // window managers draw captions, bold.
    int needed = 0;
    // The wider of the two measurements counts, both taken in bold at the box's own point size.
    for (QFont font : {box->font(), QFont(QStringLiteral("DejaVu Sans"))}) {
        font.setBold(true);
        font.setPointSizeF(box->font().pointSizeF());
        needed = std::max(needed, QFontMetrics(font).horizontalAdvance(box->windowTitle()));
    }
    // Room beside the caption for an icon and five buttons as wide as the bar is high.
    const int bar = box->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, box);
    // Both limits must hold. With a bar 24 pixels high and a box 400 wide, the second leaves 400 -
    // 6 * 24 = 256 pixels, so a caption needing 260 fails even where the style's label would hold
    // it.
    return detail::TitleBarLabelWidth(*box, box->width()) >= needed &&
           box->width() - 6 * bar >= needed;
}

// Tries the kinds of widget in turn, a top-level window first. A missing widget or one of another
// kind gives all zeros, which Fits() accepts, so a caller that needs a real measurement should
// check that width is above zero.
TextRoom RoomForText(CWnd& window) {
    QWidget* widget = WidgetOf(window);
    if (!widget)
        return {};
    const QFontMetrics metrics(widget->font());
    QStyle* style = widget->style();
    const auto room = [](QSize needed, QRect area) {
        return TextRoom{needed.width(), needed.height(), area.width(), area.height()};
    };
    if (widget->isWindow()) {
        const int height = style->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, widget);
        // The needed height is 0 because a caption is judged by its width alone.
        return {detail::CaptionTextWidth(*widget, 1.0), 0,
                detail::TitleBarLabelWidth(*widget, widget->width()), height};
    }
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        // A style may draw an extra frame around the default button, which shrinks the area left
        // for its label.
        if (button->isDefault())
            option.features |= QStyleOptionButton::DefaultButton;
        const QRect area = style->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        // With TextShowMnemonic the & that marks the shortcut letter adds no width, just as it is
        // not drawn.
        return room(metrics.size(Qt::TextShowMnemonic, button->text()), area);
    }
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        const QRect area = label->contentsRect();
        // The height of 10000 lets the wrapped text grow past the label, so that too many lines
        // show up as a needed height. Text that wraps to 32 pixels in a label 20 high is reported
        // as 32 against 20.
        const QRect needed =
            metrics.boundingRect(QRect(0, 0, area.width(), 10000), Qt::TextWordWrap, label->text());
        return room(needed.size(), area);
    }
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        QStyleOptionFrame option;
        option.initFrom(edit);
        // The style's rectangle takes the frame into account but not the edit's own text margins,
        // so those are taken off afterwards.
        option.lineWidth = edit->hasFrame() ? style->pixelMetric(QStyle::PM_DefaultFrameWidth) : 0;
        const QRect area = style->subElementRect(QStyle::SE_LineEditContents, &option, edit)
                               .marginsRemoved(edit->textMargins());
        return room(metrics.size(Qt::TextSingleLine, edit->text()), area);
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = false;
        const QRect area = style->subControlRect(QStyle::CC_ComboBox, &option,
                                                 QStyle::SC_ComboBoxEditField, combo);
        // A default QSize is -1 by -1, so a list without items needs less than nothing and fits.
        // Otherwise width and height grow separately to the largest seen: items 40 and 72 wide
        // give 72.
        QSize widest;
        for (int i = 0; i < combo->count(); ++i)
            widest = widest.expandedTo(metrics.size(Qt::TextSingleLine, combo->itemText(i)));
        return room(widest, area);
    }
    return {};
}

std::vector<std::string> DropDown(CWnd& combo) {
    auto* widget = qobject_cast<QComboBox*>(WidgetOf(combo));
    if (!widget)
        return {};
    // The list opens before the items are read, so that a dialog refilling it on CBN_DROPDOWN has
    // done so by then. showPopup is virtual, which brings in ComboWidget's notification.
    widget->showPopup();
    std::vector<std::string> items;
    for (int i = 0; i < widget->count(); ++i)
        items.push_back(FromQ(widget->itemText(i)));
    widget->hidePopup();
    return items;
}

// An index outside the list yields an invalid QVariant and so an empty string, the same as an item
// without a tool tip.
std::string ItemToolTip(CWnd& combo, int index) {
    auto* widget = qobject_cast<QComboBox*>(WidgetOf(combo));
    return widget ? FromQ(widget->itemData(index, Qt::ToolTipRole).toString()) : std::string();
}

std::string BoxToolTip(CWnd& combo) {
    // ComboWidget does not declare Q_OBJECT, which qobject_cast relies on to tell it from a plain
    // QComboBox, hence the dynamic_cast.
    auto* widget = dynamic_cast<detail::ComboWidget*>(WidgetOf(combo));
    return widget ? FromQ(widget->SelectionToolTip()) : std::string();
}

DropDownWidths MeasureDropDown(CWnd& combo) {
    auto* widget = qobject_cast<QComboBox*>(WidgetOf(combo));
    if (!widget)
        return {};
    // Everything is measured while the list is open, after any refill made as it opens. The text
    // is measured in the view's font, which may differ from the box's.
    widget->showPopup();
    DropDownWidths widths{};
    // The list's frame window is the view's top-level parent.
    widths.list = widget->view()->window()->width();
    const QFontMetrics metrics(widget->view()->font());
    for (int i = 0; i < widget->count(); ++i)
        widths.widestText =
            std::max(widths.widestText, metrics.horizontalAdvance(widget->itemText(i)));
    const QScreen* screen = widget->screen();
    widths.screen = screen ? screen->availableGeometry().width() : 0;
    widget->hidePopup();
    return widths;
}

std::string FrameTitle(CWnd& window) {
    QWidget* widget = WidgetOf(window);
    if (!widget)
        return {};
    const QString title = widget->windowTitle();
    const QString name = QGuiApplication::applicationDisplayName();
    // A title that already ends with the name is left alone. With the display name "Demo",
    // "Settings" becomes "Settings — Demo" while "About Demo" stays as it is.
    return FromQ(
        name.isEmpty() || title.endsWith(name) ? title : title + QStringLiteral(" \u2014 ") + name);
}

// Handles what is pending now and returns without waiting for more.
void ProcessEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool RunEventsUntil(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0, and it gets a last look after the final round of events. A slow event handler
    // can make the call outlast timeoutMs.
    while (!condition()) {
        if (timer.elapsed() >= timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // The short sleep leaves time to other threads, whose posted work the condition may be
        // waiting for.
        QThread::msleep(1);
    }
    return true;
}

void PressKey(CWnd& window, Key key, bool alt) {
    QWidget* target = WidgetOf(window);
    if (!target)
        return;
    // Keys belong to the child with the focus. focusWidget() remembers that child even while the
    // window is not the active one, so this works without a real display.
    if (target->isWindow() && target->focusWidget())
        target = target->focusWidget();
    int code = Qt::Key_unknown;
    QString text;
    switch (key) {
        case Key::Enter:
            code = Qt::Key_Return;
            text = "\r";
            break;
        case Key::Escape:
            code = Qt::Key_Escape;
            text = QString(QChar(27));
            break;
        case Key::Space:
            code = Qt::Key_Space;
            text = " ";
            break;
        case Key::Tab:
            code = Qt::Key_Tab;
            text = "\t";
            break;
        case Key::F1:
            // F1 types no character, so its text stays empty.
            code = Qt::Key_F1;
            break;
    }
    const Qt::KeyboardModifiers modifiers = alt ? Qt::AltModifier : Qt::NoModifier;
    QKeyEvent press(QEvent::KeyPress, code, modifiers, text);
    // sendEvent delivers directly and returns after the handlers have run, so the effects of the
    // press are complete before the release is sent.
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, code, modifiers, text);
    QApplication::sendEvent(target, &release);
}

void PressCtrlKey(CWnd& window, char key) {
    QWidget* target = WidgetOf(window);
    if (!target)
        return;
    if (target->isWindow() && target->focusWidget())
        target = target->focusWidget();
    // Qt's codes for letters and digits are their upper-case character codes, and the text is the
    // control character a keyboard would produce: 'c' (0x63) gives code 'C' and text 0x63 & 0x1F =
    // 3.
    const int code = QChar(key).toUpper().unicode();
    const QString text(QChar(key & 0x1F));
    QKeyEvent press(QEvent::KeyPress, code, Qt::ControlModifier, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, code, Qt::ControlModifier, text);
    QApplication::sendEvent(target, &release);
}

// click() ignores a disabled button and runs the click handlers before it returns, so a handler
// that opens a modal window holds this call until that window closes.
void Click(CWnd& button) {
    if (auto* widget = qobject_cast<QAbstractButton*>(WidgetOf(button)))
        widget->click();
}

void RightClick(CWnd& window, int x, int y) {
    QWidget* widget = WidgetOf(window);
    if (!widget)
        return;
    const QPoint pos(x, y);
    // The event goes to the innermost child under the point, or to the window itself where there
    // is none. Its position has to be in that target's coordinates, while x and y are in the
    // window's.
    QWidget* target = widget->childAt(pos);
    if (!target)
        target = widget;
    QContextMenuEvent event(QContextMenuEvent::Mouse, target->mapFrom(widget, pos),
                            widget->mapToGlobal(pos));
    QApplication::sendEvent(target, &event);
}

// close() sends a close event first, which the window may refuse, so it can still be open
// afterwards.
void CloseBox(CWnd& window) {
    if (QWidget* widget = WidgetOf(window))
        widget->close();
}

std::vector<std::string> PopupMenuItems() {
    std::vector<std::string> items;
    if (QMenu* menu = OpenMenu()) {
        for (QAction* action : menu->actions())
            items.push_back(action->isSeparator() ? "" : FromQ(action->text()));
    }
    return items;
}

bool ChoosePopupMenuItem(std::string_view text) {
    QMenu* menu = OpenMenu();
    if (!menu)
        return false;
    // Takes the first enabled item whose text matches. When none does, the result is false and the
    // menu stays open.
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator() && action->isEnabled() && FromQ(action->text()) == text) {
            action->trigger();
            menu->close();
            return true;
        }
    }
    return false;
}

void ClosePopupMenu() {
    if (QMenu* menu = OpenMenu())
        menu->close();
}

std::vector<int> TabOrder(CDialog& dialog) {
    std::vector<int> order;
    QWidget* root = WidgetOf(dialog);
    if (!root)
        return order;
    // The focus chain is a ring through the window's widgets, so the walk ends on coming back to
    // root. isVisibleTo asks whether a widget would show if root did, which lets a dialog not yet
    // shown be examined.
    for (QWidget* w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain()) {
        if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(root) || !w->isEnabled())
            continue;
        CWnd* control = detail::WindowFromWidget(w);
        // Widgets that stand for no control, or for the dialog itself, are passed over.
        if (control && control != &dialog)
            order.push_back(control->GetDlgCtrlID());
    }
    return order;
}

std::vector<CWnd*> Controls(CDialog& dialog) {
    std::vector<CWnd*> controls;
    QWidget* root = WidgetOf(dialog);
    if (!root)
        return controls;
    // Qt's child list supplies the order. Looking at direct children leaves out the inner widgets
    // that compound controls are built from.
    for (QWidget* child : root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        CWnd* control = detail::WindowFromWidget(child);
        if (control && control != &dialog && control->GetParent() == &dialog)
            controls.push_back(control);
    }
    return controls;
}

RECT ControlRect(CWnd& control) {
    const QRect g = WidgetOf(control)->geometry();
    // A RECT's right and bottom lie one past the last pixel, while QRect::right() is the last
    // pixel itself. A control at 10 with width 50 must give 60, not 59, so the edges are computed
    // from the width and height.
    return RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
}

// Lends the window a painter on an off-screen image and a forced state, then has it handle
// WM_PAINT. Both client sizes must be above zero, since an empty QImage cannot be painted on.
std::vector<DrawIconCall> PaintAs(CWnd& window, bool iconic, int clientWidth, int clientHeight) {
    std::vector<DrawIconCall> calls;
    detail::WindowImpl* impl = window.Impl();
    if (!impl)
        return calls;
    QImage image(clientWidth, clientHeight, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    impl->forcedIconic = iconic;
    impl->forcedClientSize = QSize(clientWidth, clientHeight);
    impl->painter = &painter;
    impl->drawLog = &calls;
    window.SendMessage(WM_PAINT);
    // The overrides must not outlive this call: painter and drawLog point at locals, and a forced
    // state left behind would distort later painting.
    impl->forcedIconic = false;
    impl->forcedClientSize.reset();
    impl->painter = nullptr;
    impl->drawLog = nullptr;
    return calls;
}

bool FontCovers(CWnd& window, std::string_view text) {
    const QFontMetrics metrics(WidgetOf(window)->font());
    // Works on whole code points, so a character outside the basic plane is looked up once rather
    // than as two surrogates. Spaces need no glyph, and an empty text counts as covered.
    for (char32_t c : QString::fromUtf8(text.data(), static_cast<int>(text.size())).toUcs4()) {
        if (c != U' ' && !metrics.inFontUcs4(c))
            return false;
    }
    return true;
}

std::string FontFamily(CWnd& window) {
    // QFontInfo names the family actually in use, which can differ from the one the font asked
    // for.
    return FromQ(QFontInfo(WidgetOf(window)->font()).family());
}

int FontPixelHeight(CWnd& window) {
    return QFontMetrics(WidgetOf(window)->font()).height();
}

FrameButtons FrameOf(CWnd& window) {
    QWidget* widget = WidgetOf(window);
    const Qt::WindowFlags flags = widget->windowFlags();
    // These are the buttons the window asks for; a window manager may draw others. Equal minimum
    // and maximum sizes are what make the size fixed.
    return FrameButtons{
        flags.testFlag(Qt::WindowMinimizeButtonHint), flags.testFlag(Qt::WindowMaximizeButtonHint),
        flags.testFlag(Qt::WindowCloseButtonHint), widget->minimumSize() == widget->maximumSize()};
}

std::string QtText(const char* context, const char* source) {
    // Without a translation Qt returns source unchanged.
    return QCoreApplication::translate(context, source).toStdString();
}

bool KeptAboveOwner(CWnd& window) {
    const QWidget* widget = WidgetOf(window);
    // The type is compared as a whole because the type values share bits: Qt::Tool contains those
    // of Qt::Popup and Qt::Dialog.
    const Qt::WindowType type = widget->windowType();
    return type == Qt::Dialog || type == Qt::Sheet || type == Qt::Tool || type == Qt::Popup ||
           widget->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

bool WindowIconMatches(CWnd& window, HICON icon, int size) {
    const QImage shown = WidgetOf(window)
                             ->windowIcon()
                             .pixmap(QSize(size, size))
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    const QImage expected =
        detail::IconPixmap(icon, size).toImage().convertToFormat(QImage::Format_ARGB32);
    // Two null images compare equal, so a window without an icon has to be ruled out first. Both
    // images are in one format by now, and images of different sizes never match; QIcon may hand
    // out a smaller pixmap than asked for.
    return !shown.isNull() && shown == expected;
}

bool GrabToPng(CWnd& window, const std::string& path) {
    QWidget* widget = WidgetOf(window);
    if (!widget)
        return false;
    // grab() renders the client area without the window manager's frame, so the caption bar is
    // drawn separately through the style.
    const QPixmap client = widget->grab();
    QStyle* style = widget->style();
    QStyleOptionTitleBar bar;
    bar.initFrom(widget);
    bar.text = widget->windowTitle();
    bar.icon = widget->windowIcon();
    bar.titleBarFlags = widget->windowFlags();
    // Drawn as active whether or not the window has the focus, so the picture does not depend on
    // that.
    bar.titleBarState = Qt::WindowActive;
    bar.state |= QStyle::State_Active;
    bar.subControls = QStyle::SC_All;
    const int barHeight = style->pixelMetric(QStyle::PM_TitleBarHeight, &bar, widget);
    const int border = 3;
    // A client area of 300 by 200 with a bar 24 high makes an image of 306 by 230: the border on
    // all sides, the bar at (3, 3) and the client at (3, 27).
    QImage image(client.width() + 2 * border, client.height() + barHeight + 2 * border,
                 QImage::Format_ARGB32);
    image.fill(widget->palette().color(QPalette::Window));
    QPainter painter(&image);
    qDrawWinPanel(&painter, image.rect(), widget->palette(), false);
    bar.rect = QRect(border, border, client.width(), barHeight);
    style->drawComplexControl(QStyle::CC_TitleBar, &bar, &painter, widget);
    painter.drawPixmap(border, border + barHeight, client);
    // Painting has to be finished before the image is saved. The result is false when the file
    // cannot be written.
    painter.end();
    return image.save(ToQ(path.c_str()), "PNG");
}

}  // namespace korvane::dialog::testing
