// The parts of the framework that need no Qt: text, message maps, menus and resources.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/dialog/framework.h"

// ---------------------------------------------------------------------------------------
// CString

char* CString::GetBuffer(int minLength) {
    // The text only grows here, and the added bytes are zero. The pointer holds until the string
    // next changes; ReleaseBuffer then cuts the text to its real length.
    if (minLength > GetLength())
        m_text.resize(static_cast<size_t>(minLength));
    return m_text.data();
}

void CString::ReleaseBuffer(int newLength) {
    // Without a length the text ends at the first zero byte the caller left. A given length can
    // only shorten it: 10 on a text of 4 bytes leaves 4.
    if (newLength < 0)
        m_text.resize(std::strlen(m_text.c_str()));
    else
        m_text.resize(std::min<size_t>(static_cast<size_t>(newLength), m_text.size()));
}

char* CString::GetBufferSetLength(int length) {
    if (length < 0)
        throw CInvalidArgException();
    // Unlike GetBuffer this also cuts a longer text, so the length afterwards is exactly the one
    // asked for.
    m_text.resize(static_cast<size_t>(length));
    return m_text.data();
}

BOOL CString::LoadString(UINT id) {
    const char* text = korvane::dialog::FindString(id);
    // A missing id empties the string as well as returning FALSE, so old text does not linger.
    m_text = text ? text : "";
    return text != nullptr;
}

const char* CInvalidArgException::GetErrorMessage() const {
    return korvane::dialog::FrameworkText(korvane::dialog::AFX_IDS_INVALID_ARG);
}

// ---------------------------------------------------------------------------------------
// Message maps

const korvane::dialog::MessageMap* CCmdTarget::GetThisMessageMap() {
    // The end of the base chain: no entries but the closing one, whose null handler stops
    // FindEntry, and no base map.
    static const korvane::dialog::MessageMapEntry entries[] = {{0, 0, 0, nullptr}};
    static const korvane::dialog::MessageMap map{nullptr, entries};
    return &map;
}

const korvane::dialog::MessageMap* CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

// Searches from the most derived map to its bases, so a derived class's entry hides its base's for
// the same message. For WM_COMMAND and WM_NOTIFY the id and code must match too; for other
// messages the first entry wins.
const korvane::dialog::MessageMapEntry* CCmdTarget::FindEntry(UINT message, UINT id,
                                                              UINT code) const {
    for (const auto* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
        for (const auto* entry = map->entries; entry->handler; ++entry) {
            if (entry->message != message)
                continue;
            if ((message == WM_COMMAND || message == WM_NOTIFY) &&
                (entry->id != id || entry->code != code))
                continue;
            return entry;
        }
    }
    return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT id, int code) {
    const auto* entry = FindEntry(WM_COMMAND, id, static_cast<UINT>(code));
    if (!entry)
        return FALSE;
    // TRUE means only that an entry was found; the handler's own result is dropped.
    entry->handler(*this, MAKEWPARAM(static_cast<WORD>(id), static_cast<WORD>(code)), 0);
    return TRUE;
}

// ---------------------------------------------------------------------------------------
// Menus

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id, const char* text) {
    if (flags & MF_SEPARATOR)
        m_items.push_back({flags, 0, ""});
    else
        m_items.push_back({flags, static_cast<UINT>(id), text ? text : ""});
    return TRUE;
}

UINT CMenu::GetMenuItemID(int pos) const {
    if (pos < 0 || static_cast<size_t>(pos) >= m_items.size())
        return static_cast<UINT>(-1);
    return m_items[static_cast<size_t>(pos)].id;
}

// A search by position counts separators; one by command skips them, as their stored id of 0 would
// otherwise match a search for 0.
const CMenu::Item* CMenu::Find(UINT item, UINT flags) const {
    if (flags & MF_BYPOSITION)
        return item < m_items.size() ? &m_items[item] : nullptr;
    for (const Item& entry : m_items) {
        if (!(entry.flags & MF_SEPARATOR) && entry.id == item)
            return &entry;
    }
    return nullptr;
}

// The -1 tells a missing item apart from 0, an enabled one; TranslateAccelerator relies on that to
// choose between a command and a system command.
UINT CMenu::GetMenuState(UINT item, UINT flags) const {
    const Item* entry = Find(item, flags);
    return entry ? (entry->flags & (MF_SEPARATOR | MF_GRAYED)) : static_cast<UINT>(-1);
}

int CMenu::GetMenuString(UINT item, CString& text, UINT flags) const {
    const Item* entry = Find(item, flags);
    text = entry ? entry->text.c_str() : "";
    return text.GetLength();
}

UINT CMenu::EnableMenuItem(UINT item, UINT enable) {
    auto* entry = const_cast<Item*>(Find(item, enable & MF_BYPOSITION));
    if (!entry)
        return static_cast<UINT>(-1);
    const UINT previous = entry->flags & MF_GRAYED;
    entry->flags = (entry->flags & ~MF_GRAYED) | (enable & MF_GRAYED);
    return previous;
}

// ---------------------------------------------------------------------------------------
// Resources

