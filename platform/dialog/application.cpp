// The application object, icons and painting.
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QLibraryInfo>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QStyleFactory>
#include <QTranslator>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/dialog/qt_internal.h"
#include "platform/dialog/ui_language.h"

// An icon handle: the resource it came from; the Qt images are made on first use, when
// the GUI application exists.
struct HICON__ {
    const korvane::dialog::IconResource* resource;
    QIcon icon;
    bool built = false;
};

// A device context: the painter of the paint in progress, or a scratch one.
struct HDC__ {
    CWnd* window;
    QPainter* painter;
    std::unique_ptr<QImage> scratchImage;
    std::unique_ptr<QPainter> scratchPainter;
};

namespace korvane::dialog::detail {

QIcon IconOf(HICON icon) {
    if (!icon)
        return {};
    if (!icon->built) {
        for (const IconImage& image : icon->resource->images)
            icon->icon.addPixmap(QPixmap::fromImage(QImage(image.xpm)));
        icon->built = true;
    }
    return icon->icon;
}

QPixmap IconPixmap(HICON icon, int size) {
    // The image of that size when there is one, else the nearest scaled.
    const QIcon qicon = IconOf(icon);
    QPixmap pixmap = qicon.pixmap(QSize(size, size));
    if (pixmap.width() != size)
        pixmap = pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return pixmap;
}

void FillBackground(HDC dc, const RECT& rect, QWidget* widget) {
    dc->painter->fillRect(
        QRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top),
        widget->palette().color(QPalette::Window));
}

void ApplyLanguageToQt() {
    static QTranslator* chinese = nullptr;
    static bool installed = false;
    const bool wanted = UILanguage() == kChineseLanguage;
    if (wanted == installed || !QCoreApplication::instance())
        return;
    if (!chinese) {
        chinese = new QTranslator(QCoreApplication::instance());
        // Without Qt's translations installed (qt6-translations-l10n) its texts stay English.
        static_cast<void>(chinese->load(QStringLiteral("qtbase_zh_CN"),
                                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)));
    }
    if (wanted)
        QCoreApplication::installTranslator(chinese);
    else
        QCoreApplication::removeTranslator(chinese);
    installed = wanted;
}

void SetUpApplication() {
    SetUILanguage(LanguageFromEnvironment([](const char* name) { return std::getenv(name); }));
    ApplyLanguageToQt();
    // Qt takes the user's locale for C's formatting functions; numbers stay in "C".
    std::setlocale(LC_NUMERIC, "C");
    // The classic look: the program declares no visual styles.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows")))
        QApplication::setStyle(style);
    QApplication::setFont(MapTemplateFont("宋体", 9));
    QApplication::setApplicationName(ToQ(AfxGetAppName()));
    // A display name would be appended to every window's caption (" — Korvane"); captions
    // are the templates' own. Set, though empty, it also keeps Qt from using the name.
    QApplication::setApplicationDisplayName(QString());
}

}  // namespace korvane::dialog::detail

using namespace korvane::dialog::detail;

// ---------------------------------------------------------------------------------------
// Icons and painting

HICON LoadIconResource(UINT id) {
    static std::map<UINT, std::unique_ptr<HICON__>> loaded;
    if (auto it = loaded.find(id); it != loaded.end())
        return it->second.get();
    const korvane::dialog::IconResource* resource = korvane::dialog::FindIcon(id);
    if (!resource)
        return nullptr;
    auto icon = std::make_unique<HICON__>();
    icon->resource = resource;
    HICON handle = icon.get();
    loaded.emplace(id, std::move(icon));
    return handle;
}

int GetSystemMetrics(int index) {
    switch (index) {
        case SM_CXSCREEN:
        case SM_CYSCREEN: {
            const QScreen* screen = QGuiApplication::primaryScreen();
            if (!screen)
                return 0;
            return index == SM_CXSCREEN ? screen->geometry().width() : screen->geometry().height();
        }
        case SM_CXICON:
        case SM_CYICON:
            return 32;
        case SM_CXSMICON:
        case SM_CYSMICON:
            return 16;
        default:
            return 0;
    }
}

HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
    CWnd* wnd = CWnd::FromHandle(window);
    if (!wnd || !wnd->Impl())
        return nullptr;
    auto dc = std::make_unique<HDC__>();
    dc->window = wnd;
    dc->painter = wnd->Impl()->painter;
    RECT client;
    wnd->GetClientRect(&client);
    if (!dc->painter) {
        // Painting outside a paint event draws nowhere, as with an empty update region.
        dc->scratchImage = std::make_unique<QImage>(std::max<int>(1, client.right),
                                                    std::max<int>(1, client.bottom),
                                                    QImage::Format_ARGB32_Premultiplied);
        dc->scratchPainter = std::make_unique<QPainter>(dc->scratchImage.get());
        dc->painter = dc->scratchPainter.get();
    }
    if (paint)
        *paint = PAINTSTRUCT{dc.get(), FALSE, client};
    return dc.release();
}

BOOL EndPaint(HWND, const PAINTSTRUCT* paint) {
    if (!paint)
        return FALSE;
    delete paint->hdc;
    return TRUE;
}

BOOL DrawIcon(HDC dc, int x, int y, HICON icon) {
    if (!dc || !icon)
        return FALSE;
    dc->painter->drawPixmap(x, y, IconPixmap(icon, GetSystemMetrics(SM_CXICON)));
    if (auto* log = dc->window->Impl()->drawLog)
        log->push_back({x, y, icon});
    return TRUE;
}

BOOL CDC::DrawIcon(int x, int y, HICON icon) {
    return ::DrawIcon(m_hDC, x, y, icon);
}

CPaintDC::CPaintDC(CWnd* window) : m_pWnd(window) {
    m_hDC = BeginPaint(window->m_hWnd, &m_ps);
}

CPaintDC::~CPaintDC() {
    if (m_hDC)
        EndPaint(m_pWnd->m_hWnd, &m_ps);
}

// ---------------------------------------------------------------------------------------
// Application

// ---------------------------------------------------------------------------------------
// Application

std::string korvane::dialog::detail::ExecutableName() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("Korvane") : path.stem().string();
}
