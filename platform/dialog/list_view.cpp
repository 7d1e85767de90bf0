// The owner-data report list view on a Qt table: the view keeps a row count and column
// captions, and asks the list's parent for each cell it paints (LVN_GETDISPINFO).
#include <QAbstractTableModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTableView>

#include <cstring>
#include <vector>

#include "platform/dialog/qt_internal.h"

namespace korvane::dialog::detail {
namespace {

// Room for the text of one cell; longer texts are cut, as a list view cuts them.
constexpr int kCellText = 4096;

// Table model that stores only a row count and captions. Cell text is never kept here: each read
// goes to the list's parent, so the parent must be able to answer for a row for as long as the
// count includes it.
class OwnerDataModel : public QAbstractTableModel {
public:
    explicit OwnerDataModel(CWnd* list, QObject* parent)
        : QAbstractTableModel(parent), m_list(list) {}

    // A table's cells have no children, so a valid parent index must give 0; only the root has
    // rows. The same holds for columnCount.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : m_rows; }
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
    }

    // Runs for every visible cell on each paint and ends in a message to the parent, so the
    // parent's handler has to be quick. Other roles (font, colour, alignment) return an empty
    // value and Qt uses its defaults.
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid())
            return {};
        return ToQ(CellText(index.row(), index.column()).c_str());
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
            section >= static_cast<int>(m_columns.size()))
            return {};
        return m_columns[static_cast<std::size_t>(section)];
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }

    // Fetches one cell synchronously: sends LVN_GETDISPINFO to the parent and reads the text back
    // from the same structure. Gives an empty string when there is no parent or the row is outside
    // the count; the column goes to the parent as given. Both painting and LVM_GETITEMTEXTA come
    // through here, so they show the same text.
    std::string CellText(int row, int column) const {
        CWnd* parent = m_list->GetParent();
        if (!parent || row < 0 || row >= m_rows)
            return {};
        // Zero-filled, so a parent that ignores the notification leaves an empty text rather than
        // stray bytes.
        std::vector<char> buffer(kCellText, '\0');
        NMLVDISPINFO info{};
        info.hdr = {m_list->m_hWnd, static_cast<UINT_PTR>(m_list->GetDlgCtrlID()), LVN_GETDISPINFO};
        info.item.mask = LVIF_TEXT;
        info.item.iItem = row;
        info.item.iSubItem = column;
        info.item.pszText = buffer.data();
        info.item.cchTextMax = kCellText;
        // A paint can be the caller, with Qt frames on the stack, so the message takes the path
        // that keeps a framework exception from unwinding through them.
        DispatchFromLoop(parent, WM_NOTIFY, static_cast<WPARAM>(m_list->GetDlgCtrlID()),
                         reinterpret_cast<LPARAM>(&info));
        // The parent may point at a text of its own instead of filling the buffer.
        if (info.item.pszText != buffer.data())
            return info.item.pszText ? info.item.pszText : "";
        // Ends the text even if the parent filled all 4096 bytes without a terminator, which
        // leaves at most 4095 bytes of text.
        buffer.back() = '\0';
        return buffer.data();
    }

    // Returns the position really used, which the caller needs for setting the width. With three
    // columns, a request for 7 lands at 3 and a request for -1 at 0.
    int InsertColumn(int column, const QString& caption) {
        column = std::clamp(column, 0, static_cast<int>(m_columns.size()));
        beginInsertColumns(QModelIndex(), column, column);
        m_columns.insert(m_columns.begin() + column, caption);
        endInsertColumns();
        return column;
    }

    const std::vector<QString>& Columns() const { return m_columns; }

    // Tells the view exactly which rows come or go. Growing from 3 to 5 announces rows 3 to 4 as
    // inserted; shrinking from 5 to 2 announces rows 2 to 4 as removed. A negative count is taken
    // as 0. With an unchanged count only the invalidation below has an effect, which makes the
    // view ask for the texts again.
    void SetRowCount(int rows, bool invalidate) {
        rows = std::max(rows, 0);
        if (rows > m_rows) {
            beginInsertRows(QModelIndex(), m_rows, rows - 1);
            // Must change between the begin and end calls: Qt expects the old count before the
            // first and the new one after the second.
            m_rows = rows;
            endInsertRows();
        } else if (rows < m_rows) {
            beginRemoveRows(QModelIndex(), rows, m_rows - 1);
            m_rows = rows;
            endRemoveRows();
        }
        // The rows are the owner's: after a change of count any of them may be another.
        if (invalidate && m_rows > 0 && !m_columns.empty())
            emit dataChanged(index(0, 0),
                             index(m_rows - 1, static_cast<int>(m_columns.size()) - 1));
    }

    int Rows() const { return m_rows; }