namespace korvane::dialog {
namespace {

// Built on first use, so that a module registered during static initialisation in another file
// finds the list ready. The modules are not owned.
std::vector<const ResourceModule*>& Modules() {
    static std::vector<const ResourceModule*> modules;
    return modules;
}

std::atomic<LANGID>& CurrentLanguage() {
    static std::atomic<LANGID> language{kChineseLanguage};
    return language;
}

bool Visible(const ResourceModule& module) {
    return module.language == kNeutralLanguage || module.language == CurrentLanguage();
}

// The dialogs table holds pointers while the others hold the entries themselves; this overload
// lets FindEntry treat both alike.
UINT IdOf(const DialogTemplate* dialog) {
    return dialog->id;
}
template <typename Entry>
UINT IdOf(const Entry& entry) {
    return entry.id;
}

// The first entry of a kind with the id, searching the modules of the current language
// and the neutral ones in registration order.
template <typename Entry>
const Entry* FindEntry(std::span<const Entry> ResourceModule::*table, UINT id) {
    // The first match wins, so with a duplicate id the module registered earlier hides the later
    // one.
    for (const ResourceModule* module : Modules()) {
        if (!Visible(*module))
            continue;
        for (const Entry& entry : module->*table) {
            if (IdOf(entry) == id)
                return &entry;
        }
    }
    return nullptr;
}

}  // namespace

namespace {

// Each id here needs its twin in the English table: FindEntry does not fall back to the other
// language, so an id that is in neither the current language nor a neutral module comes back from
// FrameworkText as empty text.
constexpr StringResource kChineseStrings[] = {
    {SC_MOVE, "移动(&M)"},
    {SC_MINIMIZE, "最小化(&N)"},
    {SC_CLOSE, "关闭(&C)\tAlt+F4"},
    {AFX_IDS_INVALID_ARG, "参数无效。"},
    {AFX_IDS_OUT_OF_MEMORY, "内存不足。"},
    {AFX_IDS_UNEXPECTED_ERROR, "发生了意外错误。"},
    {AFX_IDS_OK, "确定"},
    {AFX_IDS_OPEN_TITLE, "打开"},
    {AFX_IDS_SAVE_AS_TITLE, "另存为"},
    {AFX_IDS_LOOK_IN, "查找范围:"},
    {AFX_IDS_FILE_NAME, "文件名:"},
    {AFX_IDS_OPEN_FILE_TYPE, "文件类型:"},
    {AFX_IDS_SAVE_FILE_TYPE, "保存类型:"},
    {AFX_IDS_OPEN, "打开"},
    {AFX_IDS_SAVE, "保存"},
    {AFX_IDS_CANCEL, "取消"},
    {AFX_IDS_YES, "是"},
    {AFX_IDS_NO, "否"},
};

constexpr StringResource kEnglishStrings[] = {
    {SC_MOVE, "&Move"},
    {SC_MINIMIZE, "Mi&nimize"},
    {SC_CLOSE, "&Close\tAlt+F4"},
    {AFX_IDS_INVALID_ARG, "Invalid argument."},
    {AFX_IDS_OUT_OF_MEMORY, "Out of memory."},
    {AFX_IDS_UNEXPECTED_ERROR, "An unexpected error occurred."},
    {AFX_IDS_OK, "OK"},
    {AFX_IDS_OPEN_TITLE, "Open"},
    {AFX_IDS_SAVE_AS_TITLE, "Save As"},
    {AFX_IDS_LOOK_IN, "Look in:"},
    {AFX_IDS_FILE_NAME, "File name:"},
    {AFX_IDS_OPEN_FILE_TYPE, "Files of type:"},
    {AFX_IDS_SAVE_FILE_TYPE, "Save as type:"},
    {AFX_IDS_OPEN, "&Open"},
    {AFX_IDS_SAVE, "&Save"},
    {AFX_IDS_CANCEL, "Cancel"},
    {AFX_IDS_YES, "Yes"},
    {AFX_IDS_NO, "No"},
};

const ResourceModule kChineseModule{.strings = kChineseStrings, .language = kChineseLanguage};
const ResourceModule kEnglishModule{.strings = kEnglishStrings, .language = kEnglishLanguage};
// The registrations come after the modules they refer to, as statics of one file are built in
// order.
const ResourceRegistration kChineseRegistration{kChineseModule};
const ResourceRegistration kEnglishRegistration{kEnglishModule};

}  // namespace

void RegisterResourceModule(const ResourceModule& module) {
    // Only the address is kept, so the module must live as long as lookups are made.
    Modules().push_back(&module);
}

const char* FrameworkText(UINT id) {
    // The result is not null even for an unknown id; callers that must notice a missing text use
    // FindString.
    const char* text = FindString(id);
    return text ? text : "";
}

void SetUILanguage(LANGID language) {
    // Affects only later lookups; nothing here refreshes text already fetched.
    CurrentLanguage() = language;
}

LANGID UILanguage() {
    return CurrentLanguage();
}

const DialogTemplate* FindDialogTemplate(UINT id) {
    // The entries are pointers themselves, so a hit is a pointer to one and needs one more step.
    const DialogTemplate* const* dialog = FindEntry(&ResourceModule::dialogs, id);
    return dialog ? *dialog : nullptr;
}

const char* FindString(UINT id) {
    const StringResource* string = FindEntry(&ResourceModule::strings, id);
    return string ? string->text : nullptr;
}

const IconResource* FindIcon(UINT id) {
    return FindEntry(&ResourceModule::icons, id);
}

const AcceleratorTable* FindAccelerators(UINT id) {
    return FindEntry(&ResourceModule::accelerators, id);
}

const VersionInfo* FindVersionInfo() {
    for (const ResourceModule* module : Modules()) {
        // A visible module without version data is passed over rather than ending the search.
        if (Visible(*module) && module->version)
            return module->version;
    }
    return nullptr;
}

}  // namespace korvane::dialog

#ifndef _WIN32
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) {
    // Qt's widgets need no registration; the call only checks its record, as on Windows.
    return init && init->dwSize == sizeof(INITCOMMONCONTROLSEX) ? TRUE : FALSE;
}
#endif