private:
    CWnd* m_list;
    std::vector<QString> m_columns;
    int m_rows = 0;
};

// Exists because the two layout calls below are protected in Qt's item views and can only be
// reached from a subclass.
class ReportView : public QTableView {
public:
    using QTableView::QTableView;

    // Rows just added are laid out only at the next turn of the loop; the scroll range
    // must know them now.
    void EnsureRowVisible(int row) {
        executeDelayedItemsLayout();
        updateGeometries();
        scrollTo(model()->index(row, 0), QAbstractItemView::EnsureVisible);
    }
};

// Unchecked cast: valid only for a window whose widget came from CreateListView. Model relies on
// the same thing, since that function also sets the model.
ReportView* View(WindowImpl& impl) {
    return static_cast<ReportView*>(impl.widget.data());
}

OwnerDataModel* Model(WindowImpl& impl) {
    return static_cast<OwnerDataModel*>(View(impl)->model());
}

}  // namespace

QWidget* CreateListView(const ControlTemplate& control, QWidget* parent, CWnd* window) {
    auto* view = new ReportView(parent);
    view->setModel(new OwnerDataModel(window, view));
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode((control.style & LVS_SINGLESEL) ? QAbstractItemView::SingleSelection
                                                           : QAbstractItemView::ExtendedSelection);
    view->setWordWrap(false);
    view->setShowGrid(false);
    view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->verticalHeader()->hide();
    // Rows of one height: a long list then costs no more than the rows in view.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 4);
    view->horizontalHeader()->setStretchLastSection(true);
    view->horizontalHeader()->setSectionsClickable(!(control.style & LVS_NOSORTHEADER));
    view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A double click on a row is the list's NM_DBLCLK, as the system's list view sends it.
    QObject::connect(view, &QAbstractItemView::doubleClicked, view, [window](const QModelIndex&) {
        CWnd* parent = window->GetParent();
        if (!parent)
            return;
        NMHDR header{window->m_hWnd, static_cast<UINT_PTR>(window->GetDlgCtrlID()), NM_DBLCLK};
        DispatchFromLoop(parent, WM_NOTIFY, static_cast<WPARAM>(window->GetDlgCtrlID()),
                         reinterpret_cast<LPARAM>(&header));
    });
    return view;
}

LRESULT ListViewMessage(WindowImpl& impl, UINT message, WPARAM wParam, LPARAM lParam,
                        bool* handled) {
    ReportView* view = View(impl);
    OwnerDataModel* model = Model(impl);
    const int index = static_cast<int>(static_cast<std::intptr_t>(wParam));
    *handled = true;
    switch (message) {
        case LVM_GETITEMCOUNT:
            return model->Rows();
        case LVM_SETITEMCOUNT:
            model->SetRowCount(index, !(static_cast<DWORD>(lParam) & LVSICF_NOINVALIDATEALL));
            return TRUE;
        case LVM_DELETEALLITEMS:
            model->SetRowCount(0, true);
            return TRUE;
        case LVM_GETNEXTITEM: {
            if (!(static_cast<int>(lParam) & LVNI_SELECTED))
                return -1;
            int next = -1;
            for (const QModelIndex& row : view->selectionModel()->selectedRows()) {
                if (row.row() > index && (next < 0 || row.row() < next))
                    next = row.row();
            }
            return next;
        }
        case LVM_SETITEMSTATE: {
            const auto* item = reinterpret_cast<const LVITEM*>(lParam);
            if (!item || !(item->stateMask & LVIS_SELECTED) || index >= model->Rows())
                return FALSE;
            const auto how = (item->state & LVIS_SELECTED) ? QItemSelectionModel::Select
                                                           : QItemSelectionModel::Deselect;
            QItemSelectionModel* selection = view->selectionModel();
            if (index < 0) {
                if (how == QItemSelectionModel::Deselect)
                    selection->clearSelection();
                else
                    view->selectAll();
                return TRUE;
            }
            selection->select(model->index(index, 0),
                              how | QItemSelectionModel::Rows | QItemSelectionModel::Current);
            return TRUE;
        }
        case LVM_ENSUREVISIBLE:
            if (index < 0 || index >= model->Rows())
                return FALSE;
            view->EnsureRowVisible(index);
            return TRUE;
        case LVM_INSERTCOLUMNA: {
            const auto* column = reinterpret_cast<const LVCOLUMN*>(lParam);
            if (!column)
                return -1;
            const int at = model->InsertColumn(
                index, (column->mask & LVCF_TEXT) ? ToQ(column->pszText) : QString());
            if ((column->mask & LVCF_WIDTH) && column->cx >= 0)
                view->setColumnWidth(at, column->cx);
            return at;
        }
        case LVM_GETCOLUMNA: {
            auto* column = reinterpret_cast<LVCOLUMN*>(lParam);
            if (!column || index < 0 || index >= static_cast<int>(model->Columns().size()))
                return FALSE;
            if (column->mask & LVCF_WIDTH)
                column->cx = view->columnWidth(index);
            if (column->mask & LVCF_FMT)
                column->fmt = LVCFMT_LEFT;
            if ((column->mask & LVCF_TEXT) && column->pszText && column->cchTextMax > 0) {
                const std::string text = FromQ(model->Columns()[static_cast<std::size_t>(index)]);
                const std::size_t n =
                    std::min(text.size(), static_cast<std::size_t>(column->cchTextMax - 1));
                std::memcpy(column->pszText, text.data(), n);
                column->pszText[n] = '\0';
            }
            return TRUE;
        }
        case LVM_GETCOLUMNWIDTH:
            return index >= 0 && index < static_cast<int>(model->Columns().size())
                       ? view->columnWidth(index)
                       : 0;
        case LVM_GETTOPINDEX: {
            // The header learns of a scroll only at the next turn of the loop; the scroll
            // bar, counting rows, knows at once.
            if (view->verticalScrollMode() == QAbstractItemView::ScrollPerItem)
                return view->verticalScrollBar()->value();
            const int top = view->rowAt(0);
            return top < 0 ? 0 : top;
        }
        case LVM_GETCOUNTPERPAGE: {
            const int rowHeight = view->verticalHeader()->defaultSectionSize();
            return rowHeight > 0 ? view->viewport()->height() / rowHeight : 0;
        }
        case LVM_GETITEMTEXTA: {
            auto* item = reinterpret_cast<LVITEM*>(lParam);
            if (!item || !item->pszText || item->cchTextMax <= 0)
                return 0;
            const std::string text = model->CellText(index, item->iSubItem);
            std::size_t n = std::min(text.size(), static_cast<std::size_t>(item->cchTextMax - 1));
            // Never cut a UTF-8 sequence in two.
            while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
                --n;
            std::memcpy(item->pszText, text.data(), n);
            item->pszText[n] = '\0';
            return static_cast<LRESULT>(n);
        }
        case LVM_SETEXTENDEDLISTVIEWSTYLE: {
            const auto style = static_cast<DWORD>(lParam);
            view->setShowGrid(style & LVS_EX_GRIDLINES);
            return 0;
        }
        default:
            *handled = false;
            return 0;
    }
}

}  // namespace korvane::dialog::detail

// ---------------------------------------------------------------------------------------
// CListCtrl

int CListCtrl::InsertColumn(int column, const char* heading, int format, int width) {
    LVCOLUMN info{};
    // A negative width leaves the width flag out, and the column then keeps the view's default
    // width.
    info.mask = LVCF_FMT | LVCF_TEXT | (width >= 0 ? LVCF_WIDTH : 0);
    info.fmt = format;
    info.cx = width;
    info.pszText = const_cast<char*>(heading ? heading : "");
    return static_cast<int>(SendMessage(LVM_INSERTCOLUMNA, static_cast<WPARAM>(column),
                                        reinterpret_cast<LPARAM>(&info)));
}

// The caller sets info->mask first to choose the fields to fill, and for the text also a buffer
// and its size. FALSE means there is no such column.
BOOL CListCtrl::GetColumn(int column, LVCOLUMN* info) const {
    return static_cast<BOOL>(const_cast<CListCtrl*>(this)->SendMessage(
        LVM_GETCOLUMNA, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(info)));
}

// Probes columns from 0 until one is missing: with three columns, 0 to 2 succeed and 3 fails,
// giving 3. The empty mask means that nothing is copied on the way.
int CListCtrl::GetColumnCount() const {
    int count = 0;
    LVCOLUMN info{};
    while (GetColumn(count, &info))
        ++count;
    return count;
}

int CListCtrl::GetColumnWidth(int column) const {
    return static_cast<int>(
        const_cast<CListCtrl*>(this)->SendMessage(LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column)));
}

DWORD CListCtrl::SetExtendedStyle(DWORD exStyle) {
    return static_cast<DWORD>(
        SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, static_cast<LPARAM>(exStyle)));
}

BOOL CListCtrl::SetItemCountEx(int count, DWORD flags) {
    return static_cast<BOOL>(
        SendMessage(LVM_SETITEMCOUNT, static_cast<WPARAM>(count), static_cast<LPARAM>(flags)));
}

int CListCtrl::GetItemCount() const {
    return static_cast<int>(const_cast<CListCtrl*>(this)->SendMessage(LVM_GETITEMCOUNT));
}

// Asks the parent anew through LVM_GETITEMTEXTA, so the result is the owner's current text. The
// room matches kCellText; a longer text that the parent only points at is cut to 4095 bytes at
// most. A row outside the list gives an empty string.
CString CListCtrl::GetItemText(int item, int subItem) const {
    CString text;
    constexpr int kRoom = 4096;
    LVITEM info{};
    info.iSubItem = subItem;
    info.cchTextMax = kRoom;
    info.pszText = text.GetBufferSetLength(kRoom);
    const auto length = const_cast<CListCtrl*>(this)->SendMessage(
        LVM_GETITEMTEXTA, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&info));
    // Shrinks the string from the 4096 characters set above to the text's real length.
    text.ReleaseBuffer(static_cast<int>(length));
    return text;
}

int CListCtrl::GetNextItem(int item, int flags) const {
    return static_cast<int>(const_cast<CListCtrl*>(this)->SendMessage(
        LVM_GETNEXTITEM, static_cast<WPARAM>(item), static_cast<LPARAM>(flags)));
}

BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
    LVITEM info{};
    info.mask = LVIF_STATE;
    info.state = state;
    info.stateMask = mask;
    return static_cast<BOOL>(
        SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&info)));
}

BOOL CListCtrl::EnsureVisible(int item, BOOL) {
    return static_cast<BOOL>(SendMessage(LVM_ENSUREVISIBLE, static_cast<WPARAM>(item)));
}

int CListCtrl::GetTopIndex() const {
    return static_cast<int>(const_cast<CListCtrl*>(this)->SendMessage(LVM_GETTOPINDEX));
}

int CListCtrl::GetCountPerPage() const {
    return static_cast<int>(const_cast<CListCtrl*>(this)->SendMessage(LVM_GETCOUNTPERPAGE));
}

BOOL CListCtrl::DeleteAllItems() {
    return static_cast<BOOL>(SendMessage(LVM_DELETEALLITEMS));
}
